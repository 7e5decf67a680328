/*
 * Plans how a folder plus its partition records becomes a list of entries for building an image.
 * StartTreeBuild checks the folder and output folder, decides whether records exist under the
 * requested name, and loads them into TreeSources: the records, label matchers, an fsConfig index
 * and a stored-name map. PlanTree then runs Planner, which lists the folder depth first and adds
 * entries known only from the records. MetadataResolver then gives each entry its owner, mode,
 * time and attributes. Every entry's parent index is smaller than its own, so one pass in plan
 * order always sees a parent before its children.
 */
#include "records/tree_plan.h"

#include "core/failure.h"
#include "core/utf8.h"
#include "core/utc_time.h"
#include "io/path.h"
#include "records/capabilities.h"
#include "records/safe_names.h"

#include <charconv>
#include <cstdio>

namespace tandrel::kit {
namespace {

// POSIX file type bits (as in S_IFDIR, S_IFREG, S_IFLNK); TypeBits ORs one of them with the
// permission bits to make a whole mode.
constexpr std::uint32_t kDirectoryType = 0040000;
constexpr std::uint32_t kFileType = 0100000;
constexpr std::uint32_t kSymlinkType = 0120000;
// Notices about single entries stop after this many lines.
constexpr std::size_t kNoticeLines = 20;

// "a/b/c" gives "a/b"; a path without a slash gives "/".
std::string ParentRecordPath(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash));
}

