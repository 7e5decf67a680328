// The clean-up jobs: Eliminate empties the working folders; Uninstall removes
// what a release installed, as its list of files names it. Neither follows a
// link or junction: one found is removed as itself, or left alone.
#include "console/progress.h"
#include "core/failure.h"
#include "core/utf8.h"
#include "io/file.h"
#include "io/path.h"
#include "jobs/job.h"

#include <algorithm>
#include <array>
#include <set>

namespace tandrel::kit {
namespace {

constexpr std::array<std::string_view, 4> kWorkingFolders = {"system_files", "boot_files", "done",
                                                             "g-apktool"};

// Files and bytes under an entry; a link counts as one file of its own size.
struct Tally {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    Tally& operator+=(const Tally& other) {
        files += other.files;
        bytes += other.bytes;
        return *this;
    }
};

Tally TallyOf(const std::string& path) {
    if (PathKind(path) != EntryKind::Directory) {
        return {1, EntrySize(path).value_or(0)};
    }
    Tally total;
    try {
        for (const DirectoryEntry& entry : ListDirectory(path)) {
            total += TallyOf(JoinPath(path, entry.name));
        }
    } catch (const Failure&) {
        // An unreadable folder counts as empty here; removing it says why.
    }
    return total;
}

std::string TallyText(const Tally& tally) {
    return std::to_string(tally.files) + " 个文件，" + FormatSize(tally.bytes);
}

// Says one entry with what it holds; returns that.
Tally SayEntry(JobContext& job, const std::string& path, const std::string& shown) {
    const Tally tally = TallyOf(path);
    switch (PathKind(path).value_or(EntryKind::Other)) {
    case EntryKind::Directory:
        job.Out().Say("  " + shown + "（文件夹，" + TallyText(tally) + "）");
        break;
    case EntryKind::File:
        job.Out().Say("  " + shown + "（" + FormatSize(tally.bytes) + "）");
        break;
    default:
        job.Out().Say("  " + shown + "（链接或特殊文件，只删除它本身）");
        break;
    }
    return tally;
}

// Removes `path` with everything under it; what stays is listed as failed.
void RemoveReporting(JobContext& job, const std::string& path) {
    for (const Leftover& left : RemoveTree(path)) {
        job.Failed(left.path, "无法删除（" + left.reason + "）");
    }
}

struct WorkingFolder {
    std::string path;
    std::vector<std::string> entries; // top-level names, as listed to the user
};

// A working folder's entries, said; nothing when it cannot be emptied.
std::optional<WorkingFolder> SurveyWorkingFolder(JobContext& job, std::string_view name,
                                                 Tally& total) {
    WorkingFolder folder{job.PathOf(name), {}};
    const std::optional<EntryKind> kind = PathKind(folder.path);
    if (!kind) {
        job.Out().Say(std::string(name) + "：不存在，将新建为空文件夹");
        return folder;
    }
    if (kind != EntryKind::Directory) {
        job.Failed(folder.path, "不是普通文件夹（可能是链接），不进入也不清空");
        return std::nullopt;
    }
    try {
        for (const DirectoryEntry& entry : ListDirectory(folder.path)) {
            folder.entries.push_back(entry.name);
        }
    } catch (const Failure& failure) {
        job.Failed(folder.path, failure.what());
        return std::nullopt;
    }
    if (folder.entries.empty()) {
        job.Out().Say(std::string(name) + "：已是空的");
        return folder;
    }
    job.Out().Say(std::string(name) + "：" + std::to_string(folder.entries.size()) + " 项");
    for (const std::string& entry : folder.entries) {
        total += SayEntry(job, JoinPath(folder.path, entry), entry);
    }
    return folder;
}

void EmptyWorkingFolder(JobContext& job, const WorkingFolder& folder) {
    CreateDirectories(folder.path);
    for (const std::string& entry : folder.entries) {
        RemoveReporting(job, JoinPath(folder.path, entry));
    }
    const auto left =
        std::count_if(folder.entries.begin(), folder.entries.end(), [&](const std::string& entry) {
            return PathKind(JoinPath(folder.path, entry)).has_value();
        });
    job.Out().Say(left == 0 ? "已清空 " + job.Shown(folder.path)
                            : job.Shown(folder.path) + " 中还有 " + std::to_string(left) + " 项");
}

// ---- the release's list of files ----

constexpr std::string_view kFileList = "bin\\tools\\tandrel-files.txt";
constexpr std::uint64_t kMaxFileListBytes = std::uint64_t{4} << 20;

// One path of the list: its components, and whether it names a folder.
struct ListedPath {
    std::vector<std::string> components;
    bool folder = false;
};

std::vector<std::string> SplitPath(std::string_view text) {
    std::vector<std::string> components(1);
    for (const char c : text) {
        if (c == '\\' || c == '/') {
            components.emplace_back();
        } else {
            components.back() += c;
        }
    }
    return components;
}

// Why a listed path may not be used; empty when it is a plain relative path
// inside the tool root.
std::string UnsafePathReason(std::string_view path) {
    if (path.empty() || path.front() == '\\' || path.front() == '/') {
        return "不是相对路径";
    }
    if (path.find(':') != std::string_view::npos) {
        return "含有盘符或冒号";
    }
    if (!IsValidUtf8(path)) {
        return "不是 UTF-8 文本";
    }
    for (const char c : path) {
        if (static_cast<unsigned char>(c) < 0x20 ||
            std::string_view("*?\"<>|").find(c) != std::string_view::npos) {
            return "含有文件名中不允许的字符";
        }
    }
    for (const std::string& component : SplitPath(path)) {
        if (component.empty() || component == "." || component == "..") {
            return "含有 .、.. 或空的路径段";
        }
        if (component.back() == '.' || component.back() == ' ') {
            return "路径段以点或空格结尾";
        }
    }
    return {};
}

std::string ReadFileList(const std::string& path) {
    if (PathKind(path) != EntryKind::File) {
        throw Failure("找不到文件清单 " + std::string(kFileList) +
                      "，无法确定哪些是 Tandrel 的文件。没有删除任何文件。请重新解压完整的 "
                      "Tandrel 后再卸载，或手动删除工具目录。");
    }
    File file = File::OpenRead(path);
    const std::uint64_t size = file.Size();
    if (size > kMaxFileListBytes) {
        throw Failure("文件清单过大，不像是 Tandrel 的清单：" + path + "。没有删除任何文件。");
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    text.resize(
        ReadFully(file, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size())));
    return text;
}

// The list's paths; a Failure naming every unsafe line, before anything is
// removed, when there is one.
std::vector<ListedPath> ParseFileList(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    std::vector<ListedPath> paths;
    std::string refused;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const bool folder = line.back() == '\\' || line.back() == '/';
        const std::string_view path = folder ? line.substr(0, line.size() - 1) : line;
        const std::string why = UnsafePathReason(path);
        if (!why.empty()) {
            refused +=
                "\n  第 " + std::to_string(lineNumber) + " 行 " + std::string(line) + "：" + why;
            continue;
        }
        paths.push_back({SplitPath(path), folder});
    }
    if (!refused.empty()) {
        throw Failure("文件清单 " + std::string(kFileList) +
                      " 中有不安全的路径，为安全起见没有删除任何文件：" + refused);
    }
    return paths;
}

// The list's paths under one tool root.
class Release {
  public:
    Release(std::string root, std::vector<ListedPath> paths)
        : root_(std::move(root)), paths_(std::move(paths)) {
        for (const ListedPath& path : paths_) {
            for (std::size_t depth = 1; depth <= path.components.size(); ++depth) {
                known_.insert(Key(path.components, depth));
            }
        }
    }

