/*
 * Writes an EROFS image from a plan of entries in one call to ImageWriter::Write, whose steps must
 * run in order. Plan entries become inodes, with hard links sharing one. Extended attributes used
 * by several inodes move to a shared area, and each inode gets a compact or extended form. Regular
 * files' data is then stored block by block, compressed through ErofsCompressionQueue when that
 * saves a block, followed by symlink data and reserved directory blocks. A metadata area after the
 * data packs the inode records by best fit, which fixes every nid; only then are directories, the
 * shared area, inodes and finally the superblock written.
 */
#include "erofs/erofs_writer.h"

#include "core/crc32c.h"
#include "core/failure.h"
#include "core/little_endian.h"
#include "erofs/erofs_format.h"
#include "erofs/erofs_index.h"
#include "io/volume.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string_view>

namespace tandrel::kit {
namespace {

// Mode type bits as in POSIX st_mode; Mode() keeps only these bits to decide how an inode is
// stored.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kDirectoryType = 0040000;
constexpr std::uint32_t kRegularType = 0100000;
constexpr std::uint32_t kSymlinkType = 0120000;
// Each directory entry is an 8-byte nid, a 2-byte name offset within its block, a 1-byte type and
// one byte left zero; all names of the block follow all of its entries.
constexpr std::uint64_t kDirentSize = 12;
constexpr std::size_t kMaxNameLength = 255;
constexpr std::uint64_t kSlot = 32; // inodes start on multiples of this
constexpr std::uint64_t kXattrHeaderSize = 12;
// What an inode's attribute area can count: 255 shared ids, 65535 units of 4 bytes.
constexpr std::size_t kMaxSharedXattrs = 255;
// PutInodeCore stores (area - 12) / 4 + 1 in 16 bits, so this cap keeps that count at 0xFFFF or
// below.
constexpr std::uint64_t kMaxXattrArea = kXattrHeaderSize + 4 * (0xFFFF - 1);
constexpr std::uint64_t kSuperblockEnd = kErofsSuperOffset + kErofsSuperSize;
constexpr std::uint64_t kConfigSize = 2 + 14; // a configuration's length field and record
// Written into the superblock whenever files are compressed: inside the lz4 configuration record,
// or in the superblock's own field when there are no configurations.
constexpr std::uint16_t kLz4Window = 0xFFFF;
// File bytes read and compressed at once.
constexpr std::uint64_t kSegment = 4 << 20;

// Stored in the inode's format field above its extended bit; CompressedCompact also makes
// InfoField hold the compressed block count instead of a start block.
enum class Layout : std::uint16_t { FlatPlain = 0, FlatInline = 2, CompressedCompact = 3 };

// Where a file's physical cluster went.
struct StoredCluster {
    // Byte offset in the file where the cluster's data begins; it need not be block aligned.
    std::uint64_t logical = 0;
    bool compressed = false;
    // First image block of the cluster's stored bytes, and how many whole blocks they take.
    std::uint64_t block = 0;
    std::uint64_t blocks = 0;
};

// One per distinct inode: names that are hard links share one, so link counts and children live
// here, while the plan entry at `entry` supplies the metadata.
struct Inode {
    std::size_t entry = 0; // plan index of its first name
    std::uint32_t links = 1;
    std::vector<std::size_t> children; // directories: the plan indexes of their names
    Layout layout = Layout::FlatPlain;
    std::uint64_t size = 0;
    std::uint64_t block = 0;       // flat: the first whole block
    std::uint64_t dataBlocks = 0;  // blocks outside the metadata
    std::uint32_t inlineBytes = 0; // flat inline: the tail beside the inode
    std::vector<ErofsLcluster> index;
    std::vector<std::uint32_t> sharedXattrs; // ids in the shared area
    std::vector<std::uint8_t> inlineXattrs;  // encoded entries
    std::vector<std::uint8_t> tail;          // symlinks and directories: the inline tail
    bool extended = false;
    // A multiple of kSlot from the metadata area's start; the nid is that distance counted in
    // slots.
    std::uint64_t position = 0; // image byte of the inode
};

struct XattrPrefix {
    std::uint8_t index;
    std::string_view text;
};

// The name prefixes EROFS abbreviates, whole names first.
constexpr XattrPrefix kXattrPrefixes[] = {
    {2, "system.posix_acl_access"},
    {3, "system.posix_acl_default"},
    {1, "user."},
    {4, "trusted."},
    {5, "lustre."},
    {6, "security."},
};

// Smallest multiple of `unit` that is not below `value`: RoundUp(10000, 4096) is 12288.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

// One xattr entry: name length, prefix index, value size, the name after its
// prefix and the value, padded to 4 bytes.
std::vector<std::uint8_t> EncodeXattr(const std::string& name, const std::string& value) {
    // The first listed prefix that the name begins with is used, and only the rest of the name is
    // stored; an exact ACL name leaves an empty suffix. Example: "user.foo" with a 2-byte value
    // gives 4 + 3 + 2 = 9 bytes, padded to 12.
    for (const XattrPrefix& prefix : kXattrPrefixes) {
        if (name.compare(0, prefix.text.size(), prefix.text) != 0) {
            continue;
        }
        const std::string_view suffix = std::string_view(name).substr(prefix.text.size());
        // These limits come from the one-byte name length and the two-byte value size fields.
        if (suffix.size() > 255 || value.size() > 0xFFFF) {
            throw Failure("扩展属性 " + name + " 的名称或值太长，EROFS 放不下");
        }
        std::vector<std::uint8_t> bytes(
            static_cast<std::size_t>(RoundUp(4 + suffix.size() + value.size(), 4)), 0);
        bytes[0] = static_cast<std::uint8_t>(suffix.size());
        bytes[1] = prefix.index;
        PutLe16(bytes.data() + 2, static_cast<std::uint16_t>(value.size()));
        std::memcpy(bytes.data() + 4, suffix.data(), suffix.size());
        std::memcpy(bytes.data() + 4 + suffix.size(), value.data(), value.size());
        return bytes;
    }
    // A name that starts with none of the listed prefixes cannot be encoded, so the whole write
    // fails.
    throw Failure("扩展属性 " + name + " 的名称前缀 EROFS 无法保存");
}

// Maps the mode's file type to a directory entry type code. Regular file, directory, character
// device, block device, FIFO, socket and symlink get 1 to 7 in that order; anything else gets 0.
std::uint8_t DirentType(std::uint32_t mode) {
    switch (mode & kTypeMask) {
    case kRegularType:
        return 1;
    case kDirectoryType:
        return 2;
    case 0020000:
        return 3;
    case 0060000:
        return 4;
    case 0010000:
        return 5;
    case 0140000:
        return 6;
    case kSymlinkType:
        return 7;
    default:
        return 0;
    }
}

struct Dirent {
    std::string_view name;
    std::uint64_t nid = 0;
    std::uint8_t type = 0;
};

// A directory's blocks: entries in name order, each block its 12-byte
// entries and then their names; the last block as long as it needs.
std::vector<std::vector<std::uint8_t>> DirectoryBlocks(const std::vector<Dirent>& dirents,
                                                       std::uint32_t blockSize) {
    // Greedy packing: each block takes as many whole entries, each an entry plus its name, as fit
    // before the next block starts. Example: ".", "..", "a" take 13 + 14 + 13 = 40 bytes, and the
    // names start at 36.
    std::vector<std::vector<std::uint8_t>> blocks;
    std::size_t first = 0;
    while (first < dirents.size()) {
        std::size_t last = first;
        std::uint64_t used = 0;
        while (last < dirents.size() &&
               used + kDirentSize + dirents[last].name.size() <= blockSize) {
            used += kDirentSize + dirents[last].name.size();
            ++last;
        }
        std::vector<std::uint8_t> block(static_cast<std::size_t>(used), 0);
        // Names start after the block's last entry, so the first entry's name offset divided by 12
        // gives the block's entry count.
        std::uint64_t nameAt = (last - first) * kDirentSize;
        for (std::size_t i = first; i < last; ++i) {
            std::uint8_t* dirent = block.data() + (i - first) * kDirentSize;
            PutLe64(dirent, dirents[i].nid);
            PutLe16(dirent + 8, static_cast<std::uint16_t>(nameAt));
            dirent[10] = dirents[i].type;
            std::memcpy(block.data() + nameAt, dirents[i].name.data(), dirents[i].name.size());
            nameAt += dirents[i].name.size();
        }
        blocks.push_back(std::move(block));
        first = last;
    }
    return blocks;
}

// Places metadata records of up to one block each in the block with the
// least room that still fits them, so the area wastes little; larger
// records (long compression indexes) start blocks of their own.
class MetadataArea {
  public:
    MetadataArea(std::uint64_t start, std::uint32_t blockSize)
        : start_(start), blockSize_(blockSize), end_(start) {}

