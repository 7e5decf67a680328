// An EROFS image, raw or sparse, opened read-only: its superblock checked
// (magic, block size, checksum, features), its compression configurations,
// bounds-checked reads of its bytes and its inodes.
#pragma once

#include "core/failure.h"
#include "erofs/erofs_format.h"
#include "image/block_device.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tandrel::kit {

// The Failure for damage found in an image: "EROFS 镜像已损坏：`what`".
Failure ErofsDamage(const std::string& what);

// True when the image at `path` (raw, sparse, or one of them compressed) has
// an EROFS superblock, read without expanding a compressed image; throws a
// Failure when it cannot be read.
bool HasErofsSuperblock(const std::string& path);

enum class ErofsLayout : std::uint8_t {
    FlatPlain = 0,
    CompressedFull = 1,
    FlatInline = 2,
    CompressedCompact = 3,
    ChunkBased = 4,
};

// What the superblock and its configuration records say about compression.
struct ErofsCompression {
    std::uint16_t algorithms = 0;          // bit n: ErofsAlgorithm n may be used
    bool configured = false;               // the image has configuration records
    std::uint16_t lz4MaxDistance = 0;      // 0: the default (64 KiB)
    std::uint16_t lz4MaxClusterBlocks = 0; // 0: not recorded
    std::uint32_t lzmaDictionarySize = 0;
    std::uint8_t deflateWindowBits = 0;
    std::uint8_t zstdWindowLog = 0; // the window's log2, already offset back
};

struct ErofsInode {
    std::uint64_t nid = 0;
    std::uint64_t position = 0; // image byte where the inode starts
    bool extended = false;
    ErofsLayout layout = ErofsLayout::FlatPlain;
    std::uint32_t mode = 0; // the whole i_mode, type bits included
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t links = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::uint32_t modifiedNanoseconds = 0;
    std::uint32_t info = 0;      // i_u: first block, device number or chunk format
    std::uint32_t xattrSize = 0; // bytes of the inline xattr area

    std::uint32_t InodeSize() const { return extended ? 64 : 32; }
    // Where what follows the inode starts: inline data, indexes.
    std::uint64_t BodyEnd() const { return position + InodeSize() + xattrSize; }
};

class ErofsImage {
  public:
    // Opens `path` (raw or sparse); throws a Failure saying why when it is no
    // EROFS image this reader can read.
    static ErofsImage Open(const std::string& path);
    explicit ErofsImage(std::unique_ptr<BlockDevice> device);

    const ErofsSuperblock& Super() const { return super_; }
    const ErofsCompression& Compression() const { return compression_; }
    const BlockDevice& Device() const { return *device_; }
    std::uint32_t BlockSize() const { return super_.BlockSize(); }
    std::uint64_t FsSize() const { return std::uint64_t{super_.blocks} << super_.blockBits; }
    bool HasChecksum() const { return (super_.compat & kErofsCompatChecksum) != 0; }

    // Fills `buffer` from image byte `offset`; throws a Failure when that is
    // past the end of the image. Small reads go through a cache of blocks.
    void Read(std::uint64_t offset, std::span<std::uint8_t> buffer);
    // The image byte of `block`, checked to lie inside the image.
    std::uint64_t BlockPosition(std::uint64_t block) const;
    // Throws the damage Failure `what` unless [offset, offset + length) lies
    // inside the image.
    void CheckRange(std::uint64_t offset, std::uint64_t length, const std::string& what) const;

    // The inode `nid`, its fields checked for sense (not its data).
    ErofsInode ReadInode(std::uint64_t nid);
    // Lets the system start reading the blocks of these inodes (a hint: a
    // walk reads a directory's children one after another).
    void WillReadInodes(const std::vector<std::uint64_t>& nids);

  private:
    void CheckSuperblock();
    void CheckChecksum();
    void ReadCompressionConfigs();
    void ReadCached(std::uint64_t offset, std::span<std::uint8_t> buffer);

    struct CachedBlock {
        std::uint64_t block = UINT64_MAX;
        std::vector<std::uint8_t> bytes;
    };

    std::unique_ptr<BlockDevice> device_;
    ErofsSuperblock super_;
    ErofsCompression compression_;
    std::vector<CachedBlock> cache_;
    std::size_t nextSlot_ = 0;
};

} // namespace tandrel::kit
