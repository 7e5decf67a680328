/*
 * Walks an EROFS directory tree depth-first, handing each entry with its attributes, symlink
 * target and xattrs to a visitor; it also looks names up in a directory and streams a file's data.
 * The constructor opens the packed inode and reads the long xattr prefixes, both needed before
 * entries' data or xattrs can be read. Walk resets its per-walk state, then WalkDirectory claims
 * each directory's bytes, lists and sorts its children and recurses into subdirectories. Limits on
 * depth, sizes, held name bytes and xattr bytes, plus checks for cycles and shared directory data,
 * turn damaged images into ErofsDamage failures.
 */
#include "erofs/erofs_reader.h"

#include "console/console.h"
#include "core/little_endian.h"
#include "core/utf8.h"

#include <algorithm>

namespace tandrel::kit {
namespace {

// The file-type bits of i_mode, in octal; the case labels below are the standard S_IF values.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::size_t kDirentSize = 12;
constexpr std::size_t kMaxNameLength = 255;
constexpr std::uint8_t kLongPrefixFlag = 0x80;

// Type bits matching no case, zero included, are treated as a regular file.
TreeEntryType TypeOfMode(std::uint32_t mode) {
    switch (mode & kTypeMask) {
    case 0040000:
        return TreeEntryType::Directory;
    case 0120000:
        return TreeEntryType::Symlink;
    case 0020000:
        return TreeEntryType::CharDevice;
    case 0060000:
        return TreeEntryType::BlockDevice;
    case 0010000:
        return TreeEntryType::Fifo;
    case 0140000:
        return TreeEntryType::Socket;
    default:
        return TreeEntryType::Regular;
    }
}

// The short prefixes of xattr names, by their index.
std::optional<std::string_view> ShortPrefix(std::uint8_t index) {
    // Indices 2 and 3 give whole ACL names; the stored suffix is appended to them as to the
    // others. Unknown indices give nullopt, which callers turn into damage.
    switch (index) {
    case 1:
        return "user.";
    case 2:
        return "system.posix_acl_access";
    case 3:
        return "system.posix_acl_default";
    case 4:
        return "trusted.";
    case 5:
        return "lustre.";
    case 6:
        return "security.";
    default:
        return std::nullopt;
    }
}

std::string Quoted(std::string_view name) {
    return "\"" + EscapeText(name) + "\"";
}

// Adds [start, end) to `claimed`, ranges that do not meet; false when it
// meets one of them.
bool ClaimRange(std::map<std::uint64_t, std::uint64_t>& claimed, std::uint64_t start,
                std::uint64_t end) {
    // An empty range claims nothing, so it never conflicts and is not stored.
    if (start == end) {
        return true;
    }
    // next is the first range starting at or after start; it conflicts if it begins before end.
    // E.g. with [10,20) held, [5,12) fails here, [15,25) fails the next test, and [20,30) passes
    // since ends are exclusive.
    const auto next = claimed.lower_bound(start);
    if (next != claimed.end() && next->first < end) {
        return false;
    }
    if (next != claimed.begin() && std::prev(next)->second > start) {
        return false;
    }
    // Held ranges stay disjoint and keyed by start, so checking only these two neighbours is
    // enough.
    claimed.emplace_hint(next, start, end);
    return true;
}

} // namespace

ErofsReader::ErofsReader(ErofsImage& image) : image_(image) {
    const ErofsSuperblock& super = image_.Super();
    // The packed inode is opened first because ReadLongPrefixes may read through it and later file
    // data may refer to fragments in it.
    if (super.Has(kErofsIncompatFragments) && super.packedNid != 0) {
        const ErofsInode packed = image_.ReadInode(super.packedNid);
        if (TypeOfMode(packed.mode) != TreeEntryType::Regular) {
            throw ErofsDamage("打包 inode 不是普通文件");
        }
        // The packed inode's own data is read with no packed inode behind it.
        packed_ = std::make_unique<ErofsFileData>(image_, packed, nullptr);
    }
    ReadLongPrefixes();
}

// Long prefixes: records of a 16-bit length (4-byte aligned) and the bytes
// (a short prefix index, then the rest of the prefix), in the packed inode
// or, with plain_xattr_pfx or no packed inode, in the image itself.
void ErofsReader::ReadLongPrefixes() {
    const ErofsSuperblock& super = image_.Super();
    if (!super.Has(kErofsIncompatXattrPrefixes) || super.xattrPrefixCount == 0) {
        return;
    }
    // Prefixes live in the packed inode only when one exists and plain_xattr_pfx is clear; offsets
    // are then file offsets in it, otherwise image bytes.
    const bool inPacked = packed_ && (super.compat & kErofsCompatPlainXattrPrefixes) == 0;
    const auto read = [&](std::uint64_t offset, std::span<std::uint8_t> buffer) {
        if (inPacked) {
            packed_->ReadAt(offset, buffer);
        } else {
            image_.Read(offset, buffer);
        }
    };
    // xattrPrefixStart counts 4-byte units, and each record is realigned to 4 bytes. E.g. start 10
    // gives byte 40; a 5-byte prefix record ends at 47, so the next begins at 48.
    std::uint64_t offset = std::uint64_t{super.xattrPrefixStart} * 4;
    for (unsigned i = 0; i < super.xattrPrefixCount; ++i) {
        offset = (offset + 3) & ~std::uint64_t{3};
        std::uint8_t head[2];
        read(offset, head);
        const std::uint16_t length = Le16(head);
        // The length includes the index byte, so a nonzero length guarantees bytes[0] exists
        // below.
        if (length == 0) {
            throw ErofsDamage("扩展属性长前缀 " + std::to_string(i) + " 是空的");
        }
        std::string bytes(length, '\0');
        read(offset + 2, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), length));
        offset += 2 + length;
        const auto base = ShortPrefix(static_cast<std::uint8_t>(bytes[0]));
        if (!base) {
            throw ErofsDamage("扩展属性长前缀 " + std::to_string(i) + " 的基本前缀未知");
        }
        // E.g. index 1 with the rest "foo." gives "user.foo.".
        longPrefixes_.push_back(std::string(*base) + bytes.substr(1));
    }
}

