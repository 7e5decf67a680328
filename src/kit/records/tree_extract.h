// Unpacking a partition's tree into a folder plus its records, whatever file
// system it came from: the format's reader walks its tree through a
// TreeWriter, which writes the files into a staging folder and what the
// folder cannot hold (owners, modes, capabilities, labels, attributes, links,
// special files, names this system cannot store) into the records. The
// folder takes its place only when complete, the records beside it.
#pragma once

#include "console/console.h"
#include "io/file.h"
#include "records/partition_records.h"
#include "records/safe_names.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tandrel::kit {

class OrderedWorkers;
class Progress;

struct PartitionExtractOptions {
    std::string configDir; // empty: "config" beside the folder
    std::string name;      // empty: the image's file name without its extension
    std::string source;    // what the records say it came from; empty: the image's file name
};

struct TreeExtractSummary {
    std::uint64_t files = 0;
    std::uint64_t folders = 0; // the root included
    std::uint64_t symlinks = 0;
    std::uint64_t hardLinks = 0;
    std::uint64_t specialFiles = 0;
    std::uint64_t bytes = 0; // file data written
    std::string mountPoint;
    bool systemAsRoot = false;
};

enum class TreeEntryType { Regular, Directory, Symlink, CharDevice, BlockDevice, Fifo, Socket };

// One entry of a tree as its reader met it.
struct TreeEntry {
    std::string name;         // empty for the root
    std::size_t position = 0; // index in the parent's list of children names
    std::uint64_t id = 0;     // the inode: names with one id are one file
    TreeEntryType type = TreeEntryType::Regular;
    std::uint32_t mode = 0; // the whole mode, type bits included
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint64_t size = 0;
    FileTime modified;
    std::uint32_t major = 0; // devices only
    std::uint32_t minor = 0;
    std::string symlinkTarget;
    std::vector<std::pair<std::string, std::string>> xattrs; // full name, value
};

// Receives a regular file's data as pieces in file order (holes left out):
// the file offset and the bytes.
using TreeDataSink = std::function<void(std::uint64_t, std::span<const std::uint8_t>)>;
// Passes a regular file's data to a sink.
using TreeDataSource = std::function<void(const TreeDataSink&)>;
// Passes a regular file's data to a sink on worker thread `worker` (below
// the writer's count of workers; 0 when the walk's thread writes), through a
// reader of that worker's own.
using TreeWorkerSource = std::function<void(unsigned worker, const TreeDataSink&)>;

// Writes what a walk meets into the staging folder and the records. The
// records are written by the walk, in its order; regular files handed over
// with VisitOnWorker are written by `workers` threads meanwhile, and the
// folders' times are set once they are done (Finish).
class TreeWriter {
  public:
    TreeWriter(const std::string& staging, const std::string& rootRecordPath,
               PartitionRecords& records, Progress& progress, TreeExtractSummary& summary,
               unsigned workers = 0);
    TreeWriter(const TreeWriter&) = delete;
    TreeWriter& operator=(const TreeWriter&) = delete;
    // Ends the workers, whatever they were doing.
    ~TreeWriter();

    // A directory, before its children; `names` are the children's names in
    // the order they will come (TreeEntry::position indexes this list).
    void EnterDirectory(const TreeEntry& directory, const std::vector<std::string>& names);
    // A directory, after all of its children.
    void LeaveDirectory(const TreeEntry& directory);
    // Everything that is not a directory; `data` is used for regular files,
    // at once.
    void Visit(const TreeEntry& entry, const TreeDataSource& data);
    // As Visit, a regular file's data written by a worker (at once without
    // workers); throws the failure of an earlier file once one failed.
    void VisitOnWorker(const TreeEntry& entry, TreeWorkerSource data);
    // After the walk: waits for the files the workers write, then sets the
    // folders' times; throws the failure of the first file that failed.
    void Finish();
    // After the walk failed with `failure`: waits for the files handed over
    // before it and throws the failure of the first of them that failed,
    // else `failure`.
    [[noreturn]] void Abandon(std::exception_ptr failure);

  private:
    // Where one directory of the image went: its record path, its path under
    // the folder (stored names joined with '/') and on this system, and the
    // names its children are stored under.
    struct Level {
        std::string recordPath;
        std::string storedPath;
        std::string hostPath;
        std::vector<std::string> storedNames;
    };

    Level ChildLevel(const TreeEntry& entry) const;
    void NoteStoredName(const TreeEntry& entry, const Level& level);
    void KeepMetadata(const TreeEntry& entry, const std::string& recordPath, bool withXattrs);
    bool KeepLabel(std::string_view value, const std::string& recordPath);
    // Visit's work, a regular file's data written by `writeFile`.
    void VisitWith(const TreeEntry& entry,
                   const std::function<void(const std::string& hostPath)>& writeFile);
    void WriteSymlink(const TreeEntry& entry, const Level& level);
    void PassWritten(std::uint64_t bytes);

    const std::string& staging_;
    const std::string& rootRecordPath_;
    PartitionRecords& records_;
    Progress& progress_;
    TreeExtractSummary& summary_;
    NamePolicy policy_;
    std::vector<Level> levels_;
    std::map<std::uint64_t, std::string> firstNames_;           // id -> first record path
    std::vector<std::pair<std::string, FileTime>> folderTimes_; // set by Finish
    std::unique_ptr<OrderedWorkers> workers_;                   // none: files written at once
};

// The folder, partition name and config folder of an extraction: the
// options, or their defaults from the image's path.
struct ExtractTarget {
    std::string folder;
    std::string name;
    std::string configDir;
};
ExtractTarget ResolveExtractTarget(const std::string& imagePath, const std::string& folderPath,
                                   const PartitionExtractOptions& options);

// What an extraction needs besides the walk: the format's parameter lines,
// where the partition mounts, and the sizes for the records and progress.
struct TreeExtraction {
    std::vector<std::pair<std::string, std::string>> parameters;
    std::string mountPoint; // "/system", or "/" for a system-as-root tree
    bool systemAsRoot = false;
    std::uint64_t imageSize = 0; // the parameters record's `size`
    std::uint64_t dataBytes = 0; // for the progress line
    unsigned workers = 0;        // threads writing the files VisitOnWorker hands over
};

// Walks the tree with `walk` into a staged folder, writes the records
// (the parameters followed by mount_point, system_as_root, source and size),
// puts the folder in place and says what was unpacked.
TreeExtractSummary ExtractTree(const std::string& imagePath, const ExtractTarget& target,
                               const PartitionExtractOptions& options,
                               const TreeExtraction& extraction,
                               const std::function<void(TreeWriter&)>& walk, Console& console);

// The walk ExtractTree runs for a file system: `reader` visiting a
// `FolderWriter` that writes each entry through the tree writer.
template <typename FolderWriter, typename Reader>
std::function<void(TreeWriter&)> WalkInto(Reader& reader) {
    return [&reader](TreeWriter& writer) {
        FolderWriter folderWriter(reader, writer);
        reader.Walk(folderWriter);
    };
}

// The mount point of partition `name` ("system_a" -> "/system": the slot
// suffix dropped), or "/" for a system-as-root tree.
std::string PartitionMountPoint(std::string_view name, bool systemAsRoot);

} // namespace tandrel::kit
