/*
 * Unpacks an image's file tree into a staging folder and gathers the partition records that the
 * folder cannot hold. ExtractTree builds the parameters, checks space and hands a TreeWriter to
 * the caller's walk. The walk calls EnterDirectory and LeaveDirectory in matching pairs around a
 * Visit or VisitOnWorker for each child, and Finish or Abandon ends the run. TreeWriter keeps a
 * stack of levels, the first record path of each file id for hard links, and folder times that are
 * set only at Finish. Regular file data may be written by OrderedWorkers, while all metadata stays
 * on the walking thread.
 */
#include "records/tree_extract.h"

#include "console/progress.h"
#include "core/failure.h"
#include "core/ordered_workers.h"
#include "core/utf8.h"
#include "image/image_source.h"
#include "io/path.h"
#include "io/staged_folder.h"
#include "io/volume.h"
#include "records/capabilities.h"
#include "records/safe_names.h"

#include <algorithm>
#include <chrono>

namespace tandrel::kit {
namespace {

// These two attributes go to the fs_config and file_contexts records when they fit there;
// otherwise they stay in the xattrs record like any other attribute.
constexpr std::string_view kCapabilityXattr = "security.capability";
constexpr std::string_view kLabelXattr = "security.selinux";

// A label the file_contexts record can carry as it is: printable ASCII
// without spaces (every SELinux context is).
bool IsPlainLabel(std::string_view label) {
    return !label.empty() &&
           std::all_of(label.begin(), label.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

char SpecialTypeOf(TreeEntryType type) {
    // This is reached only for entries that are neither regular files nor symlinks, so every type
    // not named here is written as 'p'.
    switch (type) {
    case TreeEntryType::CharDevice:
        return 'c';
    case TreeEntryType::BlockDevice:
        return 'b';
    case TreeEntryType::Socket:
        return 's';
    default:
        return 'p';
    }
}

// True when the attribute is exactly what a build writes back for its mask.
bool KeepCapabilities(const std::string& value, FsConfigEntry& config) {
    const std::optional<std::uint64_t> mask = CapabilityMaskFromXattr(value);
    // The mask is kept only when encoding it again gives the same bytes. Any other value falls
    // back to the xattrs record, so it is kept exactly.
    if (!mask || CapabilityXattrFromMask(*mask) != value) {
        return false;
    }
    config.capabilities = *mask;
    return true;
}

std::string WithoutTrailingSeparators(std::string path) {
    // The size check keeps a lone separator: "/" stays "/", and "out//" becomes "out".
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
        // Windows folders ignore letter case, so on Windows both paths are compared in ASCII lower
        // case.
        return HostNamePolicy() == NamePolicy::Windows ? AsciiLowerCase(bare) : bare;
    };
    const std::string records = comparable(configDir);
    const std::string unpacked = comparable(folder);
    // The separator check keeps a sibling apart: with folder "out", both "out/config" and "out"
    // itself are refused, but "out2/config" is not.
    if (records.rfind(unpacked, 0) == 0 &&
        (records.size() == unpacked.size() || records[unpacked.size()] == '/')) {
        throw Failure("记录文件夹 " + configDir + " 在解包的文件夹 " + folder +
                      " 之中，解包会把它替换掉；请用 --config 另选记录文件夹");
    }
}

// Files each worker may have waiting.
constexpr std::size_t kQueuedFilesPerWorker = 64;

// Bytes gathered into one write: a file's data comes in small pieces.
constexpr std::size_t kWriteGathered = 256 << 10;

// Writes pieces that follow one another as one write.
class GatheredWriter {
  public:
    explicit GatheredWriter(File& out) : out_(out) {}

    void Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        // A piece that does not continue the pending run, or would grow it past the limit, flushes
        // the run first. With 100 bytes pending from offset 0, a piece at 100 is appended, and a
        // piece at 4096 starts a new run.
        if (offset != start_ + pending_.size() || pending_.size() + bytes.size() > kWriteGathered) {
            Flush();
            start_ = offset;
        }
        // Pending is always empty here, because a piece this large overflows any non-empty run.
        // Writing it directly therefore keeps the bytes in order, and start_ moves past it so a
        // following contiguous piece continues the run.
        if (bytes.size() >= kWriteGathered) {
            out_.WriteAt(offset, bytes);
            start_ = offset + bytes.size();
            return;
        }
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    }
    void Flush() {
        if (!pending_.empty()) {
            out_.WriteAt(start_, pending_);
            start_ += pending_.size();
            pending_.clear();
        }
    }

  private:
    File& out_;
    std::uint64_t start_ = 0; // of the pending bytes
    std::vector<std::uint8_t> pending_;
};

// Writes a regular file of `size` bytes (the staging folder is new: nothing
// is there yet) with `data`, telling `written` of each piece, and sets its
// time.
void WriteRegularFile(const std::string& hostPath, std::uint64_t size, FileTime modified,
                      const TreeDataSource& data,
                      const std::function<void(std::uint64_t)>& written) {
    File out = File::CreateNew(hostPath);
    out.MarkSparse();
    GatheredWriter gathered(out);
    // end is the highest byte the source wrote. A file whose tail is never written (size 8192,
    // last piece ending at 4096), or that gets no pieces at all, is extended by SetSize.
    std::uint64_t end = 0;
    data([&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        CountWrittenBytes(bytes.size());
        gathered.Write(offset, bytes);
        end = std::max(end, offset + bytes.size());
        written(bytes.size());
    });
    gathered.Flush();
    if (end != size) {
        out.SetSize(size);
    }
    out.Close();
    // The time is set after closing, once no further write can change it.
    SetModificationTime(hostPath, modified);
}

} // namespace

TreeWriter::TreeWriter(const std::string& staging, const std::string& rootRecordPath,
                       PartitionRecords& records, Progress& progress, TreeExtractSummary& summary,
                       unsigned workers)
    : staging_(staging), rootRecordPath_(rootRecordPath), records_(records), progress_(progress),
      summary_(summary), policy_(HostNamePolicy()) {
    // With zero workers, VisitOnWorker writes each file on the calling thread.
    if (workers > 0) {
        workers_ = std::make_unique<OrderedWorkers>(workers, kQueuedFilesPerWorker * workers);
    }
}

TreeWriter::~TreeWriter() = default;

void TreeWriter::EnterDirectory(const TreeEntry& directory, const std::vector<std::string>& names) {
    progress_.Advance(0);
    Level level;
    // The first directory entered is the partition's root. It maps onto the staging folder itself,
    // which already exists, and it has no name in a parent to note.
    if (levels_.empty()) {
        level.recordPath = rootRecordPath_;
        level.hostPath = staging_;
    } else {
        level = ChildLevel(directory);
        CreateDirectories(level.hostPath);
        NoteStoredName(directory, level);
    }
    // A directory always keeps its other attributes, since it is treated as its own first name.
    KeepMetadata(directory, level.recordPath, true);
    // The stored names of all children are computed at once, so names must list this directory's
    // entries in the order their position fields index.
    level.storedNames = StoredNamesFor(names, policy_);
    levels_.push_back(std::move(level));
}

// Writing into a folder changes its time: they are set last.
void TreeWriter::LeaveDirectory(const TreeEntry& directory) {
    // The host path is moved out because the level is popped right after.
    folderTimes_.emplace_back(std::move(levels_.back().hostPath), directory.modified);
    levels_.pop_back();
    ++summary_.folders;
}

void TreeWriter::Visit(const TreeEntry& entry, const TreeDataSource& data) {
    VisitWith(entry, [&](const std::string& hostPath) {
        WriteRegularFile(hostPath, entry.size, entry.modified, data,
                         [this](std::uint64_t bytes) { PassWritten(bytes); });
    });
}

void TreeWriter::VisitOnWorker(const TreeEntry& entry, TreeWorkerSource data) {
    if (!workers_) {
        // Without workers, the source is called with worker index 0.
        Visit(entry, [&](const TreeDataSink& sink) { data(0, sink); });
        return;
    }
    VisitWith(entry, [&](const std::string& hostPath) {
        // Host path, size, time and source are captured by value, because the level and the
        // caller's entry are gone by the time the worker runs. Bytes counted on a worker reach
        // PassWritten through the second callback.
        workers_->Submit(
            [this, hostPath, size = entry.size, modified = entry.modified,
             data = std::move(data)](unsigned worker) {
                WriteRegularFile(
                    hostPath, size, modified, [&](const TreeDataSink& sink) { data(worker, sink); },
                    [&](std::uint64_t bytes) { workers_->Count(worker, bytes); });
            },
            [this](std::uint64_t bytes) { PassWritten(bytes); });
    });
}

void TreeWriter::PassWritten(std::uint64_t bytes) {
    summary_.bytes += bytes;
    progress_.Advance(bytes);
}

void TreeWriter::Finish() {
    if (workers_) {
        // Workers are drained before folder times are set, because a file still being written
        // would change its folder's time afterwards.
        workers_->Finish([this](std::uint64_t bytes) { PassWritten(bytes); });
    }
    for (const auto& [hostPath, time] : folderTimes_) {
        SetModificationTime(hostPath, time);
    }
}

void TreeWriter::Abandon(std::exception_ptr failure) {
    if (workers_) {
        workers_->Abandon(failure);
    }
    // Abandon always rethrows, so after a failure ExtractTree writes no records and commits
    // nothing.
    std::rethrow_exception(failure);
}

// Every name of one file (one id) after the first is a hard link to it,
// whatever link count the image gives.
void TreeWriter::VisitWith(const TreeEntry& entry,
                           const std::function<void(const std::string& hostPath)>& writeFile) {
    progress_.Advance(0);
    const Level level = ChildLevel(entry);
    // The first name seen for an id keeps its record path. Every later name becomes a hardLinks
    // entry that points at it, gets no host file, and keeps only its owner, mode, capabilities and
    // label.
    const auto [first, isFirst] = firstNames_.emplace(entry.id, level.recordPath);
    KeepMetadata(entry, level.recordPath, isFirst);
    if (!isFirst) {
        records_.hardLinks.push_back({level.recordPath, first->second});
        ++summary_.hardLinks;
        return;
    }
    switch (entry.type) {
    case TreeEntryType::Regular:
        NoteStoredName(entry, level);
        writeFile(level.hostPath);
        ++summary_.files;
        break;
    case TreeEntryType::Symlink:
        WriteSymlink(entry, level);
        break;
    default:
        // Special files get no host file; their type, device numbers and time go to the
        // special_files record.
        records_.specialFiles.push_back({level.recordPath, SpecialTypeOf(entry.type), entry.major,
                                         entry.minor, entry.modified});
        ++summary_.specialFiles;
        break;
    }
}

// The place of a child of the current directory.
TreeWriter::Level TreeWriter::ChildLevel(const TreeEntry& entry) const {
    const Level& parent = levels_.back();
    // at() throws when the position lies past the names given to EnterDirectory.
    const std::string& stored = parent.storedNames.at(entry.position);
    // Each stored name is checked against the host policy before it is joined onto the host path;
    // a name that fails the check ends the extraction.
    if (!IsStorableName(stored, policy_)) {
        throw Failure("内部错误：无法安全保存的文件名 \"" + EscapeText(stored) + "\"");
    }
    Level level;
    // The record path carries the real name, while the host and stored paths carry the stored one.
    // Stored paths use '/' whatever the host.
    level.recordPath = RecordChildPath(parent.recordPath, entry.name);
    level.storedPath = parent.storedPath.empty() ? stored : parent.storedPath + "/" + stored;
    level.hostPath = JoinPath(parent.hostPath, stored);
    return level;
}

void TreeWriter::NoteStoredName(const TreeEntry& entry, const Level& level) {
    // A names entry is written only where the stored name differs: under Windows, "a:b" stored as
    // "a_b" gets one.
    if (levels_.back().storedNames.at(entry.position) != entry.name) {
        records_.storedNames.push_back({level.recordPath, level.storedPath});
    }
}

// The owner, mode, capabilities and label of every name; the other
// attributes with the file's first name only.
void TreeWriter::KeepMetadata(const TreeEntry& entry, const std::string& recordPath,
                              bool withXattrs) {
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
    FsConfigEntry config{recordPath, entry.uid, entry.gid, entry.mode & 07777, 0};
    for (const auto& [name, value] : entry.xattrs) {
        bool kept = false;
        if (name == kCapabilityXattr) {
            kept = KeepCapabilities(value, config);
        } else if (name == kLabelXattr) {
            kept = KeepLabel(value, recordPath);
        }
        // Capabilities and labels are recorded for every name. A capability or label that cannot
        // be kept that way, like any other attribute, is recorded for the first name only.
        if (!kept && withXattrs) {
            records_.xattrs.push_back({recordPath, name, value});
        }
    }
    records_.fsConfig.push_back(std::move(config));
}

bool TreeWriter::KeepLabel(std::string_view value, const std::string& recordPath) {
    // An attribute value may end in one NUL. It is dropped before the check, so the label record
    // holds the bare context.
    if (!value.empty() && value.back() == '\0') {
        value.remove_suffix(1);
    }
    if (!IsPlainLabel(value)) {
        return false;
    }
    records_.labels.push_back({recordPath, std::string(value)});
    return true;
}

void TreeWriter::WriteSymlink(const TreeEntry& entry, const Level& level) {
    ++summary_.symlinks;
    // Outside POSIX no link is created: the target and time go to the symlinks record, and no
    // stored name is noted because nothing is on disk.
    if (policy_ != NamePolicy::Posix) {
        records_.symlinks.push_back({level.recordPath, entry.symlinkTarget, entry.modified});
        return;
    }
    NoteStoredName(entry, level);
    CreateSymlink(entry.symlinkTarget, level.hostPath);
    SetModificationTime(level.hostPath, entry.modified);
}

ExtractTarget ResolveExtractTarget(const std::string& imagePath, const std::string& folderPath,
                                   const PartitionExtractOptions& options) {
    ExtractTarget target;
    // Trailing separators are removed first so that ParentPath gives the real parent:
    // "out/system/" leads to the config folder "out/config".
    target.folder = WithoutTrailingSeparators(folderPath);
    target.name = options.name.empty() ? ImageStemOf(imagePath) : options.name;
    target.configDir = options.configDir.empty() ? JoinPath(ParentPath(target.folder), "config")
                                                 : options.configDir;
    // The partition name begins every record file name, so it must be usable as one.
    if (!IsUsableDerivedName(target.name, HostNamePolicy())) {
        throw Failure("分区名“" + EscapeRecordField(target.name) +
                      "”不可用（为空、以 . 开头或含有本系统不允许的字符），请用 --name 指定：" +
                      imagePath);
    }
    RequireInputOutside(imagePath, target.folder);
    CheckRecordsOutside(target.folder, target.configDir);
    return target;
}

TreeExtractSummary ExtractTree(const std::string& imagePath, const ExtractTarget& target,
                               const PartitionExtractOptions& options,
                               const TreeExtraction& extraction,
                               const std::function<void(TreeWriter&)>& walk, Console& console) {
    const auto start = std::chrono::steady_clock::now();
    TreeExtractSummary summary;
    summary.mountPoint = extraction.mountPoint;
    summary.systemAsRoot = extraction.systemAsRoot;
    PartitionRecords records;
    records.parameters = extraction.parameters;
    records.parameters.emplace_back("mount_point", extraction.mountPoint);
    records.parameters.emplace_back("system_as_root", extraction.systemAsRoot ? "yes" : "no");
    records.parameters.emplace_back(
        "source", options.source.empty() ? std::string(BaseName(imagePath)) : options.source);
    records.parameters.emplace_back("size", std::to_string(extraction.imageSize));

    // Space for the data bytes is checked before anything is staged.
    RequireSpace(target.folder, extraction.dataBytes);
    const SpaceWatch watch(target.folder);
    StagedFolder staged(target.folder);
    {
        Progress progress(console, "解包 " + std::string(BaseName(imagePath)),
                          extraction.dataBytes);
        const std::string rootRecordPath = RecordRootPath(extraction.mountPoint);
        TreeWriter writer(staged.Path(), rootRecordPath, records, progress, summary,
                          extraction.workers);
        try {
            walk(writer);
            writer.Finish();
        } catch (...) {
            writer.Abandon(std::current_exception());
        }
    }
    // Records are written before Commit replaces the folder, which is why CheckRecordsOutside
    // refuses a config folder inside it.
    WritePartitionRecords(target.configDir, target.name, records);
    staged.Commit(console);

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    console.Say("已解包 " + std::string(BaseName(imagePath)) + " 到 " + target.folder + "：" +
                std::to_string(summary.files) + " 个文件，" + std::to_string(summary.folders) +
                " 个文件夹，" + std::to_string(summary.symlinks + summary.hardLinks) + " 个链接，" +
                std::to_string(summary.specialFiles) + " 个特殊文件，" + FormatSize(summary.bytes) +
                "，用时 " + FormatDuration(seconds) + "；记录在 " + target.configDir);
    return summary;
}

std::string PartitionMountPoint(std::string_view name, bool systemAsRoot) {
    if (systemAsRoot) {
        return "/";
    }
    // A slot suffix is dropped only when something remains: "system_a" gives "/system", but "_a"
    // gives "/_a".
    if (name.size() > 2 && (name.ends_with("_a") || name.ends_with("_b"))) {
        name.remove_suffix(2);
    }
    return "/" + std::string(name);
}

} // namespace tandrel::kit
