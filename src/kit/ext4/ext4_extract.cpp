#include "ext4/ext4_extract.h"

#include "console/progress.h"
#include "core/failure.h"
#include "ext4/ext4_info.h"
#include "ext4/ext4_reader.h"
#include "io/file.h"
#include "io/path.h"
#include "io/staged_folder.h"
#include "io/volume.h"
#include "records/capabilities.h"
#include "records/partition_records.h"
#include "records/safe_names.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <type_traits>

namespace tandrel::kit {
namespace {

constexpr std::string_view kCapabilityXattr = "security.capability";
constexpr std::string_view kLabelXattr = "security.selinux";
constexpr std::string_view kInlineDataXattr = "system.data";

// A label the file_contexts record can carry as it is: printable ASCII
// without spaces (every SELinux context is).
bool IsPlainLabel(std::string_view label) {
    return !label.empty() &&
           std::all_of(label.begin(), label.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

struct InodeScanCloser {
    void operator()(ext2_inode_scan scan) const { ext2fs_close_inode_scan(scan); }
};
using InodeScan = std::unique_ptr<std::remove_pointer_t<ext2_inode_scan>, InodeScanCloser>;

// Bytes of file data to extract, for the progress line and the free-space
// check: the allocated part of every regular file, from one pass over the
// inode tables (which the stop flag may end).
std::uint64_t FileDataBytes(ext2_filsys fs) {
    ext2_inode_scan opened = nullptr;
    if (ext2fs_open_inode_scan(fs, 0, &opened) != 0) {
        return 0;
    }
    const InodeScan scan(opened);
    ext2fs_inode_scan_flags(opened, EXT2_SF_SKIP_MISSING_ITABLE | EXT2_SF_DO_LAZY, 0);
    std::uint64_t total = 0;
    ext2_ino_t inode = 0;
    ext2_inode raw{};
    while (ext2fs_get_next_inode(opened, &inode, &raw) == 0 && inode != 0) {
        ThrowIfStopRequested();
        if (raw.i_links_count == 0 || !LINUX_S_ISREG(raw.i_mode) ||
            (raw.i_flags & EXT4_INLINE_DATA_FL) != 0) {
            continue;
        }
        const std::uint64_t allocated = ext2fs_inode_data_blocks2(fs, &raw) * fs->blocksize;
        total += std::min<std::uint64_t>(EXT2_I_SIZE(&raw), allocated);
    }
    return total;
}

// "/system" for a partition mounted there, "/" for a system-as-root image.
struct MountPoint {
    std::string path;
    bool systemAsRoot = false;
};

// Android mounts partitions at "/" or "/NAME"; a deeper last-mounted folder
// ("/mnt/system") comes from a desktop that mounted the image.
bool IsAndroidMountPoint(std::string_view path) {
    return path.size() >= 1 && path.front() == '/' && path.find('/', 1) == std::string_view::npos;
}

MountPoint FindMountPoint(Ext4Reader& reader, const Ext4Parameters& params,
                          const std::string& name) {
    MountPoint mount;
    mount.path = IsAndroidMountPoint(params.lastMounted) ? params.lastMounted : "/" + name;
    bool systemAsRoot = params.lastMounted == "/";
    if (const auto system = reader.Lookup(EXT2_ROOT_INO, "system")) {
        const Ext4Entry entry = reader.ReadEntry(*system, "system", "system");
        systemAsRoot = systemAsRoot || (entry.type == Ext4EntryType::Directory &&
                                        reader.Lookup(*system, "build.prop").has_value());
    }
    if (systemAsRoot) {
        mount.path = "/";
    }
    mount.systemAsRoot = systemAsRoot;
    return mount;
}

// Where one directory of the image went: its record path, its path under the
// folder (stored names joined with '/') and on this system, and the names its
// children are stored under.
struct Level {
    std::string recordPath;
    std::string storedPath;
    std::string hostPath;
    std::vector<std::string> storedNames;
};

// Writes what the walk meets into the staging folder and the records.
class FolderWriter : public Ext4Visitor {
  public:
    FolderWriter(Ext4Reader& reader, const std::string& staging, const std::string& rootRecordPath,
                 PartitionRecords& records, Progress& progress, Ext4ExtractSummary& summary)
        : reader_(reader), staging_(staging), rootRecordPath_(rootRecordPath), records_(records),
          progress_(progress), summary_(summary), policy_(HostNamePolicy()) {}

    void EnterDirectory(const Ext4Entry& directory,
                        const std::vector<std::string>& names) override {
        progress_.Advance(0);
        Level level;
        if (levels_.empty()) {
            level.recordPath = rootRecordPath_;
            level.hostPath = staging_;
        } else {
            level = ChildLevel(directory);
            CreateDirectories(level.hostPath);
            NoteStoredName(directory, level);
        }
        KeepMetadata(directory, level.recordPath, true);
        level.storedNames = StoredNamesFor(names, policy_);
        levels_.push_back(std::move(level));
    }

    void LeaveDirectory(const Ext4Entry& directory) override {
        SetModificationTime(levels_.back().hostPath, TimeOf(directory));
        levels_.pop_back();
        ++summary_.folders;
    }

    void Visit(const Ext4Entry& entry) override {
        progress_.Advance(0);
        const Level level = ChildLevel(entry);
        // An inode reached by several names is one file with hard links,
        // whatever its link count says: its data is written once.
        const auto [first, isFirst] = firstNames_.emplace(entry.inode, level.recordPath);
        KeepMetadata(entry, level.recordPath, isFirst);
        if (!isFirst) {
            records_.hardLinks.push_back({level.recordPath, first->second});
            ++summary_.hardLinks;
            return;
        }
        switch (entry.type) {
        case Ext4EntryType::Regular:
            WriteFile(entry, level);
            break;
        case Ext4EntryType::Symlink:
            WriteSymlink(entry, level);
            break;
        default:
            records_.specialFiles.push_back({level.recordPath, SpecialTypeOf(entry.type),
                                             entry.major, entry.minor, TimeOf(entry)});
            ++summary_.specialFiles;
            break;
        }
    }

    // A skipped entry would be lost, so it ends the extraction.
    void Warn(const std::string& message) override {
        throw Failure("ext4 镜像已损坏：" + message + "。无法完整解包。");
    }

  private:
    static FileTime TimeOf(const Ext4Entry& entry) {
        return {entry.modified.seconds, entry.modified.nanoseconds};
    }

    static char SpecialTypeOf(Ext4EntryType type) {
        switch (type) {
        case Ext4EntryType::CharDevice:
            return 'c';
        case Ext4EntryType::BlockDevice:
            return 'b';
        case Ext4EntryType::Socket:
            return 's';
        default:
            return 'p';
        }
    }

    // The place of a child of the current directory.
    Level ChildLevel(const Ext4Entry& entry) const {
        const Level& parent = levels_.back();
        const std::string& stored = parent.storedNames.at(entry.position);
        if (!IsStorableName(stored, policy_)) {
            throw Failure("内部错误：无法安全保存的文件名 \"" + EscapeText(stored) + "\"");
        }
        Level level;
        level.recordPath = RecordChildPath(parent.recordPath, entry.name);
        level.storedPath = parent.storedPath.empty() ? stored : parent.storedPath + "/" + stored;
        level.hostPath = JoinPath(parent.hostPath, stored);
        return level;
    }

    void NoteStoredName(const Ext4Entry& entry, const Level& level) {
        if (levels_.back().storedNames.at(entry.position) != entry.name) {
            records_.storedNames.push_back({level.recordPath, level.storedPath});
        }
    }

    // The owner, mode, capabilities and label of every name; the other
    // attributes with the inode's first name only.
    void KeepMetadata(const Ext4Entry& entry, const std::string& recordPath, bool withXattrs) {
        FsConfigEntry config{recordPath, entry.uid, entry.gid, entry.mode & 07777, 0};
        for (const auto& [name, value] : entry.xattrs) {
            bool kept = false;
            if (name == kCapabilityXattr) {
                kept = KeepCapabilities(value, config);
            } else if (name == kLabelXattr) {
                kept = KeepLabel(value, recordPath);
            } else if (name == kInlineDataXattr) {
                kept = true; // the inline data itself, written as the file's contents
            }
            if (!kept && withXattrs) {
                records_.xattrs.push_back({recordPath, name, value});
            }
        }
        records_.fsConfig.push_back(std::move(config));
    }

    // True when the attribute is exactly what a build writes back for its mask.
    static bool KeepCapabilities(const std::string& value, FsConfigEntry& config) {
        const std::optional<std::uint64_t> mask = CapabilityMaskFromXattr(value);
        if (!mask || CapabilityXattrFromMask(*mask) != value) {
            return false;
        }
        config.capabilities = *mask;
        return true;
    }

    bool KeepLabel(std::string_view value, const std::string& recordPath) {
        if (!value.empty() && value.back() == '\0') {
            value.remove_suffix(1);
        }
        if (!IsPlainLabel(value)) {
            return false;
        }
        records_.labels.push_back({recordPath, std::string(value)});
        return true;
    }

    void WriteFile(const Ext4Entry& entry, const Level& level) {
        NoteStoredName(entry, level);
        File out = File::CreateFresh(level.hostPath);
        out.MarkSparse();
        reader_.ReadData(entry, [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
            CountWrittenBytes(bytes.size());
            out.WriteAt(offset, bytes);
            summary_.bytes += bytes.size();
            progress_.Advance(bytes.size());
        });
        out.SetSize(entry.size);
        out.Close();
        SetModificationTime(level.hostPath, TimeOf(entry));
        ++summary_.files;
    }

    void WriteSymlink(const Ext4Entry& entry, const Level& level) {
        ++summary_.symlinks;
        if (policy_ != NamePolicy::Posix) {
            records_.symlinks.push_back({level.recordPath, entry.symlinkTarget, TimeOf(entry)});
            return;
        }
        NoteStoredName(entry, level);
        CreateSymlink(entry.symlinkTarget, level.hostPath);
        SetModificationTime(level.hostPath, TimeOf(entry));
    }

    Ext4Reader& reader_;
    const std::string& staging_;
    const std::string& rootRecordPath_;
    PartitionRecords& records_;
    Progress& progress_;
    Ext4ExtractSummary& summary_;
    NamePolicy policy_;
    std::vector<Level> levels_;
    std::map<std::uint32_t, std::string> firstNames_; // inode -> first record path
};

std::string WithoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && IsPathSeparator(path.back())) {
        path.pop_back();
    }
    return path;
}

// The records are written before the folder replaces the old one, so they
// must not lie in that folder.
void CheckRecordsOutside(const std::string& folder, const std::string& configDir) {
    const auto comparable = [](const std::string& path) {
        std::string bare = WithoutTrailingSeparators(path);
        std::replace_if(bare.begin(), bare.end(), IsPathSeparator, '/');
        return HostNamePolicy() == NamePolicy::Windows ? AsciiLowerCase(bare) : bare;
    };
    const std::string records = comparable(configDir);
    const std::string unpacked = comparable(folder);
    if (records.rfind(unpacked, 0) == 0 &&
        (records.size() == unpacked.size() || records[unpacked.size()] == '/')) {
        throw Failure("记录文件夹 " + configDir + " 在解包的文件夹 " + folder +
                      " 之中，解包会把它替换掉；请用 --config 另选记录文件夹");
    }
}

} // namespace

Ext4ExtractSummary ExtractExt4(const std::string& imagePath, const std::string& folderPath,
                               const Ext4ExtractOptions& options, Console& console) {
    const auto start = std::chrono::steady_clock::now();
    const std::string folder = WithoutTrailingSeparators(folderPath);
    const std::string name = options.name.empty() ? StemOf(imagePath) : options.name;
    const std::string configDir =
        options.configDir.empty() ? JoinPath(ParentPath(folder), "config") : options.configDir;
    if (!IsUsableDerivedName(name, HostNamePolicy())) {
        throw Failure("分区名“" + EscapeRecordField(name) +
                      "”不可用（为空、以 . 开头或含有本系统不允许的字符），请用 --name 指定：" +
                      imagePath);
    }
    RequireInputOutside(imagePath, folder);
    CheckRecordsOutside(folder, configDir);

    Ext4Image image = Ext4Image::OpenRead(imagePath);
    Ext4Reader reader(image);
    const Ext4Parameters params = ReadExt4Parameters(image);
    const MountPoint mount = FindMountPoint(reader, params, name);

    Ext4ExtractSummary summary;
    summary.mountPoint = mount.path;
    summary.systemAsRoot = mount.systemAsRoot;
    PartitionRecords records;
    records.parameters = Ext4ParameterLines(params);
    records.parameters.emplace_back("mount_point", mount.path);
    records.parameters.emplace_back("system_as_root", mount.systemAsRoot ? "yes" : "no");
    records.parameters.emplace_back(
        "source", options.source.empty() ? std::string(BaseName(imagePath)) : options.source);
    records.parameters.emplace_back("size", std::to_string(image.Device().Size()));

    const std::uint64_t dataBytes = FileDataBytes(image.Fs());
    RequireSpace(folder, dataBytes);
    const SpaceWatch watch(folder);
    StagedFolder staged(folder);
    {
        Progress progress(console, "解包 " + std::string(BaseName(imagePath)), dataBytes);
        const std::string rootRecordPath = RecordRootPath(mount.path);
        FolderWriter writer(reader, staged.Path(), rootRecordPath, records, progress, summary);
        reader.Walk(writer);
    }
    WritePartitionRecords(configDir, name, records);
    staged.Commit(console);

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    console.Say("已解包 " + std::string(BaseName(imagePath)) + " 到 " + folder + "：" +
                std::to_string(summary.files) + " 个文件，" + std::to_string(summary.folders) +
                " 个文件夹，" + std::to_string(summary.symlinks + summary.hardLinks) + " 个链接，" +
                std::to_string(summary.specialFiles) + " 个特殊文件，" + FormatSize(summary.bytes) +
                "，用时 " + FormatDuration(seconds) + "；记录在 " + configDir);
    return summary;
}

} // namespace tandrel::kit
