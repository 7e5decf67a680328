/*
 * Maps byte offsets of one EROFS inode to extents and reads the bytes behind them, for flat,
 * chunk-based and compressed layouts. MapAt picks the mapper by layout; for compressed files the
 * constructor first runs PrepareCompressed, whose header fields and tail position MapCompressed
 * then relies on through Load, FindHead, ExtentEnd and ClusterBlocks. Decoded keeps the last
 * decoded extent in decoded_, keyed by decodedFrom_, and shares the scratch buffer input_ with
 * Pass. Pass feeds one extent's bytes to a sink, reading fragment extents through the packed
 * inode's own ReadAt. ForEach, ForEachExtent and ReadAt walk extents in order, each continuing at
 * the end of the previous one.
 */
#include "erofs/erofs_data.h"

#include "console/console.h"
#include "core/little_endian.h"
#include "erofs/erofs_decompress.h"

#include <algorithm>
#include <cstring>

namespace tandrel::kit {
namespace {

// Lcluster types of the compressed indexes.
constexpr std::uint8_t kPlain = 0;
// Both head types start an extent; AlgorithmOf takes a kHead2 head's algorithm from the high
// nibble of the header's algorithm byte and a kHead1 head's from the low nibble.
constexpr std::uint8_t kHead1 = 1;
constexpr std::uint8_t kNonHead = 2;
constexpr std::uint8_t kHead2 = 3;

// Map header advice bits.
constexpr std::uint16_t kAdviseCompacted2B = 0x1; // compact indexes
// Shares bit 0x1 with kAdviseCompacted2B; which meaning applies depends on whether the indexes are
// compact, and PrepareCompressed tests this one only for full indexes.
constexpr std::uint16_t kAdviseExtents = 0x1;     // full indexes: extent records
constexpr std::uint16_t kAdviseBigCluster1 = 0x2;
constexpr std::uint16_t kAdviseBigCluster2 = 0x4;
constexpr std::uint16_t kAdviseInlineCluster = 0x8;
constexpr std::uint16_t kAdviseInterlaced = 0x10;
constexpr std::uint16_t kAdviseFragment = 0x20;

// When set in a non-head's field, the other bits are the block count of a big physical cluster
// rather than a distance back to the head.
constexpr std::uint16_t kBlockCountFlag = 0x800; // a non-head's delta carrying a block count
constexpr std::uint16_t kChunkBitsMask = 0x1F;
constexpr std::uint16_t kChunkIndexes = 0x20;
// A chunk entry holding this block number maps no data, so MapChunk leaves the extent's kind unset
// for it.
constexpr std::uint32_t kNullBlock = 0xFFFFFFFF;
// MapCompressed rejects any physical cluster larger than this.
constexpr std::uint64_t kMaxClusterBytes = 1 << 20;
// Pass copies direct and fragment data in pieces of at most this size, so input_ never grows
// beyond it for those extents.
constexpr std::size_t kPiece = 1 << 20;

// Plain clusters count as heads too: only a non-head continues an extent that started earlier.
bool IsHead(std::uint8_t type) {
    return type != kNonHead;
}

// For example RoundUp(1002, 8) is 1008, and a value already on a multiple, like 1008, stays
// unchanged.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

// The `lowBits` low bits and the 2-bit type above them of the entry that
// starts `bit` bits into a compact pack.
std::uint32_t CompactField(const std::uint8_t* pack, unsigned bit, unsigned lowBits,
                           std::uint8_t& type) {
    // Reads four little-endian bytes from the byte holding `bit` and drops the bits below it;
    // since lowBits is at most 14, the field plus its type and a shift of up to 7 always fit in
    // those 32 bits.
    const std::uint32_t value = Le32(pack + bit / 8) >> (bit % 8);
    type = static_cast<std::uint8_t>((value >> lowBits) & 3);
    return value & ((std::uint32_t{1} << lowBits) - 1);
}

} // namespace

// Only non-empty compressed files read their map header here; `packed` may be null, and Pass then
// throws only if it meets a fragment extent.
ErofsFileData::ErofsFileData(ErofsImage& image, const ErofsInode& inode, ErofsFileData* packed)
    : image_(image), inode_(inode), packed_(packed) {
    if ((inode_.layout == ErofsLayout::CompressedFull ||
         inode_.layout == ErofsLayout::CompressedCompact) &&
        inode_.size != 0) {
        PrepareCompressed();
    }
}

std::string ErofsFileData::Where() const {
    return "inode " + std::to_string(inode_.nid);
}

// Callers rely on the returned extent containing `offset` and step to its end to reach the next
// one.
ErofsExtent ErofsFileData::MapAt(std::uint64_t offset) {
    switch (inode_.layout) {
    case ErofsLayout::FlatPlain:
    case ErofsLayout::FlatInline:
        return MapFlat(offset);
    case ErofsLayout::ChunkBased:
        return MapChunk(offset);
    case ErofsLayout::CompressedFull:
    case ErofsLayout::CompressedCompact:
        return MapCompressed(offset);
    }
    throw ErofsDamage(Where() + " 的数据布局未知");
}

// Flat files: whole blocks from the first block, and for the inline layout
// the last partial block right after the inode, inside the same block.
ErofsExtent ErofsFileData::MapFlat(std::uint64_t offset) const {
    const std::uint64_t blockSize = image_.BlockSize();
    std::uint64_t stored = inode_.size;
    if (inode_.layout == ErofsLayout::FlatInline) {
        // Inline files store whole blocks up to the block holding the last byte; for a 10000-byte
        // file with 4096-byte blocks, 9999 / 4096 * 4096 gives 8192 bytes in blocks and 1808 bytes
        // inline.
        stored = (inode_.size - 1) / blockSize * blockSize;
    }
    ErofsExtent extent;
    extent.kind = ErofsExtent::Kind::Direct;
    // Every offset inside the block-stored part maps to a single Direct extent covering all of it,
    // starting at the block named in the inode's info field.
    if (offset < stored) {
        extent.length = stored;
        extent.physical = image_.BlockPosition(inode_.info);
        image_.CheckRange(extent.physical, stored, Where() + " 的数据超出镜像");
        return extent;
    }
    extent.logical = stored;
    extent.length = inode_.size - stored;
    extent.physical = inode_.BodyEnd();
    // The inline tail must end within the block where the inode body ends.
    if (extent.physical % blockSize + extent.length > blockSize) {
        throw ErofsDamage(Where() + " 的内联数据跨越了块边界");
    }
    image_.CheckRange(extent.physical, extent.length, Where() + " 的内联数据超出镜像");
    return extent;
}

// Chunk-based files: an array of 4-byte block numbers or 8-byte chunk
// indexes after the inode; a null block is a hole.
ErofsExtent ErofsFileData::MapChunk(std::uint64_t offset) {
    // The low 16 bits of the info field hold the chunk size exponent and the flag choosing 8-byte
    // chunk indexes.
    const std::uint32_t format = inode_.info & 0xFFFF;
    if (!image_.Super().Has(kErofsIncompatChunkedFile)) {
        throw ErofsDamage(Where() + " 按块存放，而镜像没有该特性");
    }
    if ((format & ~(kChunkBitsMask | kChunkIndexes)) != 0) {
        throw ErofsDamage(Where() + " 的分块格式 " + std::to_string(format) + " 不受支持");
    }
    // The chunk size is the block size shifted by the low five format bits; with 12 block bits and
    // a value of 3, chunks are 2^15 = 32768 bytes.
    const std::uint32_t chunkBits = image_.Super().blockBits + (format & kChunkBitsMask);
    if (chunkBits > 40) {
        throw ErofsDamage(Where() + " 的分块大小不合理");
    }
    const std::uint64_t unit = (format & kChunkIndexes) != 0 ? 8 : 4;
    const std::uint64_t chunk = offset >> chunkBits;
    // The entry array starts at the body's end rounded up to the entry size; a body ending at 1002
    // with 8-byte entries puts chunk 3's entry at 1008 + 24 = 1032.
    const std::uint64_t position = RoundUp(inode_.BodyEnd(), unit) + chunk * unit;
    image_.CheckRange(position, unit, Where() + " 的分块索引超出镜像");
    std::uint8_t entry[8];
    image_.Read(position, std::span(entry, unit));
    std::uint32_t block = Le32(entry);
    if (unit == 8) {
        // In an 8-byte index, bytes 2 and 3 name a device; any device but zero is reported as a
        // Failure rather than as damage.
        if (Le16(entry + 2) != 0) {
            throw Failure("EROFS 镜像的文件数据在另一个设备上（" + Where() +
                          "），本工具只能读取单个镜像");
        }
        block = Le32(entry + 4);
    }
    ErofsExtent extent;
    extent.logical = chunk << chunkBits;
    // The last chunk is cut to the file's end: a 100000-byte file with 32768-byte chunks gets a
    // final chunk from 98304 of 1696 bytes.
    extent.length = std::min(std::uint64_t{1} << chunkBits, inode_.size - extent.logical);
    if (block != kNullBlock) {
        extent.kind = ErofsExtent::Kind::Direct;
        extent.physical = image_.BlockPosition(block);
        image_.CheckRange(extent.physical, extent.length, Where() + " 的分块数据超出镜像");
    }
    return extent;
}

// Reads the map header after the inode (8-byte aligned) and, for files whose
// last extent is inline or a fragment, finds that extent's head.
void ErofsFileData::PrepareCompressed() {
    const ErofsSuperblock& super = image_.Super();
    // The map header sits at the first 8-byte boundary after the inode body.
    const std::uint64_t header = RoundUp(inode_.BodyEnd(), 8);
    std::uint8_t h[8];
    image_.CheckRange(header, 8, Where() + " 的压缩索引头超出镜像");
    image_.Read(header, h);
    compact_ = inode_.layout == ErofsLayout::CompressedCompact;
    // The top bit of the header's last byte marks a file kept entirely in the packed inode; the
    // remaining 63 bits of the first eight bytes give its offset there, and no indexes are set up.
    if ((h[7] & 0x80) != 0) {
        if (!super.Has(kErofsIncompatFragments)) {
            throw ErofsDamage(Where() + " 标记为片段，而镜像没有片段特性");
        }
        wholeFragment_ = true;
        fragmentOffset_ = Le64(h) & ~(std::uint64_t{1} << 63);
        return;
    }
    // Bytes 4 and 5 hold the advice bits, byte 6 the two algorithm nibbles, and the low nibble of
    // byte 7 the lcluster size's exponent above the block size.
    advise_ = Le16(h + 4);
    algorithms_ = h[6];
    clusterBits_ = super.blockBits + (h[7] & 0x0F);
    if (!compact_ && (advise_ & kAdviseExtents) != 0) {
        throw Failure("EROFS 镜像使用了本工具不支持的压缩区段记录（" + Where() + "）");
    }
    // Compact indexes allow lclusters up to 2^14 bytes and full indexes up to 2^16.
    if (clusterBits_ > (compact_ ? 14u : 16u)) {
        throw ErofsDamage(Where() + " 的逻辑簇大小 2^" + std::to_string(clusterBits_) +
                          " 不受支持");
    }
    if ((advise_ & (kAdviseBigCluster1 | kAdviseBigCluster2)) != 0 &&
        !super.Has(kErofsIncompatCompressionConfigs)) {
        throw ErofsDamage(Where() + " 使用大物理簇，而镜像没有该特性");
    }
    const std::uint64_t blockSize = image_.BlockSize();
    // One index per block of file size, rounded up: a 10000-byte file with 4096-byte blocks has 3.
    indexCount_ = inode_.size / blockSize + (inode_.size % blockSize != 0 ? 1 : 0);
    // Compact indexes follow the 8-byte header directly; full indexes start 16 bytes after it.
    indexStart_ = compact_ ? header + 8 : header + 16;
    // Checked at 2 bytes per entry for compact indexes, the smallest an entry can take;
    // LoadCompact checks each pack it reads as well.
    image_.CheckRange(indexStart_, indexCount_ * (compact_ ? 2 : 8),
                      Where() + " 的压缩索引超出镜像");
    const bool inlineTail = (advise_ & kAdviseInlineCluster) != 0;
    const bool fragmentTail = (advise_ & kAdviseFragment) != 0;
    if ((inlineTail && !super.Has(kErofsIncompatTailPacking)) ||
        (fragmentTail && !super.Has(kErofsIncompatFragments))) {
        throw ErofsDamage(Where() + " 的尾部布局与镜像的特性不符");
    }
    if (!inlineTail && !fragmentTail) {
        return;
    }
    const std::uint64_t last = inode_.size - 1;
    // The inline tail data begins right after the index pack holding the last byte's lcluster.
    inlinePosition_ = Load(last >> clusterBits_).nextPack;
    const Head tail = FindHead(last);
    hasTail_ = true;
    // The tail extent is recognised later by its head's lcluster number, which ExtentEnd and
    // MapCompressed compare against.
    tailHead_ = tail.lcn;
    if (inlineTail) {
        inlineSize_ = Le16(h + 2);
        if (inlinePosition_ % blockSize + inlineSize_ > blockSize) {
            throw ErofsDamage(Where() + " 的内联压缩数据跨越了块边界");
        }
        image_.CheckRange(inlinePosition_, inlineSize_, Where() + " 的内联压缩数据超出镜像");
    } else {
        // A fragment tail's offset comes from the header's first four bytes; with full indexes the
        // tail head's block field is shifted into the bits above them.
        fragmentOffset_ = Le32(h);
        if (!compact_) {
            fragmentOffset_ |= tail.cluster.block << 32;
        }
    }
}

ErofsFileData::Lcluster ErofsFileData::Load(std::uint64_t lcn) {
    // Each caller walking indexes goes through here, so no lcn past the file's index count is ever
    // read.
    if (lcn >= indexCount_) {
        throw ErofsDamage(Where() + " 的压缩索引 " + std::to_string(lcn) + " 超出范围");
    }
    return compact_ ? LoadCompact(lcn) : LoadFull(lcn);
}

// Full indexes: 8 bytes per lcluster.
ErofsFileData::Lcluster ErofsFileData::LoadFull(std::uint64_t lcn) {
    const std::uint64_t position = indexStart_ + lcn * 8;
    std::uint8_t raw[8];
    image_.Read(position, raw);
    Lcluster cluster;
    // The type is the low two bits of the entry's first 16-bit word.
    cluster.type = static_cast<std::uint8_t>(Le16(raw) & 3);
    cluster.nextPack = position + 8;
    if (cluster.type == kNonHead) {
        // A non-head entry gives no offset inside its lcluster, so it is set to the full lcluster
        // size.
        cluster.clusterOffset = std::uint32_t{1} << clusterBits_;
        cluster.delta = Le16(raw + 4);
        // ClusterBlocks reads a block count from the entry right after its head, so such an
        // entry's distance back is taken as 1.
        if ((cluster.delta & kBlockCountFlag) != 0) {
            if ((advise_ & (kAdviseBigCluster1 | kAdviseBigCluster2)) == 0) {
                throw ErofsDamage(Where() + " 的压缩索引给出了块数，而文件没有大物理簇");
            }
            cluster.blocks = cluster.delta & ~kBlockCountFlag;
            cluster.delta = 1;
        }
        return cluster;
    }
    cluster.clusterOffset = Le16(raw + 2);
    // A head's offset is where its extent starts inside the lcluster, so it must lie below the
    // lcluster size.
    if (cluster.clusterOffset >= (std::uint32_t{1} << clusterBits_)) {
        throw ErofsDamage(Where() + " 的压缩索引簇内偏移超出逻辑簇");
    }
    cluster.block = Le32(raw + 4);
    return cluster;
}

// Compact indexes: packs of 2 entries in 8 bytes (4B) or 16 entries in 32
// bytes (2B), each pack ending with a 32-bit base block. A few 4B entries
// first bring the 2B packs to a 32-byte boundary; 2B packs are used for as
// many whole packs as fit, 4B again after them.
ErofsFileData::Lcluster ErofsFileData::LoadCompact(std::uint64_t lcn) {
    // The 4-byte entries needed to bring indexStart_ up to a 32-byte boundary, from 0 to 7: a
    // start at 8 past a boundary gives (24 / 4) & 7 = 6, and a start on a boundary gives 8 & 7 =
    // 0.
    const std::uint64_t initial4B = ((32 - indexStart_ % 32) / 4) & 7;
    std::uint64_t packed2B = 0;
    // Only whole 16-entry packs use 2-byte entries: 50 indexes after 6 initial ones give 44 / 16 *
    // 16 = 32 entries in two packs, and the last 12 use 4 bytes again.
    if ((advise_ & kAdviseCompacted2B) != 0 && initial4B < indexCount_) {
        packed2B = (indexCount_ - initial4B) / 16 * 16;
    }
    std::uint64_t position = indexStart_;
    std::uint64_t rest = lcn;
    unsigned shift = 2; // log2 of the bytes an entry takes on average
    // With 6 initial entries and 32 packed ones, lcn 10 falls at 24 + 4 * 2 bytes past the start,
    // and lcn 45 falls at 24 + 64 + 7 * 4.
    if (rest >= initial4B) {
        position += initial4B * 4;
        rest -= initial4B;
        if (rest < packed2B) {
            shift = 1;
        } else {
            position += packed2B * 2;
            rest -= packed2B;
        }
    }
    position += rest << shift;
    const unsigned perPack = shift == 2 ? 2 : 16;
    // A 2-byte pack gives each entry 14 bits, 12 of them for the value and 2 for the type, so
    // lclusters above 2^12 bytes cannot be described.
    if (shift == 1 && clusterBits_ > 12) {
        throw ErofsDamage(Where() + " 的 2 字节压缩索引用于过大的逻辑簇");
    }
    const std::uint64_t packBytes = std::uint64_t{perPack} << shift;
    // Packs are aligned to their own size: 4-byte packs because the index area starts 8 bytes past
    // an 8-byte boundary, 2-byte packs because the initial 4-byte entries reach a 32-byte
    // boundary.
    const std::uint64_t packStart = position / packBytes * packBytes;
    std::uint8_t pack[32];
    image_.CheckRange(packStart, packBytes, Where() + " 的压缩索引超出镜像");
    image_.Read(packStart, std::span(pack, static_cast<std::size_t>(packBytes)));
    const unsigned lowBits = std::max(clusterBits_, 12u);
    // The 4-byte base takes the pack's last 32 bits, leaving 16 bits per entry in an 8-byte pack
    // and 14 in a 32-byte pack.
    const auto entryBits = static_cast<unsigned>((packBytes - 4) * 8 / perPack);
    int index = static_cast<int>((position - packStart) >> shift);

    Lcluster cluster;
    cluster.nextPack = packStart + packBytes;
    std::uint8_t type = 0;
    std::uint32_t low = CompactField(pack, entryBits * static_cast<unsigned>(index), lowBits, type);
    cluster.type = type;
    const bool big = (advise_ & kAdviseBigCluster1) != 0;
    if (type == kNonHead) {
        cluster.clusterOffset = std::uint32_t{1} << clusterBits_;
        if ((low & kBlockCountFlag) != 0) {
            if (!big) {
                throw ErofsDamage(Where() + " 的压缩索引给出了块数，而文件没有大物理簇");
            }
            cluster.blocks = low & ~kBlockCountFlag;
            cluster.delta = 1;
        } else if (index + 1 != static_cast<int>(perPack)) {
            cluster.delta = low;
        } else {
            // The last entry of a pack holds the distance forward; the
            // distance back follows from the entry before it.
            std::uint8_t previousType = 0;
            std::uint32_t previous = CompactField(
                pack, entryBits * static_cast<unsigned>(index - 1), lowBits, previousType);
            if (previousType != kNonHead) {
                previous = 0;
            } else if ((previous & kBlockCountFlag) != 0) {
                previous = 1;
            }
            cluster.delta = previous + 1;
        }
        return cluster;
    }
    cluster.clusterOffset = low;
    // The head's block: the pack's base plus the blocks of the clusters whose
    // heads come before it in the pack.
    std::uint64_t blocks = big ? 0 : 1;
    while (index > 0) {
        --index;
        low = CompactField(pack, entryBits * static_cast<unsigned>(index), lowBits, type);
        if (!big) {
            if (type == kNonHead) {
                index -= static_cast<int>(low);
            }
            if (index >= 0) {
                ++blocks;
            }
        } else if (type == kNonHead) {
            if ((low & kBlockCountFlag) != 0) {
                --index;
                blocks += low & ~kBlockCountFlag;
            } else if (low <= 1) {
                // In big-cluster packs a distance of 0 or 1 is rejected here.
                throw ErofsDamage(Where() + " 的压缩索引距离无效");
            } else {
                index -= static_cast<int>(low) - 2;
            }
        } else {
            ++blocks;
        }
    }
    cluster.block = Le32(pack + packBytes - 4) + blocks;
    return cluster;
}

// The head lcluster of the extent holding `offset`, found by walking back.
ErofsFileData::Head ErofsFileData::FindHead(std::uint64_t offset) {
    Head head;
    head.lcn = offset >> clusterBits_;
    head.cluster = Load(head.lcn);
    std::uint64_t delta = head.cluster.delta;
    // A head whose extent starts after `offset` inside its lcluster means `offset` belongs to the
    // previous extent: with 12 cluster bits, offset 8200 lands 8 bytes into lcn 2, and a head
    // offset of 100 sends the walk back to lcn 1.
    if (IsHead(head.cluster.type)) {
        if ((offset & ((std::uint64_t{1} << clusterBits_) - 1)) >= head.cluster.clusterOffset) {
            return head;
        }
        delta = 1;
    }
    // No extent is longer than kMaxDecodedExtent, so no head lies farther
    // back than that (and one lcluster).
    const std::uint64_t origin = head.lcn;
    while (true) {
        // A zero distance would never advance, and a distance past lcn 0 would wrap around; the
        // length bound stops a walk through damaged indexes.
        if (delta == 0 || delta > head.lcn ||
            ((origin - head.lcn + delta) << clusterBits_) > kMaxDecodedExtent + (1u << 16)) {
            throw ErofsDamage(Where() + " 的压缩索引找不到区段的开头");
        }
        head.lcn -= delta;
        head.cluster = Load(head.lcn);
        if (IsHead(head.cluster.type)) {
            return head;
        }
        delta = head.cluster.delta;
    }
}

// Where the extent starting at `start` ends: the next head's start, or the
// end of the file.
std::uint64_t ErofsFileData::ExtentEnd(const Head& head, std::uint64_t start) {
    // The tail extent, inline or fragment, always runs to the end of the file.
    if (hasTail_ && head.lcn == tailHead_) {
        return inode_.size;
    }
    for (std::uint64_t lcn = head.lcn + 1; lcn < indexCount_; ++lcn) {
        const std::uint64_t at = lcn << clusterBits_;
        if (at >= inode_.size) {
            break;
        }
        if (at - start > kMaxDecodedExtent) {
            throw ErofsDamage(Where() + " 的压缩区段超过 " +
                              std::to_string(kMaxDecodedExtent >> 20) + " MiB");
        }
        const Lcluster next = Load(lcn);
        if (IsHead(next.type)) {
            // The next head's start, cut to the file size, ends this extent.
            return std::min(inode_.size, at + next.clusterOffset);
        }
    }
    return inode_.size;
}

// Blocks of the head's physical cluster: one lcluster's worth, or for big
// clusters the count the first non-head after it carries.
std::uint64_t ErofsFileData::ClusterBlocks(const Head& head) {
    // One lcluster's worth of blocks: 14 cluster bits over 12 block bits gives 4.
    const std::uint64_t single = std::uint64_t{1} << (clusterBits_ - image_.Super().blockBits);
    // Each head type has its own big-cluster advice bit.
    const bool big = head.cluster.type == kHead1 ? (advise_ & kAdviseBigCluster1) != 0
                                                 : (advise_ & kAdviseBigCluster2) != 0;
    if (!big || head.lcn + 1 >= indexCount_) {
        return single;
    }
    const Lcluster next = Load(head.lcn + 1);
    if (IsHead(next.type)) {
        return single;
    }
    if (next.blocks == 0) {
        throw ErofsDamage(Where() + " 的大物理簇没有块数");
    }
    return next.blocks;
}

ErofsAlgorithm ErofsFileData::AlgorithmOf(std::uint8_t type) const {
    // Only compressed heads reach this; the algorithm must also be one the image declares in its
    // compression settings.
    const unsigned algorithm = type == kHead2 ? algorithms_ >> 4 : algorithms_ & 0x0F;
    if (algorithm >= kErofsAlgorithmCount ||
        (image_.Compression().algorithms & (1u << algorithm)) == 0) {
        throw ErofsDamage(Where() + " 使用了镜像未声明的压缩算法 " + std::to_string(algorithm));
    }
    return static_cast<ErofsAlgorithm>(algorithm);
}

std::uint16_t ErofsFileData::Algorithms() const {
    if (indexCount_ == 0) {
        return 0;
    }
    std::uint16_t used = static_cast<std::uint16_t>(1u << (algorithms_ & 0x0F));
    if (image_.Super().Has(kErofsIncompatDeviceTable)) { // compressed head 2 in use
        used |= static_cast<std::uint16_t>(1u << (algorithms_ >> 4));
    }
    return used;
}

ErofsExtent ErofsFileData::MapCompressed(std::uint64_t offset) {
    ErofsExtent extent;
    // A whole-file fragment is one extent covering the file, read later from the packed inode at
    // fragmentOffset_.
    if (wholeFragment_) {
        extent.kind = ErofsExtent::Kind::Fragment;
        extent.length = inode_.size;
        extent.physical = fragmentOffset_;
        return extent;
    }
    const Head head = FindHead(offset);
    // The extent starts at its head's lcluster plus the head's offset inside it.
    extent.logical = (head.lcn << clusterBits_) + head.cluster.clusterOffset;
    const std::uint64_t end = ExtentEnd(head, extent.logical);
    if (extent.logical > offset || end <= offset) {
        throw ErofsDamage(Where() + " 的压缩索引前后矛盾");
    }
    extent.length = end - extent.logical;
    const bool tail = hasTail_ && head.lcn == tailHead_;
    if (tail && (advise_ & kAdviseInlineCluster) != 0) {
        extent.physical = inlinePosition_;
        extent.physicalLength = inlineSize_;
    } else if (tail) {
        // A fragment tail leaves physicalLength unset; Pass reads it through the packed inode
        // rather than from this inode's clusters.
        extent.kind = ErofsExtent::Kind::Fragment;
        extent.physical = fragmentOffset_;
        return extent;
    } else {
        extent.physicalLength = ClusterBlocks(head) << image_.Super().blockBits;
        if (extent.physicalLength > kMaxClusterBytes) {
            throw ErofsDamage(Where() + " 的物理簇超过 1 MiB");
        }
        extent.physical = image_.BlockPosition(head.cluster.block);
        image_.CheckRange(extent.physical, extent.physicalLength, Where() + " 的压缩簇超出镜像");
    }
    if (head.cluster.type == kPlain) {
        extent.kind = ErofsExtent::Kind::Plain;
        if (extent.length > extent.physicalLength) {
            throw ErofsDamage(Where() + " 的未压缩簇比它的区段短");
        }
        if ((advise_ & kAdviseInterlaced) != 0) {
            // Interlaced plain clusters are stored rotated by the extent's start within a block:
            // an extent from 5000 with 4096-byte blocks gets rotation 904.
            extent.rotation = static_cast<std::uint32_t>(extent.logical % image_.BlockSize());
        }
        return extent;
    }
    if (extent.length > kMaxDecodedExtent) {
        throw ErofsDamage(Where() + " 的压缩区段过长");
    }
    extent.kind = ErofsExtent::Kind::Compressed;
    extent.algorithm = AlgorithmOf(head.cluster.type);
    return extent;
}

const std::vector<std::uint8_t>& ErofsFileData::Decoded(const ErofsExtent& extent) {
    // Only the most recently decoded extent is kept, so repeated reads within one extent decode it
    // once.
    if (decodedFrom_ == extent.logical) {
        return decoded_;
    }
    // Cleared before decoding so that an exception leaves no stale match for the next call.
    decodedFrom_ = UINT64_MAX;
    input_.resize(static_cast<std::size_t>(extent.physicalLength));
    image_.Read(extent.physical, input_);
    decoded_.resize(static_cast<std::size_t>(extent.length));
    if (extent.kind == ErofsExtent::Kind::Plain) {
        // Stored from `rotation` bytes into the cluster, wrapping round.
        const std::size_t start = extent.rotation % input_.size();
        // With a 4096-byte cluster, rotation 904 and a 4000-byte extent, 3192 bytes come from
        // offset 904 onward and the remaining 808 from the cluster's start.
        const std::size_t first = std::min(decoded_.size(), input_.size() - start);
        std::memcpy(decoded_.data(), input_.data() + start, first);
        std::memcpy(decoded_.data() + first, input_.data(), decoded_.size() - first);
    } else {
        std::span<const std::uint8_t> input(input_);
        // Every algorithm but lz4 is padded, and lz4 too once the image has the zero-padding
        // feature.
        const bool padded = extent.algorithm != ErofsAlgorithm::Lz4 ||
                            image_.Super().Has(kErofsIncompatZeroPadding);
        if (padded) {
            // Compressed data ends at the cluster's end; zeros lead up to it
            // within the first block.
            const std::size_t scan = std::min<std::size_t>(input.size(), image_.BlockSize());
            const auto first = std::find_if(input.begin(), input.begin() + scan,
                                            [](std::uint8_t byte) { return byte != 0; });
            if (first == input.begin() + scan) {
                throw ErofsDamage(Where() + " 的压缩簇是空的");
            }
            input = input.subspan(static_cast<std::size_t>(first - input.begin()));
        }
        DecodeErofsCluster(extent.algorithm, image_.Compression(), input, decoded_);
    }
    decodedFrom_ = extent.logical;
    return decoded_;
}

// Passes `length` bytes of `extent` from `from` bytes into it.
void ErofsFileData::Pass(const ErofsExtent& extent, std::uint64_t from, std::uint64_t length,
                         const ErofsDataSink& sink) {
    switch (extent.kind) {
    case ErofsExtent::Kind::Hole:
        return;
    case ErofsExtent::Kind::Plain:
    case ErofsExtent::Kind::Compressed: {
        // A decoded extent reaches the sink in one call, from `from` for `length` bytes.
        const std::vector<std::uint8_t>& bytes = Decoded(extent);
        sink(extent.logical + from, std::span(bytes).subspan(static_cast<std::size_t>(from),
                                                             static_cast<std::size_t>(length)));
        return;
    }
    case ErofsExtent::Kind::Direct:
    case ErofsExtent::Kind::Fragment:
        break;
    }
    if (extent.kind == ErofsExtent::Kind::Fragment && packed_ == nullptr) {
        throw ErofsDamage(Where() + " 的数据在片段中，而镜像没有可用的打包 inode");
    }
    // input_ is also Decoded's scratch buffer; decoded_ is kept apart, so reusing input_ here
    // leaves the cached decoding intact.
    input_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, kPiece)));
    while (length > 0) {
        ThrowIfStopRequested();
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPiece));
        const std::span<std::uint8_t> out(input_.data(), piece);
        if (extent.kind == ErofsExtent::Kind::Direct) {
            image_.Read(extent.physical + from, out);
        } else {
            // Fragment bytes come from the packed inode at the fragment's offset plus `from`,
            // through that inode's own mapping.
            packed_->ReadAt(extent.physical + from, out);
        }
        sink(extent.logical + from, out);
        from += piece;
        length -= piece;
    }
}

