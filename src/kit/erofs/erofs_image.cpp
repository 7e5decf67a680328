/*
 * Opens an EROFS image on a block device and validates its superblock before anything else reads
 * it. The constructor parses the superblock at byte 1024, then checks sizes and features, then the
 * CRC-32C when present, then the compression records, each step relying on those before. After
 * that, every read passes CheckRange, and reads of a block or less go through a 16-slot cache
 * replaced in turn. Inodes are found by nid in 32-byte slots from the metadata block, and
 * WillReadInodes turns batches of nids into read-ahead hints.
 */
#include "erofs/erofs_image.h"

#include "core/crc32c.h"
#include "core/little_endian.h"

#include <algorithm>
#include <cstring>

namespace tandrel::kit {
namespace {

constexpr std::size_t kCacheSlots = 16;
constexpr std::uint32_t kMinBlockBits = 9;  // 512 bytes
constexpr std::uint32_t kMaxBlockBits = 16; // 64 KiB
constexpr std::uint16_t kKnownInodeFormatBits = 0x1F;
// These are limits this reader accepts from the compression records: an lzma dictionary of 8 MiB,
// an lz4 physical cluster of 1 MiB and a zstd window log of 20.
constexpr std::uint32_t kMaxLzmaDictionary = 8 << 20;
constexpr std::uint32_t kMaxClusterBytes = 1 << 20;
constexpr std::uint32_t kMaxZstdWindowLog = 20;
// Zstd records store the window log minus this value, so a stored 7 means a log of 17.
constexpr std::uint32_t kZstdMinWindowLog = 10;

// The POSIX file-type bits of a mode. IsKnownFileType accepts only the seven standard types.
constexpr std::uint32_t kTypeMask = 0170000;

bool IsKnownFileType(std::uint32_t mode) {
    switch (mode & kTypeMask) {
    case 0100000: // regular
    case 0040000: // directory
    case 0120000: // symbolic link
    case 0020000: // character device
    case 0060000: // block device
    case 0010000: // FIFO
    case 0140000: // socket
        return true;
    default:
        return false;
    }
}

std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string JoinedNames(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        // Names are joined with the Chinese enumeration comma, to match the messages they go into.
        text += (text.empty() ? "" : "、") + name;
    }
    return text;
}

} // namespace

Failure ErofsDamage(const std::string& what) {
    return Failure("EROFS 镜像已损坏：" + what);
}

bool HasErofsSuperblock(const std::string& path) {
    // Reads only the first 1028 bytes, and a file shorter than that never counts as EROFS.
    const std::vector<std::uint8_t> head = ReadImageHead(path, kErofsSuperOffset + 4);
    return head.size() == kErofsSuperOffset + 4 &&
           Le32(head.data() + kErofsSuperOffset) == kErofsMagic;
}

ErofsImage ErofsImage::Open(const std::string& path) {
    return ErofsImage(OpenBlockDevice(path, CompressedExtent::FileSystem));
}

ErofsImage::ErofsImage(std::unique_ptr<BlockDevice> device)
    : device_(std::move(device)), cache_(kCacheSlots) {
    // Zero-filled, so a superblock read cut short by the image's end leaves the remaining fields
    // zero.
    std::uint8_t raw[kErofsSuperReadSize] = {};
    // At least 1152 bytes (1024 + 128) are needed for the fixed superblock.
    if (device_->Size() < kErofsSuperOffset + kErofsSuperSize) {
        throw Failure("不是 EROFS 镜像（文件太小）：" + device_->Path());
    }
    // Reads up to 144 bytes but never past the image's end. An image of 1160 bytes gives 136, and
    // the last 8 bytes of raw stay zero.
    const std::uint64_t available =
        std::min<std::uint64_t>(kErofsSuperReadSize, device_->Size() - kErofsSuperOffset);
    device_->ReadAt(kErofsSuperOffset, std::span(raw, static_cast<std::size_t>(available)));
    if (Le32(raw) != kErofsMagic) {
        throw Failure("不是 EROFS 镜像（没有 EROFS 超级块）：" + device_->Path());
    }
    super_ = ParseErofsSuperblock(raw);
    // The order matters: CheckChecksum reads with the block size that CheckSuperblock validated,
    // and ReadCompressionConfigs uses the checked superblock's extension slots.
    CheckSuperblock();
    CheckChecksum();
    ReadCompressionConfigs();
}