// "a/b/c" gives "c"; a path without a slash comes back whole.
std::string LastComponent(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Lines that stop after kNoticeLines, ending with how many more there were.
class Notices {
  public:
    Notices(Console& console, std::string heading)
        : console_(console), heading_(std::move(heading)) {}
    // The tail line goes out only when the object is destroyed; e.g. 25 Adds print the heading, 20
    // lines and then a count of 5.
    ~Notices() {
        if (count_ > kNoticeLines) {
            console_.Say("  …… 另外 " + std::to_string(count_ - kNoticeLines) + " 项");
        }
    }
    void Add(const std::string& line) {
        // The heading is printed on the first Add only, so nothing is printed when there were no
        // notices.
        if (count_++ == 0) {
            console_.Say(heading_);
        }
        if (count_ <= kNoticeLines) {
            console_.Say("  " + line);
        }
    }

  private:
    Console& console_;
    std::string heading_;
    std::size_t count_ = 0;
};

// The rules of file `path` compiled; errors name the file.
std::unique_ptr<FileContextMatcher> LabelMatcher(std::vector<FileContextRule> rules,
                                                 const std::string& path) {
    // No rules means no matcher; LabelOf skips a null matcher.
    if (rules.empty()) {
        return nullptr;
    }
    try {
        return std::make_unique<FileContextMatcher>(std::move(rules));
    } catch (const Failure& failure) {
        // Rethrown with the rule file's path in front so the user knows which file failed.
        throw Failure(path + "：" + failure.what());
    }
}

std::vector<FileContextRule> SuppliedLabelRules(const std::string& path) {
    File file = File::OpenRead(path);
    // The whole file is read at once, with its size taken from the open file.
    std::string text(static_cast<std::size_t>(file.Size()), '\0');
    file.ReadExactAt(0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    try {
        return ParseFileContexts(text);
    } catch (const Failure& failure) {
        throw Failure(path + "：" + failure.what());
    }
}

// Builds the flat plan; byPath_ maps each record path to its index so that duplicates are refused
// and records-only entries can find their parent.
class Planner {
  public:
    Planner(const TreeBuildRequest& request, TreeSources& sources, Console& console,
            std::uint64_t defaultTime)
        : request_(request), sources_(sources), console_(console), defaultTime_(defaultTime) {}

    std::vector<PlannedEntry> Plan() {
        PlannedEntry root;
        root.kind = PlannedKind::Directory;
        // The root is always index 0; WalkFolder(0, "") starts from it with an empty stored path.
        root.recordPath = RecordRootPath(sources_.mountPoint);
        root.hostPath = request_.folder;
        root.mtime = ModificationTime(request_.folder);
        Add(std::move(root));
        WalkFolder(0, "");
        // Folder contents come first so they win over records at the same path; hard links come
        // last so their first name may be a records-only symlink or special file.
        AddRecordedSymlinks();
        AddRecordedSpecialFiles();
        AddRecordedHardLinks();
        return std::move(plan_);
    }

  private:
    // emplace keeps an existing key, so callers check byPath_ before adding to keep paths unique.
    std::size_t Add(PlannedEntry entry) {
        const std::size_t index = plan_.size();
        byPath_.emplace(entry.recordPath, index);
        plan_.push_back(std::move(entry));
        return index;
    }

    // The image path of what is stored at `storedPath` in folder `parent`.
    std::string RecordPathOf(std::size_t parent, const std::string& storedPath,
                             const std::string& diskName) const {
        // A stored-name mapping is used only when its real path lies in this same folder, so a
        // mapping cannot move an entry elsewhere; otherwise the name on disk is appended to the
        // folder's record path.
        const auto real = sources_.realPathOfStored.find(storedPath);
        if (real != sources_.realPathOfStored.end() &&
            ParentRecordPath(real->second) == plan_[parent].recordPath) {
            return real->second;
        }
        return RecordChildPath(plan_[parent].recordPath, diskName);
    }

    void WalkFolder(std::size_t directory, const std::string& storedFolder) {
        const std::string hostFolder = plan_[directory].hostPath;
        for (const DirectoryEntry& disk : ListDirectory(hostFolder)) {
            const std::string stored =
                storedFolder.empty() ? disk.name : storedFolder + "/" + disk.name;
            PlannedEntry entry;
            entry.recordPath = RecordPathOf(directory, stored, disk.name);
            // The name comes from the record path, so an entry stored under a substitute name gets
            // its real name back.
            entry.name = LastComponent(entry.recordPath);
            entry.parent = directory;
            entry.hostPath = JoinPath(hostFolder, disk.name);
            // Anything that is not a file, folder or symlink is reported and left out of the plan.
            if (disk.kind == EntryKind::Other) {
                skipped_.Add(entry.hostPath);
                continue;
            }
            entry.mtime = ModificationTime(entry.hostPath);
            if (disk.kind == EntryKind::Symlink) {
                entry.kind = PlannedKind::Symlink;
                entry.target = ReadSymlink(entry.hostPath);
            } else if (disk.kind == EntryKind::File) {
                entry.kind = PlannedKind::File;
                // The size is read now so that PlannedFileBytes can total the data without
                // reopening files.
                entry.size = File::OpenRead(entry.hostPath).Size();
            } else {
                entry.kind = PlannedKind::Directory;
            }
            // Two disk names can resolve to one record path (a stored name and its real name side
            // by side); the first listed is kept and the later one reported.
            if (byPath_.count(entry.recordPath) != 0) {
                skipped_.Add(entry.hostPath);
                continue;
            }
            const std::size_t index = Add(std::move(entry));
            if (plan_[index].kind == PlannedKind::Directory) {
                // Recursion happens after Add, which keeps the parent-before-child order.
                WalkFolder(index, stored);
            }
        }
    }

    // A records-only entry whose folder is there and whose path is free; its
    // time is the recorded one, else the image's.
    bool PlaceRecorded(PlannedEntry& entry, const std::optional<FileTime>& time) {
        // A path already planned from the folder keeps the folder's version.
        if (byPath_.count(entry.recordPath) != 0) {
            return false; // what is in the folder wins
        }
        const auto parent = byPath_.find(ParentRecordPath(entry.recordPath));
        // The parent must already be planned and be a directory; otherwise the entry is reported
        // as an orphan.
        if (parent == byPath_.end() || plan_[parent->second].kind != PlannedKind::Directory) {
            orphans_.Add(entry.recordPath);
            return false;
        }
        entry.parent = parent->second;
        entry.name = LastComponent(entry.recordPath);
        // Without a recorded time the build's default time is used, in whole seconds.
        entry.mtime = time.value_or(FileTime{static_cast<std::int64_t>(defaultTime_), 0});
        return true;
    }

    void AddRecordedSymlinks() {
        for (const SymlinkEntry& link : sources_.records.symlinks) {
            PlannedEntry entry;
            entry.kind = PlannedKind::Symlink;
            entry.recordPath = link.path;
            entry.target = link.target;
            if (PlaceRecorded(entry, link.time)) {
                Add(std::move(entry));
            }
        }
    }

    void AddRecordedSpecialFiles() {
        for (const SpecialFileEntry& special : sources_.records.specialFiles) {
            PlannedEntry entry;
            entry.kind = PlannedKind::Special;
            entry.recordPath = special.path;
            entry.specialType = special.type;
            entry.major = special.major;
            entry.minor = special.minor;
            if (PlaceRecorded(entry, special.time)) {
                Add(std::move(entry));
            }
        }
    }

    void AddRecordedHardLinks() {
        for (const HardLinkEntry& link : sources_.records.hardLinks) {
            PlannedEntry entry;
            entry.kind = PlannedKind::HardLink;
            entry.recordPath = link.path;
            // The first name must be a planned file, symlink or special file; a directory or
            // another hard link is refused, so links never chain.
            const auto first = byPath_.find(link.firstPath);
            if (first == byPath_.end() || plan_[first->second].kind == PlannedKind::Directory ||
                plan_[first->second].kind == PlannedKind::HardLink) {
                orphans_.Add(link.path + " → " + link.firstPath);
                continue;
            }
            // linked holds the index of the first name, which is always smaller than this entry's
            // index.
            entry.linked = first->second;
            if (PlaceRecorded(entry, std::nullopt)) {
                Add(std::move(entry));
            }
        }
    }

    const TreeBuildRequest& request_;
    TreeSources& sources_;
    Console& console_;
    std::uint64_t defaultTime_;
    std::vector<PlannedEntry> plan_;
    std::unordered_map<std::string, std::size_t> byPath_;
    Notices skipped_{console_, "跳过（不是普通文件或文件夹，或与另一项同名）："};
    Notices orphans_{console_, "跳过记录中的项（所在文件夹或链接目标已不存在）："};
};

// e.g. "system/bin/sh" gives "/system/bin/", which matches; "system/bin/x/y" gives
// "/system/bin/x/" and matches too, so any depth under a bin or xbin folder counts.
bool UnderBinFolder(std::string_view recordPath) {
    const std::string parent = "/" + ParentRecordPath(recordPath) + "/";
    return parent.find("/bin/") != std::string::npos || parent.find("/xbin/") != std::string::npos;
}

std::uint32_t TypeBits(const PlannedEntry& entry) {
    switch (entry.kind) {
    case PlannedKind::Directory:
        return kDirectoryType;
    case PlannedKind::Symlink:
        return kSymlinkType;
    case PlannedKind::Special:
        // 'c' maps to a character device, 'b' to a block device, 's' to a socket, and any other
        // letter to a FIFO.
        return entry.specialType == 'c'   ? 0020000
               : entry.specialType == 'b' ? 0060000
               : entry.specialType == 's' ? 0140000
                                          : 0010000;
    // Files and hard links both get the regular-file bits.
    default:
        return kFileType;
    }
}

std::uint32_t DefaultPermissions(const PlannedEntry& entry) {
    if (entry.kind == PlannedKind::Symlink) {
        return 0777;
    }
    // Directories and anything under bin or xbin get 0755; other files and special files get 0644.
    return entry.kind == PlannedKind::Directory || UnderBinFolder(entry.recordPath) ? 0755 : 0644;
}

// Owner, mode, times and attributes of every entry, with notices for what
// the records did not know.
class MetadataResolver {
  public:
    MetadataResolver(const TreeSources& sources, Console& console)
        : sources_(sources), console_(console) {
        // Recorded attributes are grouped by path, keeping their order in the records.
        for (const XattrEntry& xattr : sources_.records.xattrs) {
            xattrs_[xattr.path].emplace_back(xattr.name, xattr.value);
        }
    }

    void Resolve(std::vector<PlannedEntry>& plan) {
        std::vector<std::string> labels(plan.size());
        for (std::size_t i = 0; i < plan.size(); ++i) {
            PlannedEntry& entry = plan[i];
            // Hard links keep an empty label and no metadata of their own; a parent never has this
            // kind, because PlaceRecorded accepts only directory parents.
            if (entry.kind == PlannedKind::HardLink) {
                continue; // shares its first name's inode
            }
            // Index 0 is the root and has no parent label; every other parent index is smaller, so
            // its label is already set.
            labels[i] = LabelOf(entry, i == 0 ? std::string() : labels[entry.parent]);
            entry.meta = MetadataOf(entry, labels[i]);
        }
    }

  private:
    // The label from the records, else from the supplied rules; an entry the
    // records do not know (a file the user added) takes its folder's label
    // when no rule matches, while a recorded entry without one stays without.
    std::string LabelOf(const PlannedEntry& entry, const std::string& parentLabel) {
        const std::string path = LabelPathOf(entry.recordPath);
        const std::uint32_t type = TypeBits(entry);
        // Recorded rules are tried before supplied ones, and the first match wins.
        for (const auto* matcher : {sources_.recordedLabels.get(), sources_.suppliedLabels.get()}) {
            if (matcher != nullptr) {
                if (std::optional<std::string> label = matcher->Lookup(path, type)) {
                    return *label;
                }
            }
        }
        // Only entries without an fsConfig record inherit a label, and only when their folder has
        // a non-empty one.
        if (IsRecorded(entry) || parentLabel.empty()) {
            return {};
        }
        inheritedLabels_.Add(entry.recordPath + " → " + parentLabel);
        return parentLabel;
    }

    bool IsRecorded(const PlannedEntry& entry) const {
        return sources_.fsConfig.count(entry.recordPath) != 0;
    }

    PlannedMetadata MetadataOf(const PlannedEntry& entry, const std::string& label) {
        PlannedMetadata meta;
        const auto config = sources_.fsConfig.find(entry.recordPath);
        std::uint64_t capabilities = 0;
        if (config != sources_.fsConfig.end()) {
            meta.uid = config->second->uid;
            meta.gid = config->second->gid;
            // The mode's type bits always come from the entry's kind; the record supplies the
            // rest.
            meta.mode = TypeBits(entry) | config->second->mode;
            capabilities = config->second->capabilities;
        } else {
            meta.mode = TypeBits(entry) | DefaultPermissions(entry);
            char mode[8];
            // e.g. a file under bin gets 0100755; masking with 07777 and "%04o" give "0755", so
            // the notice reads the path, "0 0" and 0755.
            std::snprintf(mode, sizeof mode, "%04o", meta.mode & 07777);
            defaults_.Add(entry.recordPath + "  0 0 " + mode);
        }
        meta.mtime = entry.mtime;
        if (!label.empty()) {
            // The label is stored with a trailing NUL byte.
            meta.xattrs.emplace_back("security.selinux", label + '\0');
        }
        if (capabilities != 0) {
            meta.xattrs.emplace_back("security.capability", CapabilityXattrFromMask(capabilities));
        }
        // Recorded attributes come last and replace a label or capability of the same name through
        // SetAttribute.
        const auto recorded = xattrs_.find(entry.recordPath);
        if (recorded != xattrs_.end()) {
            for (const auto& [name, value] : recorded->second) {
                SetAttribute(meta, name, value);
            }
        }
        return meta;
    }

    // An existing name has its value replaced; otherwise the attribute is appended, so each name
    // appears only once.
    static void SetAttribute(PlannedMetadata& meta, const std::string& name,
                             const std::string& value) {
        for (auto& [existing, bytes] : meta.xattrs) {
            if (existing == name) {
                bytes = value;
                return;
            }
        }
        meta.xattrs.emplace_back(name, value);
    }

    const TreeSources& sources_;
    Console& console_;
    std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> xattrs_;
    Notices defaults_{console_,
                      "以下项目在记录中没有属主和权限，使用默认值（路径 uid gid 权限）："};
    Notices inheritedLabels_{console_, "以下项目没有匹配的 SELinux 标签，沿用所在文件夹的标签："};
};

// The folder's own name when `configDir` holds records of that name.
std::optional<std::string> RecordedFolderName(const std::string& folder,
                                              const std::string& configDir) {
    std::string own(BaseName(folder));
    // The folder's own name counts only when it is usable under the host name policy and records
    // exist under it.
    if (IsUsableDerivedName(own, HostNamePolicy()) && HasPartitionRecords(configDir, own)) {
        return own;
    }
    return std::nullopt;
}

// A folder whose own name has records is not built without them: the
// records of another name (an output's) are missing by mistake then.
void RefuseToIgnoreFolderRecords(const TreeBuildRequest& request) {
    const std::optional<std::string> own = RecordedFolderName(request.folder, request.configDir);
    // e.g. folder "vendor" has records but the request names "vendor_out", which has none: this
    // throws and suggests --name vendor.
    if (own && *own != request.name) {
        throw Failure("没有 " + request.name + " 的记录，但文件夹 " + *own + " 有记录（" +
                      request.configDir + "）；请用 --name " + *own + " 指定");
    }
}

TreeSources LoadTreeSources(const TreeBuildRequest& request, bool recorded) {
    TreeSources sources;
    if (recorded) {
        sources.records = ReadPartitionRecords(request.configDir, request.name);
        sources.recordedLabels =
            LabelMatcher(ReadLabelRules(request.configDir, request.name),
                         RecordFilePath(request.configDir, request.name, "file_contexts"));
    }
    // Without records, Parameter finds nothing, so a partition named "system" mounts at "/system".
    sources.mountPoint = sources.records.Parameter("mount_point").value_or("/" + request.name);
    for (const FsConfigEntry& entry : sources.records.fsConfig) {
        // The map holds pointers into sources.records.fsConfig, so that vector must not change
        // while the map is in use.
        sources.fsConfig[entry.path] = &entry;
    }
    for (const StoredNameEntry& entry : sources.records.storedNames) {
        // When a stored path repeats, the later record wins.
        sources.realPathOfStored[entry.storedPath] = entry.path;
    }
    if (!request.fileContexts.empty()) {
        sources.suppliedLabels =
            LabelMatcher(SuppliedLabelRules(request.fileContexts), request.fileContexts);
    }
    return sources;
}

} // namespace

// A missing key throws, naming the parameters file; every other getter reads through here.
std::string ParameterReader::Text(std::string_view key) const {
    const std::optional<std::string> value = records_.Parameter(key);
    if (!value) {
        throw Failure("参数记录缺少 " + std::string(key) + "：" + file_);
    }
    return *value;
}

std::string ParameterReader::EscapedText(std::string_view key) const {
    // Hex escapes are decoded; text that does not decode throws through Invalid.
    const std::optional<std::string> bytes = DecodeHexEscapes(Text(key));
    if (!bytes) {
        Invalid(key);
    }
    return *bytes;
}

std::uint64_t ParameterReader::Number(std::string_view key) const {
    const std::string text = Text(key);
    std::uint64_t value = 0;
    // The whole text must be digits: "12x" fails because end stops early, and "" and values above
    // 64 bits fail through error.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        Invalid(key);
    }
    return value;
}