void ErofsReader::Walk(ErofsVisitor& visitor) {
    // Per-walk state is reset so a second walk does not mistake the first one's directories and
    // claims for cycles or overlaps; the xattr cache is kept.
    visitedDirectories_.clear();
    directoryBytes_.clear();
    directoryFragments_.clear();
    heldNameBytes_ = 0;
    xattrBytes_ = 0;
    ErofsEntry root = ReadEntry(RootNid(), "");
    if (root.type != TreeEntryType::Directory) {
        throw ErofsDamage("根目录不是目录");
    }
    WalkDirectory(root, 0, visitor);
}

void ErofsReader::WalkDirectory(const ErofsEntry& directory, std::uint32_t depth,
                                ErofsVisitor& visitor) {
    if (depth > kMaxDepth) {
        throw ErofsDamage("目录嵌套超过 " + std::to_string(kMaxDepth) + " 层");
    }
    // A directory nid may appear only once per walk; seeing it again would recurse forever.
    if (!visitedDirectories_.insert(directory.inode.nid).second) {
        throw ErofsDamage("目录 inode " + std::to_string(directory.inode.nid) +
                          " 出现了两次（目录成环）");
    }
    // Claiming before listing stops directories that share blocks from being listed over and over.
    ClaimDirectoryData(directory.inode);
    const std::vector<Child> children = ListChildren(directory.inode);
    std::vector<std::string> names;
    names.reserve(children.size());
    std::vector<std::uint64_t> nids;
    nids.reserve(children.size());
    for (const Child& child : children) {
        nids.push_back(child.nid);
    }
    // A read-ahead hint for the children's inodes, which the loop below reads one after another.
    image_.WillReadInodes(nids);
    std::uint64_t nameBytes = 0;
    for (const Child& child : children) {
        names.push_back(child.name);
        // Estimates memory per child as twice the struct plus its name, covering the children list
        // and the names copy. Only directories on the current path count, since the total drops
        // again on leaving.
        nameBytes += 2 * (sizeof(Child) + child.name.size());
    }
    heldNameBytes_ += nameBytes;
    if (heldNameBytes_ > kMaxHeldNameBytes) {
        throw ErofsDamage("目录中的名称总量超过 " + std::to_string(kMaxHeldNameBytes >> 20) +
                          " MiB，不合理");
    }
    // The visitor sees names in sorted order, the same order the children follow, and position is
    // each child's index in it.
    visitor.EnterDirectory(directory, names);
    for (std::size_t i = 0; i < children.size(); ++i) {
        // Checked between children so a stop request ends a large walk promptly.
        ThrowIfStopRequested();
        ErofsEntry entry = ReadEntry(children[i].nid, children[i].name);
        entry.position = i;
        if (entry.type == TreeEntryType::Directory) {
            WalkDirectory(entry, depth + 1, visitor);
        } else {
            visitor.Visit(entry);
        }
    }
    visitor.LeaveDirectory(directory);
    // Undone only on a normal return; after a failure the walk ends and the next Walk resets the
    // total.
    heldNameBytes_ -= nameBytes;
}

