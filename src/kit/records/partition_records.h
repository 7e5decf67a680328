// The records of an unpacked partition in the config folder: what its folder
// cannot hold. Each is a UTF-8 text file named after the partition, one entry
// per line, fields separated by one space (README, "The records"):
//
//   NAME_parameters      key: value         (the image's parameters, editable)
//   NAME_fs_config       PATH UID GID MODE [capabilities=0xHEX]
//   NAME_file_contexts   REGEX LABEL        (a file_contexts file)
//   NAME_symlinks        PATH TARGET [TIME]
//   NAME_hardlinks       PATH FIRST-PATH    (another name of FIRST-PATH's inode)
//   NAME_special_files   PATH c|b|p|s MAJOR MINOR [TIME]
//   NAME_names           PATH STORED-PATH   (a name stored differently on disk)
//   NAME_xattrs          PATH ATTRIBUTE VALUE
//
// PATH is the path Android's fs_config uses: "system/bin/sh" for a partition
// mounted at /system, "/" and "system/bin/sh" for a system-as-root image.
// STORED-PATH is relative to the partition's folder. TIME is the modification
// time of an entry that has no file on disk, "SECONDS.NANOSECONDS" since 1970.
// Fields other than REGEX and LABEL are escaped with EscapeRecordField.
#pragma once

#include "io/file.h"
#include "selinux/file_contexts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandrel::kit {

// `bytes` as one field: printable UTF-8 stays as it is (Chinese names stay
// readable); space, backslash, control bytes, DEL and bytes that are not
// valid UTF-8 become "\xHH".
std::string EscapeRecordField(std::string_view bytes);
// The bytes of an escaped field; nothing for a malformed escape.
std::optional<std::string> UnescapeRecordField(std::string_view field);

struct FsConfigEntry {
    std::string path;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t mode = 0; // permission bits with setuid, setgid and sticky (07777)
    std::uint64_t capabilities = 0;
};

struct LabelEntry {
    std::string path;
    std::string label;
};

struct SymlinkEntry {
    std::string path;
    std::string target;
    std::optional<FileTime> time;
};

struct HardLinkEntry {
    std::string path;
    std::string firstPath;
};

struct SpecialFileEntry {
    std::string path;
    char type = 'p'; // 'c' character device, 'b' block device, 'p' FIFO, 's' socket
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::optional<FileTime> time;
};

struct StoredNameEntry {
    std::string path;
    std::string storedPath;
};

struct XattrEntry {
    std::string path;
    std::string name; // "user.comment", "trusted.overlay.opaque", ...
    std::string value;
};

struct PartitionRecords {
    std::vector<std::pair<std::string, std::string>> parameters;
    std::vector<FsConfigEntry> fsConfig;
    std::vector<LabelEntry> labels; // written; read back as rules (ReadLabelRules)
    std::vector<SymlinkEntry> symlinks;
    std::vector<HardLinkEntry> hardLinks;
    std::vector<SpecialFileEntry> specialFiles;
    std::vector<StoredNameEntry> storedNames;
    std::vector<XattrEntry> xattrs;

    // The value of parameter `key`, if recorded.
    std::optional<std::string> Parameter(std::string_view key) const;
};

// Writes every record of partition `name` into `configDir` (created when
// missing), each file replaced whole; an empty record is written too, so no
// stale one from an earlier unpack survives.
void WritePartitionRecords(const std::string& configDir, const std::string& name,
                           const PartitionRecords& records);

// Reads the records of partition `name`; a record file that does not exist
// reads as empty. Throws a Failure naming the file and line of a malformed
// entry. Labels are not read here (ReadLabelRules).
PartitionRecords ReadPartitionRecords(const std::string& configDir, const std::string& name);

// The rules of NAME_file_contexts (any file_contexts text a user may have
// edited); empty when the file does not exist.
std::vector<FileContextRule> ReadLabelRules(const std::string& configDir, const std::string& name);

// The path of record `suffix` ("fs_config", "parameters", ...) of `name`;
// throws a Failure when `name` cannot begin a file name in `configDir`
// (IsUsableDerivedName: empty, ".", "..", hidden, a separator, ...).
std::string RecordFilePath(const std::string& configDir, const std::string& name,
                           std::string_view suffix);
// True when `configDir` holds the parameters record of `name`.
bool HasPartitionRecords(const std::string& configDir, const std::string& name);

// Record paths: the root of a partition mounted at `mountPoint` ("/system"
// gives "system", "/" gives "/"), a child of a record path, and the absolute
// path file_contexts rules match ("/system/bin/sh", "/").
std::string RecordRootPath(std::string_view mountPoint);
std::string RecordChildPath(std::string_view parent, std::string_view name);
std::string LabelPathOf(std::string_view recordPath);

} // namespace tandrel::kit