    // Reserves `size` bytes at the current end (the shared xattrs, the
    // root); a record of up to one block starts a new block rather than
    // cross into it.
    std::uint64_t Append(std::uint64_t size) {
        // Only records of up to one block avoid crossing a boundary; larger ones start wherever
        // end_ is.
        if (size <= blockSize_ && end_ % blockSize_ + size > blockSize_) {
            CloseOpenBlock();
        }
        const std::uint64_t at = end_;
        // Padding each record to the next slot keeps every position a multiple of kSlot, which
        // nids require.
        end_ = RoundUp(end_ + size, kSlot);
        return at;
    }

    // Best fit. rooms_ is ordered by free bytes, so lower_bound finds the smallest room that takes
    // `need`. With no such room a new block is opened, and a record larger than a block gets whole
    // blocks of its own. Example with 4096-byte blocks: given rooms (64, 8192) and (200, 12288), a
    // 96-byte record goes at byte 12088 and leaves the room (104, 12288).
    std::uint64_t Place(std::uint64_t size) {
        const std::uint64_t need = RoundUp(size, kSlot);
        if (need > blockSize_) {
            CloseOpenBlock();
            const std::uint64_t at = end_;
            end_ = RoundUp(end_ + need, blockSize_);
            // The unused end of the last block stays available to smaller records.
            Keep(at + need, end_);
            return at;
        }
        auto room = rooms_.lower_bound({need, 0});
        if (room == rooms_.end()) {
            CloseOpenBlock();
            const std::uint64_t at = end_;
            end_ += blockSize_;
            Keep(at + need, end_);
            return at;
        }
        // A room is always the free end of a block, so the record goes at blockEnd - free.
        const auto [free, blockEnd] = *room;
        rooms_.erase(room);
        const std::uint64_t at = blockEnd - free;
        Keep(at + need, blockEnd);
        return at;
    }

    // The first block after the area.
    std::uint64_t EndBlock() {
        // Closing the open block first leaves the area ending on a block boundary.
        CloseOpenBlock();
        return end_ / blockSize_;
    }
    std::uint64_t Start() const { return start_; }

  private:
    // The rest of the block the appended records end in becomes a room.
    void CloseOpenBlock() {
        if (end_ % blockSize_ != 0) {
            const std::uint64_t blockEnd = RoundUp(end_, blockSize_);
            Keep(end_, blockEnd);
            end_ = blockEnd;
        }
    }
    // Empty remainders are not kept, so no room ever has zero free bytes.
    void Keep(std::uint64_t from, std::uint64_t blockEnd) {
        if (from < blockEnd) {
            rooms_.insert({blockEnd - from, blockEnd});
        }
    }

