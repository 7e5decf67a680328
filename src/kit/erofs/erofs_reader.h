// Walking an EROFS image: every entry from the root with its metadata
// (owner, whole mode, time, device numbers, link target, shared and inline
// extended attributes with long name prefixes), and each file's data.
//
// The walk goes through directories in name order (bytes), a directory before
// its children. Damage ends it with a Failure: a name that is empty, ".",
// "..", or holds '/' or NUL, a name twice in one directory, a directory
// reached twice (a loop), directories whose data share image bytes, entries
// or indexes outside the image. The work is bounded by what the image holds:
// each directory's data is read once, each inode's extended attributes once
// however many names reach it, and the stop flag is read as the walk goes.
#pragma once

#include "erofs/erofs_data.h"
#include "erofs/erofs_image.h"
#include "records/tree_extract.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::kit {

struct ErofsEntry : TreeEntry {
    ErofsInode inode;
};

class ErofsVisitor {
  public:
    virtual ~ErofsVisitor() = default;
    // A directory, before its children; `names` are the children's names in
    // the order they will come (ErofsEntry::position indexes this list).
    virtual void EnterDirectory(const ErofsEntry& directory,
                                const std::vector<std::string>& names) = 0;
    // Everything that is not a directory.
    virtual void Visit(const ErofsEntry& entry) = 0;
    // A directory, after all of its children.
    virtual void LeaveDirectory(const ErofsEntry& directory) = 0;
};

class ErofsReader {
  public:
    // Deeper trees are refused: no Android partition comes near.
    static constexpr std::uint32_t kMaxDepth = 1024;
    // Larger directories and link targets are refused as damage.
    static constexpr std::uint64_t kMaxDirectorySize = 16 << 20;
    static constexpr std::uint64_t kMaxSymlinkSize = 4095;
    // Bounds on what one walk holds in memory: the names of the directories
    // open on the way down, and the extended attributes of every name (the
    // records keep them), each entry counted with kXattrEntryCost besides its
    // name and value, so that empty ones count too.
    static constexpr std::uint64_t kMaxHeldNameBytes = 64 << 20;
    static constexpr std::uint64_t kMaxXattrBytes = 64 << 20;
    static constexpr std::uint64_t kXattrEntryCost = 64;

    // Reads what the whole tree needs: the packed inode (fragments) and the
    // long xattr name prefixes.
    explicit ErofsReader(ErofsImage& image);

    std::uint64_t RootNid() const { return image_.Super().rootNid; }

    void Walk(ErofsVisitor& visitor);

    // The entry of inode `nid` under `name`, everything but its position.
    ErofsEntry ReadEntry(std::uint64_t nid, std::string name);
    // A regular file's data in file order, holes left out.
    void ReadData(const ErofsEntry& entry, const ErofsDataSink& sink);
    // The inode of `name` in `directory`, if there is one.
    std::optional<std::uint64_t> Lookup(const ErofsInode& directory, std::string_view name);

  private:
    using Xattrs = std::vector<std::pair<std::string, std::string>>;
    struct Child {
        std::string name;
        std::uint64_t nid;
    };
    struct InodeXattrs {
        Xattrs xattrs;
        std::uint64_t cost = 0; // toward kMaxXattrBytes
    };

    void WalkDirectory(const ErofsEntry& directory, std::uint32_t depth, ErofsVisitor& visitor);
    // Refuses a directory whose data lies where another directory's does.
    void ClaimDirectoryData(const ErofsInode& directory);
    std::vector<Child> ListChildren(const ErofsInode& directory);
    void ForEachDirent(const ErofsInode& directory,
                       const std::function<void(std::string_view, std::uint64_t)>& use);
    // The inode's extended attributes, read once per reader, their cost
    // counted for every name that reaches them.
    const Xattrs& XattrsOf(const ErofsInode& inode);
    InodeXattrs ReadInodeXattrs(const ErofsInode& inode);
    // One xattr entry at `position`, none of it past `limit`, appended to
    // `out`; returns its size with padding.
    std::uint64_t ReadXattr(std::uint64_t position, std::uint64_t limit, InodeXattrs& out);
    void HoldXattrs(std::uint64_t cost);
    std::string PrefixOf(std::uint8_t index) const;
    void ReadLongPrefixes();

    ErofsImage& image_;
    std::unique_ptr<ErofsFileData> packed_;
    std::vector<std::string> longPrefixes_;
    std::set<std::uint64_t> visitedDirectories_;
    // The bytes directories' data take, [start, end) by start: in the image,
    // and in the packed inode.
    std::map<std::uint64_t, std::uint64_t> directoryBytes_;
    std::map<std::uint64_t, std::uint64_t> directoryFragments_;
    std::map<std::uint64_t, InodeXattrs> xattrsByNid_;
    std::uint64_t heldNameBytes_ = 0;
    std::uint64_t xattrBytes_ = 0;
};

} // namespace tandrel::kit