void ErofsImage::CheckSuperblock() {
    if (super_.blockBits < kMinBlockBits || super_.blockBits > kMaxBlockBits) {
        throw ErofsDamage("块大小 2^" + std::to_string(super_.blockBits) +
                          " 不在 512 字节到 64 KiB 之间");
    }
    // Any incompat bit outside kErofsIncompatKnown stops reading here, with its names given; for
    // example, 0x80 shows as 48bit.
    const std::uint32_t unknown = super_.incompat & ~kErofsIncompatKnown;
    if (unknown != 0) {
        throw Failure("EROFS 镜像使用了本工具不支持的不兼容特性 " + Hex(unknown) + "（" +
                      JoinedNames(ErofsFeatureNames(0, unknown)) + "），无法读取：" +
                      device_->Path());
    }
    // Only a device table that names extra devices is refused. The same bit with zero extra
    // devices, meaning compressed head 2, passes.
    if (super_.Has(kErofsIncompatDeviceTable) && super_.extraDevices != 0) {
        throw Failure("EROFS 镜像的数据分布在 " + std::to_string(super_.extraDevices + 1) +
                      " 个设备上，本工具只能读取单个镜像：" + device_->Path());
    }
    if (super_.dirBlockBits != 0) {
        throw Failure("EROFS 镜像的目录块大小与数据块不同（dirblkbits " +
                      std::to_string(super_.dirBlockBits) + "），本工具不支持：" + device_->Path());
    }
    // The filesystem must fit on the device, so a truncated image fails here rather than at some
    // later read.
    if (FsSize() > device_->Size()) {
        throw Failure("镜像不完整：EROFS 文件系统有 " + std::to_string(FsSize()) +
                      " 字节，而镜像只有 " + std::to_string(device_->Size()) + " 字节：" +
                      device_->Path());
    }
    // A zero length checks only that the metadata area starts within the image.
    CheckRange(std::uint64_t{super_.metaBlock} << super_.blockBits, 0, "元数据区超出镜像");
}

// CRC-32C of the superblock's block from byte 1024 (the whole first block
// for blocks of 1 KiB or less), the checksum field taken as zero.
void ErofsImage::CheckChecksum() {
    if (!HasChecksum()) {
        return;
    }
    // With 4 KiB blocks this covers bytes 1024 to 4095, which is 3072 bytes.
    const std::uint32_t length =
        BlockSize() > kErofsSuperOffset ? BlockSize() - kErofsSuperOffset : BlockSize();
    std::vector<std::uint8_t> bytes(length);
    Read(kErofsSuperOffset, bytes);
    // The stored checksum is at bytes 4 to 7 of the superblock.
    std::memset(bytes.data() + 4, 0, 4);
    const std::uint32_t crc = Crc32cUpdate(0xFFFFFFFF, bytes);
    if (crc != super_.checksum) {
        throw ErofsDamage("超级块校验和不符（记录 " + Hex(super_.checksum) + "，计算得 " +
                          Hex(crc) + "）");
    }
}