// A directory's bytes belong to it alone: directories that share them would
// list the same names again and again, work the image does not hold.
void ErofsReader::ClaimDirectoryData(const ErofsInode& directory) {
    ErofsFileData data(image_, directory, packed_.get());
    // Direct extents claim their logical length, plain and compressed ones the physical bytes they
    // occupy, and fragments a separate map because their offsets lie in the packed inode, not the
    // image.
    data.ForEachExtent([&](const ErofsExtent& extent) {
        bool claimed = true;
        switch (extent.kind) {
        case ErofsExtent::Kind::Hole:
            break;
        case ErofsExtent::Kind::Direct:
            claimed = ClaimRange(directoryBytes_, extent.physical, extent.physical + extent.length);
            break;
        case ErofsExtent::Kind::Plain:
        case ErofsExtent::Kind::Compressed:
            claimed = ClaimRange(directoryBytes_, extent.physical,
                                 extent.physical + extent.physicalLength);
            break;
        case ErofsExtent::Kind::Fragment:
            claimed =
                ClaimRange(directoryFragments_, extent.physical, extent.physical + extent.length);
            break;
        }
        if (!claimed) {
            throw ErofsDamage("目录 inode " + std::to_string(directory.nid) +
                              " 的数据与其他目录的数据重叠");
        }
    });
}

ErofsEntry ErofsReader::ReadEntry(std::uint64_t nid, std::string name) {
    ErofsEntry entry;
    entry.inode = image_.ReadInode(nid);
    const ErofsInode& inode = entry.inode;
    entry.name = std::move(name);
    entry.id = nid;
    entry.type = TypeOfMode(inode.mode);
    entry.mode = inode.mode;
    entry.uid = inode.uid;
    entry.gid = inode.gid;
    entry.size = inode.size;
    entry.modified = {inode.modifiedSeconds, inode.modifiedNanoseconds};
    switch (entry.type) {
    case TreeEntryType::CharDevice:
    case TreeEntryType::BlockDevice:
        // Major is bits 8-19 and minor bits 0-7 plus 20-31. E.g. info 0x00100801 gives major 8 and
        // minor 0x101.
        entry.major = (inode.info >> 8) & 0xFFF;
        entry.minor = (inode.info & 0xFF) | ((inode.info >> 12) & 0xFFF00);
        break;
    case TreeEntryType::Symlink: {
        // Zero or oversized targets are refused before a buffer is sized from inode.size.
        if (inode.size == 0 || inode.size > kMaxSymlinkSize) {
            throw ErofsDamage("符号链接 " + Quoted(entry.name) + " 的目标长度 " +
                              std::to_string(inode.size) + " 不对");
        }
        entry.symlinkTarget.resize(static_cast<std::size_t>(inode.size));
        ErofsFileData data(image_, inode, packed_.get());
        data.ReadAt(0, std::span(reinterpret_cast<std::uint8_t*>(entry.symlinkTarget.data()),
                                 entry.symlinkTarget.size()));
        break;
    }
    case TreeEntryType::Directory:
        // Only the size is checked here; the blocks are read later by ClaimDirectoryData and
        // ForEachDirent.
        if (inode.size > kMaxDirectorySize) {
            throw ErofsDamage("目录 " + Quoted(entry.name) + " 的大小 " +
                              std::to_string(inode.size) + " 不合理");
        }
        break;
    default:
        break;
    }
    // XattrsOf caches by nid, so hard links to one inode are parsed once.
    entry.xattrs = XattrsOf(inode);
    return entry;
}

void ErofsReader::ReadData(const ErofsEntry& entry, const ErofsDataSink& sink) {
    ErofsFileData data(image_, entry.inode, packed_.get());
    data.ForEach(sink);
}