void ErofsFileData::ForEach(const ErofsDataSink& sink) {
    // Holes call the sink not at all, so the sink sees gaps where the file has holes.
    std::uint64_t offset = 0;
    while (offset < inode_.size) {
        ThrowIfStopRequested();
        const ErofsExtent extent = MapAt(offset);
        const std::uint64_t from = offset - extent.logical;
        Pass(extent, from, extent.length - from, sink);
        // The next extent starts where this one ends, so after the first one `from` is zero.
        offset = extent.logical + extent.length;
    }
}

// Walks the same extents as ForEach but hands each one over without reading its bytes.
void ErofsFileData::ForEachExtent(const std::function<void(const ErofsExtent&)>& use) {
    std::uint64_t offset = 0;
    while (offset < inode_.size) {
        ThrowIfStopRequested();
        const ErofsExtent extent = MapAt(offset);
        use(extent);
        offset = extent.logical + extent.length;
    }
}

void ErofsFileData::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    // Testing the size against `inode_.size - offset`, after checking the offset, keeps the sum
    // from overflowing.
    if (offset > inode_.size || buffer.size() > inode_.size - offset) {
        throw ErofsDamage(Where() + " 的数据比所需的短（需要第 " + std::to_string(offset) +
                          " 字节起的 " + std::to_string(buffer.size()) + " 字节，文件只有 " +
                          std::to_string(inode_.size) + " 字节）");
    }
    while (!buffer.empty()) {
        const ErofsExtent extent = MapAt(offset);
        const std::uint64_t from = offset - extent.logical;
        const auto piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), extent.length - from));
        // Holes read back as zeros.
        if (extent.kind == ErofsExtent::Kind::Hole) {
            std::memset(buffer.data(), 0, piece);
        } else {
            Pass(extent, from, piece, [&](std::uint64_t at, std::span<const std::uint8_t> bytes) {
                // The sink's position is relative to the file, so subtracting `offset` places
                // pieces, whether one decoded span or several direct pieces, at the right spot in
                // the buffer.
                std::memcpy(buffer.data() + (at - offset), bytes.data(), bytes.size());
            });
        }
        buffer = buffer.subspan(piece);
        offset += piece;
    }
}

} // namespace tandrel::kit