// Without configuration records LZ4 is the only algorithm and the field
// holds its window; with them, each available algorithm has one record (a
// 16-bit length, then its bytes) after the superblock, each 4-byte aligned.
void ErofsImage::ReadCompressionConfigs() {
    if (!super_.Has(kErofsIncompatCompressionConfigs)) {
        // Only bit 0 is set, meaning LZ4.
        compression_.algorithms = 1;
        compression_.lz4MaxDistance = super_.algorithmsOrLz4Distance;
        return;
    }
    compression_.configured = true;
    compression_.algorithms = super_.algorithmsOrLz4Distance;
    // Bits beyond the four known algorithms are refused before any record is read.
    if ((compression_.algorithms >> kErofsAlgorithmCount) != 0) {
        throw Failure("EROFS 镜像使用了本工具不认识的压缩算法（位图 " +
                      Hex(compression_.algorithms) + "）：" + device_->Path());
    }
    // Records start right after the superblock and its extension slots; with no slots, that is
    // byte 1152.
    std::uint64_t offset = kErofsSuperOffset + super_.Size();
    for (unsigned algorithm = 0; algorithm < kErofsAlgorithmCount; ++algorithm) {
        if ((compression_.algorithms & (1u << algorithm)) == 0) {
            continue;
        }
        // Rounds up to a multiple of 4. From 1152, a 5-byte record ends at 1159 and the next
        // starts at 1160, while a 14-byte record ends at 1168, already aligned.
        offset = (offset + 3) & ~std::uint64_t{3};
        std::uint8_t head[2];
        Read(offset, head);
        const std::uint16_t length = Le16(head);
        // Zero-filled, so fields past a short record's length read as zero. Lengths must be 1 to
        // 16.
        std::uint8_t record[16] = {};
        const auto name = ErofsAlgorithmName(static_cast<ErofsAlgorithm>(algorithm));
        if (length == 0 || length > sizeof record) {
            throw ErofsDamage(name + " 压缩配置的长度 " + std::to_string(length) + " 不对");
        }
        Read(offset + 2, std::span(record, length));
        offset += 2 + length;
        switch (static_cast<ErofsAlgorithm>(algorithm)) {
        case ErofsAlgorithm::Lz4:
            compression_.lz4MaxDistance = Le16(record);
            compression_.lz4MaxClusterBlocks = Le16(record + 2);
            // With 4 KiB blocks this allows at most 256 blocks per lz4 physical cluster.
            if ((std::uint64_t{compression_.lz4MaxClusterBlocks} << super_.blockBits) >
                kMaxClusterBytes) {
                throw ErofsDamage("lz4 物理簇上限超过 1 MiB");
            }
            break;
        case ErofsAlgorithm::Lzma:
            compression_.lzmaDictionarySize = Le32(record);
            // The 16-bit field after the dictionary size must be zero.
            if (compression_.lzmaDictionarySize > kMaxLzmaDictionary || Le16(record + 4) != 0) {
                throw ErofsDamage("lzma 压缩配置不受支持（字典 " +
                                  std::to_string(compression_.lzmaDictionarySize) + " 字节，格式 " +
                                  std::to_string(Le16(record + 4)) + "）");
            }
            break;
        case ErofsAlgorithm::Deflate:
            compression_.deflateWindowBits = record[0];
            if (record[0] < 8 || record[0] > 15) {
                throw ErofsDamage("deflate 窗口位数 " + std::to_string(record[0]) + " 不对");
            }
            break;
        case ErofsAlgorithm::Zstd:
            compression_.zstdWindowLog = static_cast<std::uint8_t>(record[1] + kZstdMinWindowLog);
            // Byte 0 must be zero, and the resulting log must be at most kMaxZstdWindowLog.
            if (record[0] != 0 || compression_.zstdWindowLog > kMaxZstdWindowLog) {
                throw ErofsDamage("zstd 压缩配置不受支持");
            }
            break;
        }
    }
}

void ErofsImage::CheckRange(std::uint64_t offset, std::uint64_t length,
                            const std::string& what) const {
    const std::uint64_t size = device_->Size();
    // The test avoids computing offset + length, so nothing can overflow. An offset equal to the
    // size with length 0 passes.
    if (offset > size || length > size - offset) {
        throw ErofsDamage(what + "（第 " + std::to_string(offset) + " 字节起的 " +
                          std::to_string(length) + " 字节，镜像只有 " + std::to_string(size) +
                          " 字节）");
    }
}