// Directory blocks: 12-byte entries (nid, name offset, type) from the
// block's start, the first name offset giving their count, then the names,
// each running to the next name (the last to the first NUL or the block's end).
void ErofsReader::ForEachDirent(const ErofsInode& directory,
                                const std::function<void(std::string_view, std::uint64_t)>& use) {
    // Each block is parsed on its own, so no name crosses a block; the last block may be short,
    // holding the rest of directory.size.
    ErofsFileData data(image_, directory, packed_.get());
    const std::uint64_t blockSize = image_.BlockSize();
    std::vector<std::uint8_t> block(static_cast<std::size_t>(blockSize));
    const std::string where = "目录 inode " + std::to_string(directory.nid);
    for (std::uint64_t offset = 0; offset < directory.size; offset += blockSize) {
        ThrowIfStopRequested();
        const auto length = static_cast<std::size_t>(std::min(blockSize, directory.size - offset));
        data.ReadAt(offset, std::span(block.data(), length));
        if (length < kDirentSize) {
            throw ErofsDamage(where + " 的目录块太短");
        }
        // The first dirent's name offset also ends the dirent table. E.g. 36 means three dirents
        // in bytes 0-35 and names from 36 on.
        const std::size_t first = Le16(block.data() + 8);
        if (first < kDirentSize || first % kDirentSize != 0 || first > length) {
            throw ErofsDamage(where + " 的目录块头无效");
        }
        const std::size_t count = first / kDirentSize;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* dirent = block.data() + i * kDirentSize;
            const std::size_t start = Le16(dirent + 8);
            // A name runs to where the next dirent's name starts; the last one runs to the data's
            // end and is cut at its first NUL.
            std::size_t end = i + 1 < count ? Le16(dirent + kDirentSize + 8) : length;
            // Offsets must rise strictly and lie past the dirent table, so no name is empty or
            // overlaps the dirents or another name.
            if (start < first || start >= end || end > length) {
                throw ErofsDamage(where + " 的目录项名称位置无效");
            }
            const auto* name = reinterpret_cast<const char*>(block.data() + start);
            std::string_view text(name, end - start);
            if (i + 1 == count) {
                text = text.substr(0, text.find('\0'));
            }
            if (text.size() > kMaxNameLength) {
                throw ErofsDamage(where + " 的目录项名称过长");
            }
            // The nid is the dirent's first eight bytes; its type byte is not used, the type
            // coming from the inode instead.
            use(text, Le64(dirent));
        }
    }
}

std::vector<ErofsReader::Child> ErofsReader::ListChildren(const ErofsInode& directory) {
    std::vector<Child> children;
    ForEachDirent(directory, [&](std::string_view name, std::uint64_t nid) {
        // Dot entries are skipped; as children they would loop the walk back to this directory or
        // its parent.
        if (name == "." || name == "..") {
            return;
        }
        // A NUL can remain only in names other than the block's last, which are not cut at one.
        if (name.empty() || name.find('/') != std::string_view::npos ||
            name.find('\0') != std::string_view::npos) {
            throw ErofsDamage("目录 inode " + std::to_string(directory.nid) + " 中有无效的名称 " +
                              Quoted(name));
        }
        children.push_back({std::string(name), nid});
    });
    // Sorting makes the visit order independent of disk order and brings equal names together for
    // adjacent_find.
    std::sort(children.begin(), children.end(),
              [](const Child& a, const Child& b) { return a.name < b.name; });
    const auto twice =
        std::adjacent_find(children.begin(), children.end(),
                           [](const Child& a, const Child& b) { return a.name == b.name; });
    if (twice != children.end()) {
        throw ErofsDamage("目录 inode " + std::to_string(directory.nid) + " 中名称 " +
                          Quoted(twice->name) + " 出现了两次");
    }
    return children;
}

std::optional<std::uint64_t> ErofsReader::Lookup(const ErofsInode& directory,
                                                 std::string_view name) {
    std::optional<std::uint64_t> found;
    // Every dirent is scanned; when a name repeats, the last match wins.
    ForEachDirent(directory, [&](std::string_view entry, std::uint64_t nid) {
        if (entry == name) {
            found = nid;
        }
    });
    return found;
}

