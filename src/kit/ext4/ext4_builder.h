// A new ext4 file system in a raw image file, made and filled entry by entry
// with libext2fs over our own I/O (io_manager.h).
#pragma once

#include "core/failure.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tandrel::kit {

// The file system ran out of blocks or inodes (or the size cannot hold one at
// all): the caller may try again with a larger size.
class Ext4NoSpace : public Failure {
  public:
    using Failure::Failure;
};

struct Ext4BuildParameters {
    std::uint64_t sizeBytes = 0; // the image file's length; the file system fills it
    std::uint32_t blockSize = 4096;
    std::uint32_t inodeSize = 256;
    std::uint32_t inodeCount = 0;     // 0: one inode per 16 KiB; else what sizeBytes can hold
    std::uint32_t blocksPerGroup = 0; // 0: 8 × block size
    std::uint32_t flexBgSize = 16;    // groups per flex group, when flex_bg is on
    std::uint64_t reservedBlocks = 0;
    // e2p's feature names separated by spaces or commas, applied in order to an
    // empty set ("^name" clears one). has_journal here asks for a journal too;
    // needs_recovery is dropped; journal_dev, mmp, casefold, quota and bigalloc
    // are refused, and orphan_file needs a journal.
    std::string features;
    bool journal = false; // a journal inode of the usual size for the file system
    std::string uuid;     // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"; empty: random
    std::string volumeName;
    std::string lastMounted;
    std::string hashSeed;                 // like uuid
    std::string defaultHash = "half_md4"; // e2p's hash names
    std::uint64_t created = 0;            // seconds since 1970; 0: now
    std::uint64_t lastWrite = 0;          // likewise
};

// What an Android partition with no recorded parameters gets: 4 KiB blocks,
// 256-byte inodes, no journal, no metadata checksums, a random UUID and hash
// seed, now as its times.
Ext4BuildParameters AndroidDefaultParameters(std::uint64_t sizeBytes);

// What a tree needs, for EstimateMinimumSize.
struct Ext4Totals {
    std::uint64_t inodes = 0;      // entries of every kind, hard links not counted
    std::uint64_t directories = 0; // the root included
    std::uint64_t dataBlocks = 0;  // file and long symlink data, in blocks of the build's size
    std::uint64_t directoryEntryBytes = 0; // sum of (8 + name length) over all names
    std::uint64_t xattrBytes = 0;          // sum of (name length + value length)
};

// A size in bytes (a whole number of blocks) that surely holds `totals` with
// `params` (its sizeBytes only checked against its inode count): data,
// directories, extent blocks, extended attribute blocks, the file system's
// own tables, journal, reserved blocks and a small margin.
std::uint64_t EstimateMinimumSize(const Ext4BuildParameters& params, const Ext4Totals& totals);

struct Ext4Timestamp {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

// Times keep their nanoseconds and years past 2038 only in inodes over 128
// bytes; crtime exists only there.
struct Ext4Metadata {
    // Permissions (07777); the file type (S_IFMT bits) counts for AddSpecial
    // only, the other calls make the type they are named after.
    std::uint32_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    Ext4Timestamp atime;
    Ext4Timestamp mtime;
    Ext4Timestamp ctime;
    Ext4Timestamp crtime;
    // (full name, value bytes): "security.selinux", "user.comment", ...
    std::vector<std::pair<std::string, std::string>> xattrs;
};

using Ext4InodeNumber = std::uint32_t;

// Entries are added parent first. A name is any bytes but '/' and NUL, at most
// 255 of them; a name already in its directory is refused. Every failure is a
// Failure naming the image (Ext4NoSpace when space ran out); the builder is of
// no further use after one, and the caller removes the file.
class Ext4Builder {
  public:
    // Creates `imagePath` (emptied when it exists) of params.sizeBytes and a
    // file system in it with its root and lost+found. `expectedEntries`, when
    // known, grows the inode count to hold them.
    static Ext4Builder Create(const std::string& imagePath, const Ext4BuildParameters& params,
                              std::uint64_t expectedEntries = 0);

    Ext4Builder(Ext4Builder&& other) noexcept;
    Ext4Builder& operator=(Ext4Builder&& other) noexcept;
    Ext4Builder(const Ext4Builder&) = delete;
    Ext4Builder& operator=(const Ext4Builder&) = delete;
    // Without Finish() the file is left incomplete (not a valid file system).
    ~Ext4Builder();

    static constexpr Ext4InodeNumber Root() { return 2; }
    // Sets the owner, permissions, times and xattrs of an existing directory
    // (the root, say); its type stays.
    void SetDirectoryMetadata(Ext4InodeNumber directory, const Ext4Metadata& meta);

    // "lost+found" in the root exists from the start: adding it gives that
    // directory, with `meta` applied.
    Ext4InodeNumber AddDirectory(Ext4InodeNumber parent, const std::string& name,
                                 const Ext4Metadata& meta);
    // A regular file with the contents of host file `sourcePath`; its holes
    // stay holes.
    Ext4InodeNumber AddFile(Ext4InodeNumber parent, const std::string& name,
                            const Ext4Metadata& meta, const std::string& sourcePath);
    Ext4InodeNumber AddSymlink(Ext4InodeNumber parent, const std::string& name,
                               const Ext4Metadata& meta, const std::string& target);
    // A character or block device, FIFO or socket, as meta.mode's type says.
    Ext4InodeNumber AddSpecial(Ext4InodeNumber parent, const std::string& name,
                               const Ext4Metadata& meta, std::uint32_t major, std::uint32_t minor);
    // Another name for a non-directory inode added before.
    void AddHardLink(Ext4InodeNumber parent, const std::string& name, Ext4InodeNumber existing);

    // Writes the bitmaps, group descriptors and superblock and closes the file.
    void Finish();

  private:
    struct State;
    explicit Ext4Builder(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

} // namespace tandrel::kit