std::uint64_t ErofsImage::BlockPosition(std::uint64_t block) const {
    // Block numbers up to Size() >> blockBits are accepted, so the shift cannot overflow and the
    // position never passes the image's end.
    if (block > (device_->Size() >> super_.blockBits)) {
        throw ErofsDamage("块号 " + std::to_string(block) + " 超出镜像");
    }
    return block << super_.blockBits;
}

void ErofsImage::Read(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    CheckRange(offset, buffer.size(), "读取位置超出镜像");
    // Reads longer than one block go straight to the device, so they never evict cached metadata
    // blocks.
    if (buffer.size() > BlockSize()) {
        device_->ReadAt(offset, buffer);
        return;
    }
    ReadCached(offset, buffer);
}

void ErofsImage::ReadCached(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    const std::uint64_t blockSize = BlockSize();
    // A read of a block or less can still straddle two blocks, so this loops block by block.
    while (!buffer.empty()) {
        const std::uint64_t block = offset >> super_.blockBits;
        auto slot = std::find_if(cache_.begin(), cache_.end(),
                                 [&](const CachedBlock& cached) { return cached.block == block; });
        if (slot == cache_.end()) {
            // On a miss, the next slot in turn is replaced, whatever it holds.
            slot = cache_.begin() + static_cast<std::ptrdiff_t>(nextSlot_);
            nextSlot_ = (nextSlot_ + 1) % cache_.size();
            const std::uint64_t start = block << super_.blockBits;
            // The image's last block may be short: a 5000-byte image with 4 KiB blocks caches 904
            // bytes for block 1.
            slot->bytes.resize(
                static_cast<std::size_t>(std::min(blockSize, device_->Size() - start)));
            // Marked empty during the read, so a throwing ReadAt leaves no slot claiming a block
            // it doesn't hold.
            slot->block = UINT64_MAX;
            device_->ReadAt(start, slot->bytes);
            slot->block = block;
        }
        const auto into = static_cast<std::size_t>(offset & (blockSize - 1));
        // Read's CheckRange keeps offset inside the image, so piece is never zero and the loop
        // ends.
        const std::size_t piece = std::min(buffer.size(), slot->bytes.size() - into);
        std::memcpy(buffer.data(), slot->bytes.data() + into, piece);
        buffer = buffer.subspan(piece);
        offset += piece;
    }
}

void ErofsImage::WillReadInodes(const std::vector<std::uint64_t>& nids) {
    const std::uint64_t meta = BlockPosition(super_.metaBlock);
    // Blocks are counted from the metadata start, and those at or past the image's end are
    // dropped.
    const std::uint64_t lastBlock = (device_->Size() - meta) >> super_.blockBits;
    std::vector<std::uint64_t> blocks;
    blocks.reserve(nids.size());
    for (const std::uint64_t nid : nids) {
        // Inode slots are 32 bytes, so with 4 KiB blocks nid 300 lies in metadata block 2.
        const std::uint64_t block = nid / (BlockSize() / 32);
        if (block < lastBlock) {
            blocks.push_back(block);
        }
    }
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    // One hint per run of blocks, each with the block after it (an inode's
    // attributes and inline data may reach into it).
    for (std::size_t start = 0; start < blocks.size();) {
        std::size_t end = start + 1;
        // Blocks at most two apart join one run, so a one-block gap is read along. For example,
        // blocks 3, 5 and 9 give one hint for blocks 3 to 6 (4 blocks) and another for 9 to 10.
        while (end < blocks.size() && blocks[end] <= blocks[end - 1] + 2) {
            ++end;
        }
        const std::uint64_t count = blocks[end - 1] - blocks[start] + 2;
        device_->WillRead(meta + (blocks[start] << super_.blockBits), count << super_.blockBits);
        start = end;
    }
}