    std::uint64_t start_;
    std::uint32_t blockSize_;
    std::uint64_t end_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> rooms_; // (free bytes, block end)
};

// Holds the state that Write builds up step by step; each step reads fields filled in by the steps
// before it.
class ImageWriter {
  public:
    ImageWriter(File& image, const std::vector<PlannedEntry>& plan,
                const ErofsWriteParameters& params, Progress& progress)
        : image_(image), plan_(plan), params_(params), progress_(progress),
          blockSize_(params.blockSize) {}

    // The order matters. Formats need link counts. Storing data needs formats, because inline
    // tails depend on head size. Directories are sized before nids exist, since nids do not change
    // their size. Every write that names a nid waits for PlaceMetadata.
    ErofsWriteResult Write() {
        MakeInodes();
        ShareRepeatedXattrs();
        ChooseInodeFormats();
        cursor_ = FirstDataBlock();
        if (params_.compression) {
            queue_ = std::make_unique<ErofsCompressionQueue>(Segments(), *params_.compression);
        }
        // Segments() listed the compressible files in this same inode order, so each TryCompressed
        // call takes exactly its own file's clusters from the queue.
        for (Inode& inode : inodes_) {
            if (Mode(inode) == kRegularType) {
                StoreFile(inode);
            }
        }
        // The queue is freed once all regular files are stored; no later step compresses anything.
        queue_.reset();
        for (Inode& inode : inodes_) {
            if (Mode(inode) == kSymlinkType) {
                StoreSymlink(inode);
            } else if (Mode(inode) == kDirectoryType) {
                // Directory entries hold nids, which are unknown until the metadata is placed, so
                // only the directory's size and blocks are fixed here.
                PlanDirectory(inode);
            }
        }
        const std::uint64_t blocks = PlaceMetadata();
        for (Inode& inode : inodes_) {
            if (Mode(inode) == kDirectoryType) {
                WriteDirectory(inode);
            }
        }
        WriteSharedXattrs();
        for (std::size_t i = 0; i < inodes_.size(); ++i) {
            WriteInode(inodes_[i], i);
        }
        // The superblock is written last, since it needs the root nid, the block count and whether
        // any file ended up compressed.
        WriteSuperblock(blocks);
        // The image's length is exactly the block count, which is where the metadata area ends.
        image_.SetSize(blocks * blockSize_);
        return {blocks * blockSize_, inodes_.size()};
    }

  private:
    const PlannedEntry& EntryOf(const Inode& inode) const { return plan_[inode.entry]; }
    std::uint32_t Mode(const Inode& inode) const { return EntryOf(inode).meta.mode & kTypeMask; }

    void MakeInodes() {
        // A hard link takes the inode of the entry it names, so that entry must come earlier in
        // the plan. The second pass works in any order, because by then every plan index has its
        // inode.
        inodeOf_.assign(plan_.size(), 0);
        for (std::size_t i = 0; i < plan_.size(); ++i) {
            if (plan_[i].kind == PlannedKind::HardLink) {
                inodeOf_[i] = inodeOf_[plan_[i].linked];
                ++inodes_[inodeOf_[i]].links;
                continue;
            }
            inodeOf_[i] = inodes_.size();
            Inode inode;
            inode.entry = i;
            // A directory starts with 2 links, its own name and its "."; each subdirectory adds
            // one for its "..". Example: a directory with three subdirectories gets 5.
            inode.links = plan_[i].kind == PlannedKind::Directory ? 2 : 1;
            inodes_.push_back(std::move(inode));
        }
        // Index 0 is the root and has no parent. Every other entry, hard links included, becomes a
        // name in its parent directory.
        for (std::size_t i = 1; i < plan_.size(); ++i) {
            Inode& parent = inodes_[inodeOf_[plan_[i].parent]];
            parent.children.push_back(i);
            if (plan_[i].kind == PlannedKind::Directory) {
                ++parent.links;
            }
        }
    }

    // Attributes that several inodes carry (labels, mostly) are stored once
    // in the shared area; the rest beside each inode.
    void ShareRepeatedXattrs() {
        // Counts how many inodes carry each exact name-value pair; pairs used at least twice are
        // later stored once in the shared area.
        std::map<std::pair<std::string, std::string>, std::size_t> uses;
        for (const Inode& inode : inodes_) {
            for (const auto& xattr : EntryOf(inode).meta.xattrs) {
                ++uses[xattr];
            }
        }
        std::map<std::pair<std::string, std::string>, std::uint32_t> ids;
        for (Inode& inode : inodes_) {
            for (const auto& xattr : EntryOf(inode).meta.xattrs) {
                std::vector<std::uint8_t> encoded = EncodeXattr(xattr.first, xattr.second);
                // Pairs carried by one inode stay inline, and so does any pair beyond the 255 ids
                // one inode can list.
                if (uses[xattr] < 2 || inode.sharedXattrs.size() == kMaxSharedXattrs) {
                    inode.inlineXattrs.insert(inode.inlineXattrs.end(), encoded.begin(),
                                              encoded.end());
                    continue;
                }
                // An id is the entry's offset in the shared area in 4-byte units. It is exact
                // because EncodeXattr pads every entry to 4 bytes: the first entry gets 0, and
                // after a 12-byte entry the next gets 3.
                auto [id, added] =
                    ids.emplace(xattr, static_cast<std::uint32_t>(sharedXattrs_.size() / 4));
                if (added) {
                    sharedXattrs_.insert(sharedXattrs_.end(), encoded.begin(), encoded.end());
                }
                inode.sharedXattrs.push_back(id->second);
            }
            if (XattrAreaSize(inode) > kMaxXattrArea) {
                throw Failure("扩展属性太多，EROFS 放不下：" + EntryOf(inode).recordPath);
            }
        }
    }