    const std::vector<ListedPath>& Paths() const { return paths_; }
    const std::string& Root() const { return root_; }

    std::string FullPath(const std::vector<std::string>& components, std::size_t depth) const {
        std::string path = root_;
        for (std::size_t i = 0; i < depth; ++i) {
            path = JoinPath(path, components[i]);
        }
        return path;
    }

    // Whether every folder from the root down to (not including) the last
    // of the first `depth` components is a real folder: no link, no junction.
    bool ReachableWithoutLinks(const std::vector<std::string>& components,
                               std::size_t depth) const {
        for (std::size_t i = 1; i < depth; ++i) {
            if (PathKind(FullPath(components, i)) != EntryKind::Directory) {
                return false;
            }
        }
        return true;
    }

    // Whether `name` inside the folder of those components is named by the list,
    // or lies on the way to something the list names (letter case aside).
    bool Knows(std::vector<std::string> components, const std::string& name) const {
        components.push_back(name);
        return known_.count(Key(components, components.size())) != 0;
    }

  private:
    static std::string Key(const std::vector<std::string>& components, std::size_t depth) {
        std::string key;
        for (std::size_t i = 0; i < depth; ++i) {
            key += AsciiLowerCase(components[i]) + '/';
        }
        return key;
    }

    std::string root_;
    std::vector<ListedPath> paths_;
    std::set<std::string> known_;
};

std::string ComponentsText(const std::vector<std::string>& components) {
    std::string text;
    for (const std::string& component : components) {
        text += (text.empty() ? "" : "\\") + component;
    }
    return text;
}

// The listed files that may be running: this program, the button program
// waiting for it and the panel that started that. They go last.
bool IsRunningProgram(JobContext& job, const ListedPath& path) {
    const std::string text = ComponentsText(path.components);
    std::string self = job.Shown(ExecutablePath());
    std::replace(self.begin(), self.end(), '/', '\\');
    auto same = [&](std::string_view other) {
        return text.size() == other.size() && EndsWithIgnoringCase(text, other);
    };
    return same("Uninstall.exe") || same("tandrel.exe") || same(self);
}

Tally SurveyRelease(const Release& release) {
    Tally total;
    for (const ListedPath& path : release.Paths()) {
        const std::string full = release.FullPath(path.components, path.components.size());
        if (!path.folder &&
            release.ReachableWithoutLinks(path.components, path.components.size()) &&
            PathKind(full).value_or(EntryKind::Directory) != EntryKind::Directory) {
            total += {1, EntrySize(full).value_or(0)};
        }
    }
    return total;
}

void RemoveListedFile(JobContext& job, const Release& release, const ListedPath& path,
                      Tally& removed) {
    const std::string full = release.FullPath(path.components, path.components.size());
    const std::optional<EntryKind> kind = PathKind(full);
    if (!kind) {
        return;
    }
    if (!release.ReachableWithoutLinks(path.components, path.components.size())) {
        job.Failed(full, "路径经过链接或联接，未删除");
    } else if (kind == EntryKind::Directory) {
        job.Skipped(full, "清单中是文件，这里却是文件夹，已保留");
    } else {
        const std::uint64_t size = EntrySize(full).value_or(0);
        if (RemoveFile(full)) {
            removed += {1, size};
        } else {
            job.Failed(full, "无法删除（" + LastRemovalError() + "）");
        }
    }
}

// What the listed folders hold that the list does not name: the user's own.
// A folder that cannot be read is listed as failed.
std::vector<std::string> UserEntries(JobContext& job, const Release& release) {
    std::vector<std::string> found;
    for (const ListedPath& path : release.Paths()) {
        const std::string full = release.FullPath(path.components, path.components.size());
        if (!path.folder ||
            !release.ReachableWithoutLinks(path.components, path.components.size()) ||
            PathKind(full) != EntryKind::Directory) {
            continue;
        }
        try {
            for (const DirectoryEntry& entry : ListDirectory(full)) {
                if (!release.Knows(path.components, entry.name)) {
                    found.push_back(JoinPath(full, entry.name));
                }
            }
        } catch (const Failure& failure) {
            job.Failed(full, failure.what());
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

bool UserAgreesToRemove(JobContext& job, const std::vector<std::string>& entries) {
    job.Out().Say("");
    job.Out().Say("以下内容不是 Tandrel 的文件（可能是你自己的文件），在 Tandrel 的文件夹中：");
    Tally total;
    for (const std::string& entry : entries) {
        total += SayEntry(job, entry, job.Shown(entry));
    }
    job.Out().Say("共 " + TallyText(total) + "。");
    if (job.Options().removeUserFiles) {
        job.Out().Say("已指定 --remove-user-files：一并删除。");
        return true;
    }
    if (job.Options().assumeYes) {
        job.Out().Say("自动确认时保留这些文件；要一并删除，请加 --remove-user-files。");
        return false;
    }
    return job.Confirm("这些文件也要永久删除吗？输入 y 删除，直接回车保留：");
}

void HandleUserEntries(JobContext& job, const Release& release) {
    const std::vector<std::string> entries = UserEntries(job, release);
    if (entries.empty()) {
        return;
    }
    const bool remove = UserAgreesToRemove(job, entries);
    for (const std::string& entry : entries) {
        if (remove) {
            RemoveReporting(job, entry);
        } else {
            job.Skipped(entry, "不是 Tandrel 的文件，已保留");
        }
    }
}

struct FolderPath {
    std::vector<std::string> components;
    std::size_t depth = 0;
};

// The listed folders among `paths` and every folder on the way to one of
// `paths`, deepest first, leaving out those whose full path is in `except`.
std::vector<FolderPath> FoldersDeepestFirst(const Release& release,
                                            const std::vector<ListedPath>& paths,
                                            const std::set<std::string>& except) {
    std::vector<FolderPath> folders;
    std::set<std::string> seen = except;
    for (const ListedPath& path : paths) {
        const std::size_t deepest =
            path.folder ? path.components.size() : path.components.size() - 1;
        for (std::size_t depth = 1; depth <= deepest; ++depth) {
            if (seen.insert(release.FullPath(path.components, depth)).second) {
                folders.push_back({path.components, depth});
            }
        }
    }
    std::stable_sort(folders.begin(), folders.end(),
                     [](const FolderPath& a, const FolderPath& b) { return a.depth > b.depth; });
    return folders;
}

// The folders left empty, but those holding a running program's file.
void RemoveEmptyFolders(const Release& release, const std::vector<ListedPath>& programs) {
    std::set<std::string> holdingPrograms;
    for (const FolderPath& folder : FoldersDeepestFirst(release, programs, {})) {
        holdingPrograms.insert(release.FullPath(folder.components, folder.depth));
    }
    for (const FolderPath& folder :
         FoldersDeepestFirst(release, release.Paths(), holdingPrograms)) {
        const std::string full = release.FullPath(folder.components, folder.depth);
        if (release.ReachableWithoutLinks(folder.components, folder.depth) &&
            PathKind(full) == EntryKind::Directory) {
            RemoveEmptyDirectory(full); // one still holding files stays
        }
    }
}

// The running programs' files, then the folders holding them and the root
// when they are left empty.
void RemoveOwnFiles(JobContext& job, const Release& release,
                    const std::vector<ListedPath>& programs) {
    std::vector<std::string> files;
    for (const ListedPath& path : programs) {
        if (release.ReachableWithoutLinks(path.components, path.components.size())) {
            files.push_back(release.FullPath(path.components, path.components.size()));
        }
    }
    if (files.empty()) {
        RemoveEmptyDirectory(release.Root());
        return;
    }
    std::vector<std::string> folders;
    for (const FolderPath& folder : FoldersDeepestFirst(release, programs, {})) {
        folders.push_back(release.FullPath(folder.components, folder.depth));
    }
    folders.push_back(release.Root());
    if (RemoveWhenProgramsEnd(files, folders)) {
        std::string names;
        for (const std::string& file : files) {
            names += (names.empty() ? "" : "、") + job.Shown(file);
        }
        job.Out().Say(names + " 会在此窗口（以及打开它的 Tandrel 主窗口）关闭后自动删除，" +
                      "随后删除变空的文件夹（包括工具目录本身）。");
        return;
    }
    for (const std::string& file : files) {
        if (PathKind(file)) {
            job.Failed(file, "无法删除");
        }
    }
}

} // namespace

void EliminateJob(JobContext& job) {
    std::vector<WorkingFolder> folders;
    Tally total;
    std::size_t entries = 0;
    for (const std::string_view name : kWorkingFolders) {
        if (std::optional<WorkingFolder> folder = SurveyWorkingFolder(job, name, total)) {
            entries += folder->entries.size();
            folders.push_back(*std::move(folder));
        }
    }
    if (entries == 0) {
        for (const WorkingFolder& folder : folders) {
            CreateDirectories(folder.path);
        }
        job.Out().Say("工作文件夹都是空的，没有要删除的内容。");
        return;
    }
    job.Out().Say("共 " + TallyText(total) + "。");
    if (!job.Confirm("以上内容将被永久删除，不能恢复。输入 y 确认删除，直接回车取消：")) {
        job.NothingToDo("已取消，没有删除任何文件。");
        return;
    }
    for (const WorkingFolder& folder : folders) {
        EmptyWorkingFolder(job, folder);
    }
}

void UninstallJob(JobContext& job) {
    const Release release(job.Options().root, ParseFileList(ReadFileList(job.PathOf(kFileList))));
    job.Out().Say("将删除 Tandrel 的 " + TallyText(SurveyRelease(release)) +
                  "，以及它创建的、删除后变空的文件夹。");
    job.Out().Say("Tandrel 文件夹中你自己的文件会先列出，另外询问是否删除。");
    if (!job.Confirm("输入 y 确认卸载，直接回车取消：")) {
        job.NothingToDo("已取消卸载，没有删除任何文件。");
        return;
    }
    std::vector<ListedPath> programs;
    Tally removed;
    for (const ListedPath& path : release.Paths()) {
        if (path.folder) {
            continue;
        }
        if (IsRunningProgram(job, path)) {
            programs.push_back(path);
        } else {
            RemoveListedFile(job, release, path, removed);
        }
    }
    job.Out().Say("已删除 " + TallyText(removed) + "。");
    HandleUserEntries(job, release);
    RemoveEmptyFolders(release, programs);
    RemoveOwnFiles(job, release, programs);
}

} // namespace tandrel::kit
