// Building a file system image from a partition's folder and its records,
// whatever the file system: the entries the image will hold (the folder's
// files, folders and links, and the links, special files and hard links only
// the records know), parents before children, and each one's owner, mode,
// time and attributes (records first, then a supplied file_contexts, then
// defaults the console lists).
#pragma once

#include "console/console.h"
#include "io/file.h"
#include "records/partition_records.h"
#include "selinux/file_contexts.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tandrel::kit {

enum class PlannedKind { Directory, File, Symlink, Special, HardLink };

// An entry's inode as the image will hold it.
struct PlannedMetadata {
    std::uint32_t mode = 0; // the whole mode, type bits included
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    FileTime mtime;
    // (full name, value bytes): "security.selinux", "security.capability", ...
    std::vector<std::pair<std::string, std::string>> xattrs;
};

// One entry of the image to be, parents before children.
struct PlannedEntry {
    PlannedKind kind = PlannedKind::File;
    std::string recordPath;
    std::string name;       // its name in the image
    std::size_t parent = 0; // index of its folder in the plan
    std::string hostPath;   // where it is on disk; empty for an entry of the records only
    std::string target;     // a symlink's target
    std::size_t linked = 0; // a hard link's first name, by index in the plan
    char specialType = 'p';
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint64_t size = 0;
    FileTime mtime;
    PlannedMetadata meta;
};

// What a build is made from and where it goes, whatever the file system.
struct TreeBuildRequest {
    std::string folder;    // the partition's files
    std::string output;    // the image to write
    std::string configDir; // where its records are
    std::string name;      // the partition's name (NAME of NAME_fs_config)
    bool sparse = false;   // sparse output (also when the original was sparse)
    // A file_contexts for files the records do not label; empty for none.
    std::string fileContexts;
};

// Where a folder's entries come from and what they become.
struct TreeSources {
    bool recorded = false; // the records of NAME are there
    std::string mountPoint;
    PartitionRecords records;
    std::unordered_map<std::string, const FsConfigEntry*> fsConfig;
    std::unordered_map<std::string, std::string> realPathOfStored;
    std::unique_ptr<FileContextMatcher> recordedLabels;
    std::unique_ptr<FileContextMatcher> suppliedLabels;
};

// The image's parameters from its record, each checked; errors name the
// record's file.
class ParameterReader {
  public:
    ParameterReader(const PartitionRecords& records, std::string file)
        : records_(records), file_(std::move(file)) {}

    std::string Text(std::string_view key) const;
    // A value with "\xHH" escapes, as bytes.
    std::string EscapedText(std::string_view key) const;
    std::uint64_t Number(std::string_view key) const;
    std::uint32_t Number32(std::string_view key) const;
    // A UTC time ("2024-01-31 12:00:00"), as seconds since 1970.
    std::uint64_t Time(std::string_view key) const;
    // A UUID; "<none>" stands for the all-zero one.
    std::string Uuid(std::string_view key) const;

  private:
    [[noreturn]] void Invalid(std::string_view key) const;

    const PartitionRecords& records_;
    std::string file_;
};

// Checks that the folder and the output's folder exist, and reads the
// records of the request's NAME (when `configDir` has them) and its supplied
// file_contexts; errors name the file. A folder whose own name has records
// is not built without them.
TreeSources StartTreeBuild(const TreeBuildRequest& request);

// The entries of the image to be with their metadata; records-only entries
// and new files without a recorded time take `defaultTime` (seconds).
std::vector<PlannedEntry> PlanTree(const TreeBuildRequest& source, TreeSources& sources,
                                   Console& console, std::uint64_t defaultTime);

// Whether a build writes a sparse image: asked for, or the original was one.
bool BuildsSparse(const TreeBuildRequest& request, const TreeSources& sources);

// Bytes of the regular files of a plan.
std::uint64_t PlannedFileBytes(const std::vector<PlannedEntry>& plan);

// The NAME a build of `folder` into `output` takes when none is given: the
// folder's own name when `configDir` holds its records, else the output's
// base name.
std::string DefaultBuildName(const std::string& folder, const std::string& output,
                             const std::string& configDir);

} // namespace tandrel::kit