    // Compact inodes where they hold everything: the time is the image's,
    // owners, links and size fit their narrower fields.
    void ChooseInodeFormats() {
        for (Inode& inode : inodes_) {
            const PlannedEntry& entry = EntryOf(inode);
            const PlannedMetadata& meta = entry.meta;
            // A directory's size is set later, in PlanDirectory; until then it is 0.
            inode.size = Mode(inode) == kRegularType   ? entry.size
                         : Mode(inode) == kSymlinkType ? entry.target.size()
                                                       : 0;
            // Compact inodes carry no timestamp, so any time other than the build time needs the
            // extended form. So do uids or gids above 16 bits, more than 0xFFFF links, or sizes
            // above 32 bits.
            inode.extended = meta.uid > 0xFFFF || meta.gid > 0xFFFF || inode.links > 0xFFFF ||
                             entry.size > 0xFFFFFFFFu ||
                             meta.mtime.seconds != static_cast<std::int64_t>(params_.buildTime) ||
                             meta.mtime.nanoseconds != params_.buildTimeNanoseconds;
        }
    }

    // log2 of the block size, rounded up: 4096 gives 12.
    std::uint32_t BlockBits() const {
        std::uint32_t bits = 0;
        while ((std::uint32_t{1} << bits) < blockSize_) {
            ++bits;
        }
        return bits;
    }

    // Compact inodes take 32 bytes and extended ones 64; the xattr area follows directly after.
    std::uint64_t InodeSize(const Inode& inode) const { return inode.extended ? 64 : 32; }
    // There is no area at all when an inode has no attributes. Otherwise it is the 12-byte header,
    // 4 bytes per shared id, and the encoded inline entries.
    std::uint64_t XattrAreaSize(const Inode& inode) const {
        if (inode.sharedXattrs.empty() && inode.inlineXattrs.empty()) {
            return 0;
        }
        return kXattrHeaderSize + 4 * inode.sharedXattrs.size() + inode.inlineXattrs.size();
    }
    std::uint64_t HeadSize(const Inode& inode) const {
        return InodeSize(inode) + XattrAreaSize(inode);
    }
    // The compact index after the 8-byte map header; records start on
    // multiples of 32 bytes, so this is where it starts within them too.
    std::uint64_t IndexStart(const Inode& inode) const { return RoundUp(HeadSize(inode), 8) + 8; }
    // A compressed record is the head, padding to 8, the 8-byte map header and the compact index;
    // a flat record is the head plus any inline tail. Example: a compact inode with no xattrs has
    // its index at 40.
    std::uint64_t RecordSize(const Inode& inode) const {
        if (inode.layout == Layout::CompressedCompact) {
            return IndexStart(inode) +
                   CompactIndexSize(IndexStart(inode), inode.index.size(), BlockBits());
        }
        return HeadSize(inode) + inode.inlineBytes;
    }
    // A head and tail that together fit in one block can be placed by MetadataArea without
    // crossing a block boundary.
    bool FitsInline(const Inode& inode, std::uint64_t tail) const {
        return HeadSize(inode) + tail <= blockSize_;
    }

    std::uint64_t FirstDataBlock() const {
        // Data starts at the first block boundary after the superblock and, when used, the
        // configuration record after it; WriteSuperblock zero-fills everything before that
        // boundary.
        std::uint64_t end = kSuperblockEnd;
        if (UsesConfigs()) {
            end += kConfigSize;
        }
        return RoundUp(end, blockSize_) / blockSize_;
    }
    // Compression configurations after the superblock: for big clusters and
    // for algorithms other than lz4.
    bool UsesConfigs() const {
        return UsesBigClusters() ||
               (params_.compression && params_.compression->algorithm != ErofsAlgorithm::Lz4);
    }
    bool UsesBigClusters() const {
        return params_.compression && params_.compression->clusterBlocks > 1;
    }

    void WriteBlocks(std::uint64_t block, std::span<const std::uint8_t> bytes) {
        CountWrittenBytes(bytes.size());
        image_.WriteAt(block * blockSize_, bytes);
    }

    // Whole blocks of `data` (the last one padded with zeros) at the cursor.
    void AppendBlocks(std::span<const std::uint8_t> data) {
        // Example with 4096-byte blocks: 10000 bytes are written as 2 whole blocks, then 1808
        // bytes padded to a third block, and the cursor moves by 3.
        const std::uint64_t whole = data.size() / blockSize_ * blockSize_;
        WriteBlocks(cursor_, data.first(static_cast<std::size_t>(whole)));
        cursor_ += whole / blockSize_;
        if (whole < data.size()) {
            std::vector<std::uint8_t> last(blockSize_, 0);
            std::memcpy(last.data(), data.data() + whole, data.size() - whole);
            WriteBlocks(cursor_++, last);
        }
    }

    bool Compressible(const Inode& inode) const {
        // Files of one block or less are never compressed, since they cannot save a block.
        return params_.compression && Mode(inode) == kRegularType && inode.size > blockSize_;
    }

    // The runs of every file to compress, in the order they are stored.
    std::vector<ErofsSegment> Segments() const {
        std::vector<ErofsSegment> segments;
        for (const Inode& inode : inodes_) {
            if (!Compressible(inode)) {
                continue;
            }
            // Each file is cut into runs of kSegment bytes, with a shorter last run: a 10 MiB file
            // gives runs of 4, 4 and 2 MiB.
            for (std::uint64_t at = 0; at < inode.size; at += kSegment) {
                segments.push_back(
                    {EntryOf(inode).hostPath, at, std::min(kSegment, inode.size - at)});
            }
        }
        return segments;
    }