std::uint32_t ParameterReader::Number32(std::string_view key) const {
    const std::uint64_t value = Number(key);
    // Values above UINT32_MAX are refused rather than truncated.
    if (value > UINT32_MAX) {
        Invalid(key);
    }
    return static_cast<std::uint32_t>(value);
}

std::uint64_t ParameterReader::Time(std::string_view key) const {
    const std::optional<std::uint64_t> seconds = ParseUtcTime(Text(key));
    if (!seconds) {
        Invalid(key);
    }
    return *seconds;
}

std::string ParameterReader::Uuid(std::string_view key) const {
    const std::string text = Text(key);
    return text == "<none>" ? "00000000-0000-0000-0000-000000000000" : text;
}

// Always throws; the callers above rely on this so their return is never reached with an empty
// optional.
void ParameterReader::Invalid(std::string_view key) const {
    throw Failure("参数记录中 " + std::string(key) + " 的值无效：" + file_);
}

TreeSources StartTreeBuild(const TreeBuildRequest& request) {
    // The folder and the output's parent folder are checked before any records are read.
    if (PathKind(request.folder) != EntryKind::Directory) {
        throw Failure("找不到要打包的文件夹：" + request.folder);
    }
    if (PathKind(ParentPath(request.output)) != EntryKind::Directory) {
        throw Failure("输出文件夹不存在：" + ParentPath(request.output));
    }
    const bool recorded = HasPartitionRecords(request.configDir, request.name);
    // Without records under the requested name, the build stops if the folder's own name has
    // records.
    if (!recorded) {
        RefuseToIgnoreFolderRecords(request);
    }
    TreeSources sources = LoadTreeSources(request, recorded);
    sources.recorded = recorded;
    return sources;
}