ErofsInode ErofsImage::ReadInode(std::uint64_t nid) {
    // BlockPosition throws when the metadata block lies past the image's end.
    const std::uint64_t meta = BlockPosition(super_.metaBlock);
    const std::string where = "inode " + std::to_string(nid);
    // Keeps the slot's start within the image; the 32-byte read is range-checked again below.
    if (nid > (device_->Size() - meta) / 32) {
        throw ErofsDamage(where + " 超出镜像");
    }
    ErofsInode inode;
    inode.nid = nid;
    inode.position = meta + nid * 32;
    // Large enough for an extended inode; compact inodes use only the first 32 bytes.
    std::uint8_t raw[64];
    CheckRange(inode.position, 32, where + " 超出镜像");
    Read(inode.position, std::span(raw, 32));
    const std::uint16_t format = Le16(raw);
    // Format bit 0 marks an extended inode, bits 1 to 3 give the data layout and bit 4 the
    // single-link form. Any higher bit is refused.
    if ((format & ~kKnownInodeFormatBits) != 0) {
        throw ErofsDamage(where + " 的格式字段 " + Hex(format) + " 含未知的位");
    }
    inode.extended = (format & 1) != 0;
    const unsigned layout = (format >> 1) & 7;
    if (layout > static_cast<unsigned>(ErofsLayout::ChunkBased)) {
        throw ErofsDamage(where + " 的数据布局 " + std::to_string(layout) + " 未知");
    }
    inode.layout = static_cast<ErofsLayout>(layout);
    const std::uint16_t xattrCount = Le16(raw + 2);
    // No attributes means no attribute area. Otherwise the area is 12 bytes plus 4 for each count
    // beyond the first, so a count of 3 gives 20 bytes.
    inode.xattrSize = xattrCount == 0 ? 0 : 12 + 4 * (std::uint32_t{xattrCount} - 1);
    inode.mode = Le16(raw + 4);
    if (!IsKnownFileType(inode.mode)) {
        throw ErofsDamage(where + " 的文件类型未知（mode " + Hex(inode.mode) + "）");
    }
    const bool directory = (inode.mode & kTypeMask) == 0040000;
    if (inode.extended) {
        // An extended inode's second half is read only after this check.
        CheckRange(inode.position, 64, where + " 超出镜像");
        Read(inode.position + 32, std::span(raw + 32, 32));
        inode.size = Le64(raw + 8);
        inode.info = Le32(raw + 16);
        inode.uid = Le32(raw + 24);
        inode.gid = Le32(raw + 28);
        inode.modifiedSeconds = static_cast<std::int64_t>(Le64(raw + 32));
        inode.modifiedNanoseconds = Le32(raw + 40);
        inode.links = Le32(raw + 44);
    } else {
        // Bit 4 of a non-directory's format: one link, the field reused.
        inode.links = (format & 0x10) != 0 && !directory ? 1 : Le16(raw + 6);
        inode.size = Le32(raw + 8);
        // Compact inodes store seconds relative to the superblock's epoch and all share its fixed
        // nanoseconds.
        inode.modifiedSeconds = static_cast<std::int64_t>(super_.epoch + Le32(raw + 12));
        inode.modifiedNanoseconds = super_.fixedNanoseconds;
        inode.info = Le32(raw + 16);
        inode.uid = Le16(raw + 24);
        inode.gid = Le16(raw + 26);
    }
    if (inode.modifiedNanoseconds >= 1000000000) {
        throw ErofsDamage(where + " 的纳秒时间 " + std::to_string(inode.modifiedNanoseconds) +
                          " 不对");
    }
    // Covers the inode and its attribute area together, using the size InodeSize() gives for its
    // form.
    CheckRange(inode.position, inode.InodeSize() + std::uint64_t{inode.xattrSize},
               where + " 的扩展属性区超出镜像");
    return inode;
}

} // namespace tandrel::kit