    // A regular file: compressed when that saves at least one block over
    // storing it in whole blocks, else plain (its tail inline when it fits).
    void StoreFile(Inode& inode) {
        // Empty files store no data: they keep block 0, no data blocks and the FlatPlain layout.
        if (inode.size == 0) {
            return;
        }
        const PlannedEntry& entry = EntryOf(inode);
        File file = File::OpenRead(entry.hostPath);
        // The planned size decided the segments and the layout, so a file that changed size since
        // planning stops the write.
        if (file.Size() != inode.size) {
            throw Failure("文件在打包过程中被改动了：" + entry.hostPath);
        }
        const std::uint64_t start = cursor_;
        const bool compressible = Compressible(inode);
        // A failed try leaves its blocks written; rewinding the cursor lets the plain data
        // overwrite them.
        if (compressible && TryCompressed(inode)) {
            return;
        }
        cursor_ = start;
        inode.index.clear();
        StorePlain(inode, file, !compressible); // a compressed try counted its bytes
    }

    // Takes one batch of clusters from the queue per segment of this file and appends each
    // cluster's bytes as whole blocks. The result is kept only if it uses fewer blocks than plain
    // storage: a 10000-byte file needs 3 plain blocks, so it must compress into 2 or fewer.
    bool TryCompressed(Inode& inode) {
        const std::uint64_t first = cursor_;
        std::vector<StoredCluster> clusters;
        for (std::uint64_t at = 0; at < inode.size; at += kSegment) {
            for (const ErofsCluster& cluster : queue_->Next()) {
                clusters.push_back({cluster.logical, cluster.compressed, cursor_,
                                    cluster.bytes.size() / blockSize_});
                AppendBlocks(cluster.bytes);
            }
            progress_.Advance(std::min(kSegment, inode.size - at));
        }
        const std::uint64_t used = cursor_ - first;
        if (used >= RoundUp(inode.size, blockSize_) / blockSize_) {
            return false;
        }
        inode.layout = Layout::CompressedCompact;
        inode.dataBlocks = used;
        inode.index = IndexOf(clusters, inode.size);
        compressedFiles_ = true;
        return true;
    }

    // The index of a file's clusters: a head for the block each cluster
    // starts in, and for the blocks up to the next head their distances back
    // to it and on to the next; with big clusters the first of those carries
    // the cluster's block count.
    std::vector<ErofsLcluster> IndexOf(const std::vector<StoredCluster>& clusters,
                                       std::uint64_t size) const {
        // Example with 4096-byte blocks: a 20000-byte file has 5 lclusters. Clusters starting at
        // bytes 0 and 9000 make heads at 0 and 2, the second with clusterOffset 808. Lcluster 1
        // gets back 1 and forward 1; lclusters 3 and 4 get back 1 forward 2 and back 2 forward 1.
        const std::uint64_t count = RoundUp(size, blockSize_) / blockSize_;
        std::vector<ErofsLcluster> index(static_cast<std::size_t>(count));
        for (std::size_t i = 0; i < clusters.size(); ++i) {
            const StoredCluster& cluster = clusters[i];
            const std::uint64_t head = cluster.logical / blockSize_;
            const std::uint64_t next =
                i + 1 < clusters.size() ? clusters[i + 1].logical / blockSize_ : count;
            // Only the lcluster holding a cluster's start becomes a head; with a nonzero
            // clusterOffset, the previous cluster's data runs into that lcluster.
            ErofsLcluster& entry = index[static_cast<std::size_t>(head)];
            entry.type = cluster.compressed ? kErofsCompressedHead : kErofsPlainHead;
            entry.clusterOffset = static_cast<std::uint16_t>(cluster.logical % blockSize_);
            entry.block = cluster.block;
            for (std::uint64_t lcn = head + 1; lcn < next; ++lcn) {
                ErofsLcluster& following = index[static_cast<std::size_t>(lcn)];
                following.back = static_cast<std::uint16_t>(lcn - head);
                following.forward = static_cast<std::uint16_t>(next - lcn);
            }
            // Only a cluster spanning more than one lcluster has a following entry to carry its
            // block count.
            if (UsesBigClusters() && head + 1 < next) {
                index[static_cast<std::size_t>(head + 1)].blockCount =
                    static_cast<std::uint16_t>(cluster.blocks);
            }
        }
        return index;
    }

    void StorePlain(Inode& inode, File& file, bool countProgress) {
        // Stores whole blocks plus a tail. The tail goes inline only if it fits beside the head;
        // otherwise it goes into a zero-padded last block. Example with 4096-byte blocks and a
        // 32-byte head: 10000 bytes store 2 blocks and 1808 bytes inline.
        const std::uint64_t whole = inode.size / blockSize_ * blockSize_;
        std::uint64_t tail = inode.size - whole;
        // Set before any write: a file shorter than a block whose tail goes inline writes no block
        // and ends with dataBlocks 0.
        inode.block = cursor_;
        if (tail != 0 && !FitsInline(inode, tail)) {
            tail = 0;
        }
        const std::uint64_t stored = inode.size - tail;
        std::vector<std::uint8_t> buffer;
        for (std::uint64_t at = 0; at < stored; at += kSegment) {
            buffer.resize(static_cast<std::size_t>(std::min(kSegment, stored - at)));
            file.ReadExactAt(at, buffer);
            // countProgress is false after a failed compression, which already advanced progress
            // over the whole file.
            progress_.Advance(countProgress ? buffer.size() : 0);
            AppendBlocks(buffer);
        }
        inode.dataBlocks = cursor_ - inode.block;
        inode.inlineBytes = static_cast<std::uint32_t>(tail);
        inode.layout = tail != 0 ? Layout::FlatInline : Layout::FlatPlain;
        progress_.Advance(countProgress ? tail : 0);
    }