std::string ErofsReader::PrefixOf(std::uint8_t index) const {
    // High bit set: the low seven bits index the long prefixes read at construction.
    if ((index & kLongPrefixFlag) != 0) {
        const std::size_t id = index & ~kLongPrefixFlag;
        if (id >= longPrefixes_.size()) {
            throw ErofsDamage("扩展属性引用了不存在的长前缀 " + std::to_string(id));
        }
        return longPrefixes_[id];
    }
    const auto prefix = ShortPrefix(index);
    if (!prefix) {
        throw ErofsDamage("扩展属性的名称前缀 " + std::to_string(index) + " 未知");
    }
    return std::string(*prefix);
}

void ErofsReader::HoldXattrs(std::uint64_t cost) {
    // A running total over the walk; a cached inode's cost is added each time it is handed out,
    // bounding what visitors receive.
    xattrBytes_ += cost;
    if (xattrBytes_ > kMaxXattrBytes) {
        throw ErofsDamage("扩展属性总量超过 " + std::to_string(kMaxXattrBytes >> 20) +
                          " MiB，不合理");
    }
}

std::uint64_t ErofsReader::ReadXattr(std::uint64_t position, std::uint64_t limit,
                                     InodeXattrs& out) {
    std::uint8_t head[4];
    if (limit < position || limit - position < sizeof head) {
        throw ErofsDamage("扩展属性项超出其区域");
    }
    image_.Read(position, head);
    const std::uint32_t nameLength = head[0];
    const std::uint32_t valueSize = Le16(head + 2);
    // Entry layout: name length, prefix index, 16-bit value size, then name and value, padded to 4
    // bytes. E.g. name 3 and value 5 give 12; value 6 gives 13, rounded to 16.
    const std::uint64_t size = (sizeof head + nameLength + valueSize + 3) & ~std::uint64_t{3};
    if (size > limit - position) {
        throw ErofsDamage("扩展属性项超出其区域");
    }
    // A fixed cost per entry makes many tiny attributes count too.
    const std::uint64_t cost = kXattrEntryCost + nameLength + valueSize;
    HoldXattrs(cost);
    out.cost += cost;
    std::string bytes(nameLength + valueSize, '\0');
    image_.Read(position + sizeof head,
                std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
    out.xattrs.emplace_back(PrefixOf(head[1]) + bytes.substr(0, nameLength),
                            bytes.substr(nameLength));
    return size;
}

const ErofsReader::Xattrs& ErofsReader::XattrsOf(const ErofsInode& inode) {
    // Inodes with no xattr area share one empty list and add no cost.
    static const Xattrs none;
    if (inode.xattrSize == 0) {
        return none;
    }
    const auto known = xattrsByNid_.find(inode.nid);
    if (known != xattrsByNid_.end()) {
        HoldXattrs(known->second.cost);
        return known->second.xattrs;
    }
    return xattrsByNid_.emplace(inode.nid, ReadInodeXattrs(inode)).first->second.xattrs;
}

// The inline area: a 12-byte header (its fifth byte the count of shared
// attributes), their 32-bit ids (4-byte units into the shared area), then
// the inline entries to the area's end.
ErofsReader::InodeXattrs ErofsReader::ReadInodeXattrs(const ErofsInode& inode) {
    InodeXattrs read;
    const std::uint64_t start = inode.position + inode.InodeSize();
    const std::uint64_t end = start + inode.xattrSize;
    std::uint8_t header[12];
    image_.Read(start, header);
    const std::uint32_t shared = header[4];
    // Inline entries begin after the header and the shared ids; e.g. two shared ids put them 20
    // bytes in.
    std::uint64_t position = start + sizeof header + std::uint64_t{shared} * 4;
    if (position > end) {
        throw ErofsDamage("inode " + std::to_string(inode.nid) + " 的共享扩展属性表超出其区域");
    }
    const std::uint64_t sharedArea = image_.BlockPosition(image_.Super().xattrBlock);
    for (std::uint32_t i = 0; i < shared; ++i) {
        std::uint8_t id[4];
        image_.Read(start + sizeof header + i * 4, id);
        // Shared entries are bounded only by the device's end, having no area size of their own.
        ReadXattr(sharedArea + std::uint64_t{Le32(id)} * 4, image_.Device().Size(), read);
    }
    // ReadXattr returns each entry's padded size, so position lands on the next entry; an entry
    // running past end throws.
    while (position < end) {
        position += ReadXattr(position, end, read);
    }
    return read;
}

} // namespace tandrel::kit
