// The SELinux file contexts jobs: compiled file_contexts.bin files in the
// working folders turned into text, and the contexts of everything unpacked
// gathered into system_files\file_contexts.
#include "core/failure.h"
#include "io/file.h"
#include "io/path.h"
#include "jobs/job.h"
#include "selinux/file_contexts_bin.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <map>
#include <utility>

namespace tandrel::kit {
namespace {

constexpr std::string_view kCompiledSuffix = "file_contexts.bin";
constexpr std::string_view kContextsSuffix = "_file_contexts";

// Our own temporary files start with a dot; they are never inputs.
bool IsStaging(std::string_view name) {
    return !name.empty() && name.front() == '.';
}

// A compiled file_contexts and the working folder it was found in.
struct Compiled {
    std::string workFolder;
    std::string path;
};

// Every compiled file_contexts under `folder`, links never followed.
void FindCompiled(const std::string& workFolder, const std::string& folder,
                  std::vector<Compiled>& found) {
    for (const DirectoryEntry& entry : ListDirectory(folder)) {
        const std::string path = JoinPath(folder, entry.name);
        if (entry.kind == EntryKind::Directory) {
            FindCompiled(workFolder, path, found);
        } else if (entry.kind == EntryKind::File && !IsStaging(entry.name) &&
                   EndsWithIgnoringCase(entry.name, kCompiledSuffix)) {
            found.push_back({workFolder, path});
        }
    }
}

std::vector<std::string> ExistingWorkFolders(JobContext& job) {
    std::vector<std::string> folders;
    for (const char* name : {"system_files", "boot_files"}) {
        const std::string folder = job.PathOf(name);
        if (PathKind(folder) == EntryKind::Directory) {
            folders.push_back(folder);
        }
    }
    return folders;
}

// Where a set of rules comes from, and where it goes in the merged file: the
// platform's first, then system_ext, product, vendor and odm, the order
// Android loads them in.
struct ContextsSource {
    std::string path;
    int rank = 0;
};

int RankOf(std::string_view name) {
    static constexpr std::pair<std::string_view, int> kRanks[] = {
        {"file_contexts", 0}, {"plat_", 0},    {"system_ext_", 1}, {"product_", 2},
        {"vendor_", 3},       {"nonplat_", 3}, {"odm_", 4},
    };
    for (const auto& [prefix, rank] : kRanks) {
        if (name.substr(0, prefix.size()) == prefix) {
            return rank;
        }
    }
    return 5;
}

// `base` followed by `components`, each of them a real folder (no link).
std::string RealFolder(const std::string& base,
                       std::initializer_list<std::string_view> components) {
    std::string folder = base;
    for (const std::string_view component : components) {
        folder = JoinPath(folder, component);
        if (PathKind(folder) != EntryKind::Directory) {
            return {};
        }
    }
    return folder;
}

void AddIfFile(std::vector<ContextsSource>& sources, const std::string& folder,
               std::string_view name) {
    const std::string path = JoinPath(folder, name);
    if (PathKind(path) == EntryKind::File) {
        sources.push_back({path, RankOf(name)});
    }
}

// The contexts files at the root of each unpacked ramdisk
// (boot_files\NAME\ramdisk*).
void FindInRamdisks(JobContext& job, std::vector<ContextsSource>& sources) {
    static constexpr std::string_view kNames[] = {
        "file_contexts",         "file_contexts.bin",
        "plat_file_contexts",    "system_ext_file_contexts",
        "product_file_contexts", "vendor_file_contexts",
        "nonplat_file_contexts", "odm_file_contexts",
    };
    const std::string boot = job.PathOf("boot_files");
    if (PathKind(boot) != EntryKind::Directory) {
        return;
    }
    for (const DirectoryEntry& image : ListDirectory(boot)) {
        if (image.kind != EntryKind::Directory || IsStaging(image.name)) {
            continue;
        }
        const std::string imageFolder = JoinPath(boot, image.name);
        for (const DirectoryEntry& part : ListDirectory(imageFolder)) {
            if (part.kind != EntryKind::Directory || part.name.rfind("ramdisk", 0) != 0) {
                continue;
            }
            const std::string ramdisk = JoinPath(imageFolder, part.name);
            for (const std::string_view name : kNames) {
                // file_contexts.bin only when no text (converted, perhaps edited) is beside it
                if (name != "file_contexts.bin" ||
                    PathKind(JoinPath(ramdisk, "file_contexts")) != EntryKind::File) {
                    AddIfFile(sources, ramdisk, name);
                }
            }
        }
    }
}

// NAME\etc\selinux\*_file_contexts (and NAME\system\etc\selinux\ for a
// system-as-root partition) of every unpacked partition.
void FindInPartitions(const std::string& systemFiles, std::vector<ContextsSource>& sources) {
    for (const DirectoryEntry& partition : ListDirectory(systemFiles)) {
        if (partition.kind != EntryKind::Directory || IsStaging(partition.name) ||
            partition.name == "config") {
            continue;
        }
        const std::string root = JoinPath(systemFiles, partition.name);
        for (const std::string& folder : {RealFolder(root, {"etc", "selinux"}),
                                          RealFolder(root, {"system", "etc", "selinux"})}) {
            if (folder.empty()) {
                continue;
            }
            for (const DirectoryEntry& entry : ListDirectory(folder)) {
                if (entry.kind == EntryKind::File && entry.name.size() > kContextsSuffix.size() &&
                    EndsWithIgnoringCase(entry.name, kContextsSuffix)) {
                    sources.push_back({JoinPath(folder, entry.name), RankOf(entry.name)});
                }
            }
        }
    }
}

// The rules of every source in load order; of rules for the same path regex
// and file type only the last is kept, where it stands.
std::vector<FileContextRule> Merge(JobContext& job, const std::vector<ContextsSource>& sources) {
    std::vector<FileContextRule> all;
    for (const ContextsSource& source : sources) {
        std::vector<FileContextRule> rules;
        try {
            rules = ReadFileContextsFile(source.path);
        } catch (const Failure& failure) {
            throw Failure(job.Shown(source.path) + "：" + failure.what());
        }
        job.Out().Say("  " + job.Shown(source.path) + "（" + std::to_string(rules.size()) +
                      " 条规则）");
        std::move(rules.begin(), rules.end(), std::back_inserter(all));
    }
    std::map<std::pair<std::string, std::uint32_t>, std::size_t> last;
    for (std::size_t i = 0; i < all.size(); ++i) {
        last[{all[i].regex, all[i].fileType}] = i;
    }
    std::vector<FileContextRule> merged;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (last[{all[i].regex, all[i].fileType}] == i) {
            merged.push_back(std::move(all[i]));
        }
    }
    return merged;
}

} // namespace