    // The bytes stored beside the inode: a regular file's tail is read again
    // when its inode is written, so tails are not all held at once.
    std::vector<std::uint8_t> InlineTail(const Inode& inode) const {
        if (Mode(inode) != kRegularType) {
            return inode.tail;
        }
        // The tail is the file's last inlineBytes bytes, read again and checked against the
        // planned size once more.
        std::vector<std::uint8_t> tail(inode.inlineBytes);
        File file = File::OpenRead(EntryOf(inode).hostPath);
        if (file.Size() != inode.size) {
            throw Failure("文件在打包过程中被改动了：" + EntryOf(inode).hostPath);
        }
        file.ReadExactAt(inode.size - tail.size(), tail);
        return tail;
    }

    // Symlinks and directories: data known in memory, the tail inline when
    // it fits beside the inode.
    void StoreSmallData(Inode& inode, std::span<const std::uint8_t> data, bool writeNow) {
        // Same split as StorePlain, with the bytes already in memory; the tail that does not fit
        // inline is padded into a last block.
        const std::uint64_t whole = data.size() / blockSize_ * blockSize_;
        std::uint64_t tail = data.size() - whole;
        if (tail != 0 && !FitsInline(inode, tail)) {
            tail = 0;
        }
        const std::uint64_t stored = data.size() - tail;
        inode.block = cursor_;
        inode.dataBlocks = RoundUp(stored, blockSize_) / blockSize_;
        // Directories pass false: their blocks are only reserved here and are filled by
        // WriteDirectory once nids exist. The block count is the same either way.
        if (writeNow) {
            AppendBlocks(data.first(static_cast<std::size_t>(stored)));
        } else {
            cursor_ += inode.dataBlocks;
        }
        inode.inlineBytes = static_cast<std::uint32_t>(tail);
        inode.layout = tail != 0 ? Layout::FlatInline : Layout::FlatPlain;
        // Symlinks keep their tail here for WriteInode; WriteDirectory replaces a directory's tail
        // with bytes holding the final nids.
        inode.tail.assign(data.end() - static_cast<std::ptrdiff_t>(tail), data.end());
    }

    void StoreSymlink(Inode& inode) {
        const std::string& target = EntryOf(inode).target;
        StoreSmallData(
            inode, std::span(reinterpret_cast<const std::uint8_t*>(target.data()), target.size()),
            true);
    }

    // Before PlaceMetadata nids_ is empty and every nid is 0. The bytes have the same size either
    // way, which is what lets PlanDirectory size a directory early. The root is its own parent.
    std::vector<Dirent> DirentsOf(const Inode& inode) const {
        std::vector<Dirent> dirents;
        const std::size_t self = inode.entry;
        const std::size_t parent = self == 0 ? 0 : plan_[self].parent;
        dirents.push_back({".", nids_.empty() ? 0 : nids_[inodeOf_[self]], 2});
        dirents.push_back({"..", nids_.empty() ? 0 : nids_[inodeOf_[parent]], 2});
        for (const std::size_t child : inode.children) {
            const Inode& target = inodes_[inodeOf_[child]];
            dirents.push_back({plan_[child].name, nids_.empty() ? 0 : nids_[inodeOf_[child]],
                               DirentType(EntryOf(target).meta.mode)});
        }
        // Names compare as bytes, and "." and ".." are sorted in among the rest.
        std::sort(dirents.begin(), dirents.end(),
                  [](const Dirent& a, const Dirent& b) { return a.name < b.name; });
        return dirents;
    }

    // Every block except the last is padded to full size, so the length of the result is the
    // directory size: blocks of 4000 and 100 bytes join to 4196.
    static std::vector<std::uint8_t> Joined(const std::vector<std::vector<std::uint8_t>>& blocks,
                                            std::uint32_t blockSize) {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            bytes.insert(bytes.end(), blocks[i].begin(), blocks[i].end());
            if (i + 1 < blocks.size()) {
                bytes.resize((i + 1) * std::size_t{blockSize}, 0);
            }
        }
        return bytes;
    }

    // Sizes and places a directory's blocks; they are written once every
    // inode has its number.
    void PlanDirectory(Inode& inode) {
        // Name lengths are checked before any directory bytes are built or blocks reserved.
        for (const std::size_t child : inode.children) {
            if (plan_[child].name.size() > kMaxNameLength) {
                throw Failure("名称超过 EROFS 允许的 255 字节：" + plan_[child].recordPath);
            }
        }
        const std::vector<std::uint8_t> bytes =
            Joined(DirectoryBlocks(DirentsOf(inode), blockSize_), blockSize_);
        inode.size = bytes.size();
        StoreSmallData(inode, bytes, false);
    }

    // Rebuilds the same bytes now that nids are known. The blocks go where PlanDirectory reserved
    // them, and the last inlineBytes bytes become the tail that WriteInode writes.
    void WriteDirectory(Inode& inode) {
        const std::vector<std::uint8_t> bytes =
            Joined(DirectoryBlocks(DirentsOf(inode), blockSize_), blockSize_);
        const auto stored = static_cast<std::ptrdiff_t>(bytes.size() - inode.inlineBytes);
        std::vector<std::uint8_t> blocks(bytes.begin(), bytes.begin() + stored);
        // The stored part is padded to whole blocks; when the tail did not fit inline, this
        // zero-fills the rest of the last block.
        blocks.resize(static_cast<std::size_t>(RoundUp(blocks.size(), blockSize_)), 0);
        WriteBlocks(inode.block, blocks);
        inode.tail.assign(bytes.end() - inode.inlineBytes, bytes.end());
    }

