// Walking an ext4 image: every entry from the root with its metadata, and the
// file data as runs of blocks read straight from the image.
//
// The walk goes through directories in name order (bytes), a directory before
// its children. Entries a hostile image may hold are skipped with a warning:
// names that are empty, ".", "..", or contain '/' or NUL, a second entry of
// the same name, a directory reached twice, inodes that cannot be read.
#pragma once

#include "ext4/ext4_image.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandrel::kit {

enum class Ext4EntryType { Regular, Directory, Symlink, CharDevice, BlockDevice, Fifo, Socket };

struct Ext4Time {
    std::int64_t seconds = 0; // since 1970, UTC
    std::uint32_t nanoseconds = 0;
    bool operator==(const Ext4Time&) const = default;
};

struct Ext4Entry {
    std::string path;         // names from the root joined with '/'; empty for the root
    std::string name;         // the last component; empty for the root
    std::uint32_t depth = 0;  // 0 for the root
    std::size_t position = 0; // index in the parent's list of children names
    std::uint32_t inode = 0;
    Ext4EntryType type = Ext4EntryType::Regular;
    std::uint32_t mode = 0; // the whole i_mode, type bits included
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint64_t size = 0;
    std::uint32_t flags = 0; // i_flags
    Ext4Time accessed;
    Ext4Time modified;
    Ext4Time changed;
    std::optional<Ext4Time> created; // when the inode holds it
    std::uint32_t major = 0;         // devices only
    std::uint32_t minor = 0;
    std::string symlinkTarget;
    std::vector<std::pair<std::string, std::string>> xattrs; // full name, value
};

// A run of file data: `length` bytes at file offset `offset` stored from image
// byte `position`.
struct Ext4Run {
    std::uint64_t offset = 0;
    std::uint64_t position = 0;
    std::uint64_t length = 0;
};

class Ext4Visitor {
  public:
    virtual ~Ext4Visitor() = default;
    // A directory, before its children; `names` are the children's names in
    // the order they will come (Ext4Entry::position indexes this list).
    virtual void EnterDirectory(const Ext4Entry& directory,
                                const std::vector<std::string>& names) = 0;
    // Everything that is not a directory.
    virtual void Visit(const Ext4Entry& entry) = 0;
    // A directory, after all of its children.
    virtual void LeaveDirectory(const Ext4Entry& directory) = 0;
    // An entry the walk skips, with what is wrong with it.
    virtual void Warn(const std::string& message) = 0;
};

class Ext4Reader {
  public:
    // Deeper trees are refused: no Android partition comes near.
    static constexpr std::uint32_t kMaxDepth = 1024;

    explicit Ext4Reader(Ext4Image& image);

    // Walks the whole tree; throws a Failure on damage that leaves no sensible
    // way on (a root that is no directory, a directory that cannot be read).
    void Walk(Ext4Visitor& visitor);

    // The entry of `inode` with the given name and path, everything but the
    // walk's position filled in. Throws a Failure when the inode is damaged.
    Ext4Entry ReadEntry(std::uint32_t inode, std::string path, std::string name);

    // The data runs of a regular file in file order, coalesced, clipped to
    // its size; unwritten extents and holes are left out. Nothing for inline
    // data. Throws a Failure for blocks outside the file system.
    void ForEachRun(const Ext4Entry& entry, const std::function<void(const Ext4Run&)>& use);

    // The file's data as pieces in file order (holes left out), read with
    // large reads; `use` gets the file offset and the bytes.
    void ReadData(const Ext4Entry& entry,
                  const std::function<void(std::uint64_t, std::span<const std::uint8_t>)>& use);

    // The inode number of `name` in directory `directory`, if there is one.
    std::optional<std::uint32_t> Lookup(std::uint32_t directory, std::string_view name);

  private:
    struct Child {
        std::string name;
        std::uint32_t inode;
    };
    std::vector<Child> ListChildren(const Ext4Entry& directory, std::uint32_t parentInode,
                                    Ext4Visitor& visitor);
    std::string TargetOf(std::uint32_t inode, const Ext4Entry& entry, ext2_inode_large& raw);
    void ReadXattrs(std::uint32_t inode, Ext4Entry& entry);

    Ext4Image& image_;
    ext2_filsys fs_;
    std::vector<std::uint8_t> buffer_; // file data on its way, reused from file to file
};

// "Ext4 path" for messages: the path made printable, "/" for the root.
std::string DisplayPath(std::string_view path);

} // namespace tandrel::kit