std::vector<PlannedEntry> PlanTree(const TreeBuildRequest& source, TreeSources& sources,
                                   Console& console, std::uint64_t defaultTime) {
    // The temporary Planner is destroyed at the end of this statement, so its notice tails print
    // before the metadata notices.
    std::vector<PlannedEntry> plan = Planner(source, sources, console, defaultTime).Plan();
    MetadataResolver(sources, console).Resolve(plan);
    return plan;
}

bool BuildsSparse(const TreeBuildRequest& request, const TreeSources& sources) {
    // Sparse output is used when requested or when the records say the image was stored sparse.
    return request.sparse || sources.records.Parameter("stored_format") == "sparse";
}

std::uint64_t PlannedFileBytes(const std::vector<PlannedEntry>& plan) {
    std::uint64_t bytes = 0;
    for (const PlannedEntry& entry : plan) {
        // Only plain files count; hard links share their first name's data, so it is counted once.
        bytes += entry.kind == PlannedKind::File ? entry.size : 0;
    }
    return bytes;
}

std::string DefaultBuildName(const std::string& folder, const std::string& output,
                             const std::string& configDir) {
    // The folder's own name is used when it has records; otherwise the output's file name without
    // its extension.
    return RecordedFolderName(folder, configDir).value_or(StemOf(output));
}

} // namespace tandrel::kit