void ConvertFileContextsBinJob(JobContext& job) {
    std::vector<Compiled> found;
    for (const std::string& folder : ExistingWorkFolders(job)) {
        FindCompiled(folder, folder, found);
    }
    if (found.empty()) {
        job.NothingToDo("system_files 和 boot_files 中没有 file_contexts.bin。请先把它放进 "
                        "system_files，或先解包含有它的镜像。");
        return;
    }
    std::vector<std::string> shown;
    for (const Compiled& compiled : found) {
        shown.push_back(job.Shown(compiled.path));
    }
    job.SayFound(" file_contexts.bin", shown);
    for (const auto& [workFolder, input] : found) {
        const std::string output = input.substr(0, input.size() - 4); // without ".bin"
        job.Out().Say("");
        try {
            RequireNoLinkBelow(workFolder, output);
            if (job.MayReplace(output)) {
                job.Produced(output, ConvertFileContextsFile(input, output));
            }
        } catch (const Failure& failure) {
            job.Failed(input, failure.what());
        }
    }
}

void ExtractFileContextsJob(JobContext& job) {
    std::vector<ContextsSource> sources;
    FindInRamdisks(job, sources);
    const std::string systemFiles = job.PathOf("system_files");
    if (PathKind(systemFiles) == EntryKind::Directory) {
        FindInPartitions(systemFiles, sources);
    }
    if (sources.empty()) {
        job.NothingToDo("没有找到 SELinux file_contexts。请先解包 boot.img（boot_files）或系统分区"
                        "（system_files）。");
        return;
    }
    std::stable_sort(
        sources.begin(), sources.end(),
        [](const ContextsSource& a, const ContextsSource& b) { return a.rank < b.rank; });
    const std::string output = JoinPath(systemFiles, "file_contexts");
    RequireNoLinkBelow(systemFiles, output);
    if (!job.MayReplace(output)) {
        return;
    }
    job.Out().Say("使用以下文件：");
    const std::vector<FileContextRule> rules = Merge(job, sources);
    CreateDirectories(systemFiles);
    const std::uint64_t size = WriteFileContextsFile(rules, output);
    job.Out().Say("合并后共 " + std::to_string(rules.size()) + " 条规则");
    job.Produced(output, size);
}

} // namespace tandrel::kit