    // Lays the metadata after the data: the shared xattrs, the root, then
    // every other inode, larger records first; returns the image's blocks.
    std::uint64_t PlaceMetadata() {
        // The metadata area starts at the first block after all the data, so the data block
        // numbers already recorded stay valid.
        metaStart_ = cursor_;
        MetadataArea area(metaStart_ * blockSize_, blockSize_);
        // The shared xattr area comes first, taking at least one slot even when empty. The root
        // follows right after it so its nid stays small, as the superblock holds it in 16 bits.
        area.Append(std::max<std::uint64_t>(sharedXattrs_.size(), kSlot));
        inodes_[0].position = area.Append(RecordSize(inodes_[0]));
        std::vector<std::size_t> order;
        for (std::size_t i = 1; i < inodes_.size(); ++i) {
            order.push_back(i);
        }
        // Placing the largest records first suits best fit; stable_sort keeps inode order among
        // equal sizes, so the layout depends only on the plan.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return RecordSize(inodes_[a]) > RecordSize(inodes_[b]);
        });
        for (const std::size_t i : order) {
            inodes_[i].position = area.Place(RecordSize(inodes_[i]));
        }
        nids_.resize(inodes_.size());
        for (std::size_t i = 0; i < inodes_.size(); ++i) {
            // A nid is the slot number from the area's start: a record at area byte 4160 has nid
            // 130.
            nids_[i] = (inodes_[i].position - area.Start()) / kSlot;
        }
        if (nids_[0] > 0xFFFF) {
            throw Failure("共享的扩展属性太多，EROFS 根目录的编号超出范围");
        }
        const std::uint64_t blocks = area.EndBlock();
        if (blocks > UINT32_MAX) {
            throw Failure("EROFS 镜像最多 2^32 个块，这些文件需要 " + std::to_string(blocks) +
                          " 个");
        }
        return blocks;
    }

    // The shared ids were computed from the start of this area, which is also where nids are
    // counted from.
    void WriteSharedXattrs() {
        if (!sharedXattrs_.empty()) {
            CountWrittenBytes(sharedXattrs_.size());
            image_.WriteAt(metaStart_ * blockSize_, sharedXattrs_);
        }
    }

    // Flat data gives its start block and compressed data its block count. Devices pack major and
    // minor: major 8 with minor 1 gives 0x801, and minor 300 puts 44 in the low byte and 256
    // shifted left by 12.
    std::uint32_t InfoField(const Inode& inode) const {
        const PlannedEntry& entry = EntryOf(inode);
        switch (Mode(inode)) {
        case kRegularType:
        case kDirectoryType:
        case kSymlinkType:
            return static_cast<std::uint32_t>(
                inode.layout == Layout::CompressedCompact ? inode.dataBlocks : inode.block);
        default:
            return (entry.minor & 0xFF) | ((entry.major & 0xFFF) << 8) |
                   ((entry.minor & ~0xFFu) << 12);
        }
    }

    void PutInodeCore(const Inode& inode, std::size_t number, std::uint8_t* p) const {
        const PlannedMetadata& meta = EntryOf(inode).meta;
        // Example: one shared id and 8 inline bytes make a 24-byte area, counted as (24 - 12) / 4
        // + 1 = 4.
        const std::uint16_t xattrCount =
            XattrAreaSize(inode) == 0
                ? 0
                : static_cast<std::uint16_t>((XattrAreaSize(inode) - kXattrHeaderSize) / 4 + 1);
        // Bit 0 marks the extended form, and the layout takes the bits above it.
        PutLe16(p, static_cast<std::uint16_t>((inode.extended ? 1 : 0) |
                                              (static_cast<unsigned>(inode.layout) << 1)));
        PutLe16(p + 2, xattrCount);
        PutLe16(p + 4, static_cast<std::uint16_t>(meta.mode));
        PutLe32(p + 16, InfoField(inode));
        // Inode numbers are the inode's index plus one, so the root is 1.
        PutLe32(p + 20, static_cast<std::uint32_t>(number + 1));
        if (inode.extended) {
            PutLe64(p + 8, inode.size);
            PutLe32(p + 24, meta.uid);
            PutLe32(p + 28, meta.gid);
            PutLe64(p + 32, static_cast<std::uint64_t>(meta.mtime.seconds));
            PutLe32(p + 40, meta.mtime.nanoseconds);
            PutLe32(p + 44, inode.links);
        } else {
            // These narrowing casts are exact because ChooseInodeFormats chose the compact form
            // only when the values fit.
            PutLe16(p + 6, static_cast<std::uint16_t>(inode.links));
            PutLe32(p + 8, static_cast<std::uint32_t>(inode.size));
            PutLe16(p + 24, static_cast<std::uint16_t>(meta.uid));
            PutLe16(p + 26, static_cast<std::uint16_t>(meta.gid));
        }
    }

    // The 8-byte map header sits at the head rounded up to 8, and the compact index follows it.
    // CompactIndex is given the index's image byte along with the lclusters.
    void PutIndex(const Inode& inode, std::uint8_t* record) const {
        std::uint8_t* header = record + RoundUp(HeadSize(inode), 8);
        PutLe16(header + 4, CompactIndexAdvice(BlockBits(), UsesBigClusters()));
        header[6] = static_cast<std::uint8_t>(params_.compression->algorithm);
        const std::vector<std::uint8_t> index = CompactIndex(
            inode.index, inode.position + IndexStart(inode), BlockBits(), UsesBigClusters());
        std::copy(index.begin(), index.end(), record + IndexStart(inode));
    }

    void WriteInode(const Inode& inode, std::size_t number) {
        // The record starts zero-filled, so fields and padding that are not written stay zero.
        std::vector<std::uint8_t> record(static_cast<std::size_t>(RecordSize(inode)), 0);
        PutInodeCore(inode, number, record.data());
        std::uint8_t* xattrs = record.data() + InodeSize(inode);
        if (XattrAreaSize(inode) != 0) {
            // The header's fifth byte holds the count of shared ids; its other bytes stay zero.
            xattrs[4] = static_cast<std::uint8_t>(inode.sharedXattrs.size());
            xattrs += kXattrHeaderSize;
            for (const std::uint32_t id : inode.sharedXattrs) {
                PutLe32(xattrs, id);
                xattrs += 4;
            }
            std::copy(inode.inlineXattrs.begin(), inode.inlineXattrs.end(), xattrs);
        }
        if (inode.layout == Layout::CompressedCompact) {
            PutIndex(inode, record.data());
        } else if (inode.inlineBytes != 0) {
            // Only flat inline layouts have a tail; compressed records carry their index in that
            // place instead.
            const std::vector<std::uint8_t> tail = InlineTail(inode);
            std::memcpy(record.data() + HeadSize(inode), tail.data(), tail.size());
        }
        CountWrittenBytes(record.size());
        image_.WriteAt(inode.position, record);
    }

    // The one algorithm in use and its configuration: lz4's window (the
    // whole 64 KiB its compressor uses) and largest cluster, or lzma's
    // dictionary.
    void PutConfig(std::uint8_t* super, std::uint8_t* config) const {
        // The superblock field at 84 becomes a one-bit mask, 1 shifted by the algorithm's number,
        // and the configuration record starts with its own length, 14.
        const ErofsCompressionSettings& settings = *params_.compression;
        PutLe16(super + 84,
                static_cast<std::uint16_t>(1u << static_cast<unsigned>(settings.algorithm)));
        PutLe16(config, kConfigSize - 2);
        // lzma's record holds only the dictionary size; the rest stays zero.
        if (settings.algorithm == ErofsAlgorithm::Lzma) {
            PutLe32(config + 2, settings.lzmaDictionary);
            return;
        }
        PutLe16(config + 2, kLz4Window);
        PutLe16(config + 4, static_cast<std::uint16_t>(settings.clusterBlocks));
    }

    void WriteSuperblock(std::uint64_t blocks) {
        // The buffer spans every block before the first data block, so the configuration record
        // and the zero padding around the superblock are written with it.
        std::vector<std::uint8_t> head(static_cast<std::size_t>(FirstDataBlock() * blockSize_), 0);
        std::uint8_t* p = head.data() + kErofsSuperOffset;
        PutLe32(p, kErofsMagic);
        PutLe32(p + 8, kErofsCompatChecksum | 0x2); // sb_csum, mtime
        p[12] = static_cast<std::uint8_t>(BlockBits());
        PutLe16(p + 14, static_cast<std::uint16_t>(nids_[0]));
        PutLe64(p + 16, inodes_.size());
        PutLe64(p + 24, params_.buildTime);
        PutLe32(p + 32, params_.buildTimeNanoseconds);
        PutLe32(p + 36, static_cast<std::uint32_t>(blocks));
        PutLe32(p + 40, static_cast<std::uint32_t>(metaStart_));
        PutLe32(p + 44, static_cast<std::uint32_t>(metaStart_));
        std::memcpy(p + 48, params_.uuid.data(), params_.uuid.size());
        std::memcpy(p + 64, params_.volumeName.data(),
                    std::min<std::size_t>(16, params_.volumeName.size()));
        std::uint32_t incompat = 0;
        if (compressedFiles_) {
            incompat |= kErofsIncompatZeroPadding;
        }
        if (UsesConfigs()) {
            incompat |= kErofsIncompatCompressionConfigs;
            PutConfig(p, head.data() + kSuperblockEnd);
        } else if (compressedFiles_) {
            PutLe16(p + 84, kLz4Window);
        }
        PutLe32(p + 80, incompat);
        // The checksum runs from the superblock's start to the end of the first block while its
        // own field is still zero; head was zero-filled and p + 4 is written only after.
        const std::size_t checked =
            blockSize_ > kErofsSuperOffset ? blockSize_ - kErofsSuperOffset : blockSize_;
        PutLe32(p + 4, Crc32cUpdate(0xFFFFFFFF, std::span(p, checked)));
        CountWrittenBytes(head.size());
        image_.WriteAt(0, head);
    }

    File& image_;
    const std::vector<PlannedEntry>& plan_;
    const ErofsWriteParameters& params_;
    Progress& progress_;
    std::uint32_t blockSize_;
    // Index 0 is the root, made from plan entry 0; the other inodes follow in the plan order of
    // their first names.
    std::vector<Inode> inodes_;
    std::vector<std::size_t> inodeOf_; // plan index to inode
    std::vector<std::uint64_t> nids_;  // by inode, once the metadata is placed
    std::vector<std::uint8_t> sharedXattrs_;
    std::uint64_t cursor_ = 0; // the next free block
    // First block of the metadata area, after all data; the superblock records it as the base for
    // both nids and shared xattr ids.
    std::uint64_t metaStart_ = 0;
    bool compressedFiles_ = false;
    std::unique_ptr<ErofsCompressionQueue> queue_; // while the files' data is stored
};

} // namespace

// Each call builds a fresh ImageWriter, since Write depends on state it fills in as it runs.
ErofsWriteResult WriteErofsImage(File& image, const std::vector<PlannedEntry>& plan,
                                 const ErofsWriteParameters& params, Progress& progress) {
    return ImageWriter(image, plan, params, progress).Write();
}

} // namespace tandrel::kit
