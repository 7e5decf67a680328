/*
 * Converts Android sparse image headers between their little-endian bytes and SparseHeader or
 * ChunkHeader, at fixed offsets in the 28-byte file header and the 12-byte chunk header. Only the
 * file header is checked.
 */
#include "sparse/sparse_format.h"

#include "core/failure.h"
#include "core/little_endian.h"

#include <string>

namespace tandrel::kit {
namespace {

// The largest block size accepted: real images use 4096.
constexpr std::uint32_t kMaxBlockSize = std::uint32_t{64} << 20;

} // namespace

SparseHeader ParseSparseHeader(std::span<const std::uint8_t, kSparseHeaderSize> bytes) {
    const std::uint8_t* p = bytes.data();
    // The magic is checked first, so a non-sparse file fails with that message rather than a
    // version error.
    if (Le32(p) != kSparseMagic) {
        throw Failure("不是 sparse 镜像（文件头标识不符）");
    }
    SparseHeader header;
    header.majorVersion = Le16(p + 4);
    header.minorVersion = Le16(p + 6);
    header.fileHeaderSize = Le16(p + 8);
    header.chunkHeaderSize = Le16(p + 10);
    header.blockSize = Le32(p + 12);
    header.totalBlocks = Le32(p + 16);
    header.totalChunks = Le32(p + 20);
    header.checksum = Le32(p + 24);
    // Only the major version is checked; any minor version is accepted.
    if (header.majorVersion != 1) {
        throw Failure("不支持的 sparse 镜像版本 " + std::to_string(header.majorVersion));
    }
    // Header sizes may be larger than these, not smaller.
    if (header.fileHeaderSize < kSparseHeaderSize || header.chunkHeaderSize < kChunkHeaderSize) {
        throw Failure("sparse 镜像的文件头已损坏（头部长度过小）");
    }
    // The block size must be nonzero, a multiple of 4 and at most 64 MiB.
    if (header.blockSize == 0 || header.blockSize % 4 != 0 || header.blockSize > kMaxBlockSize) {
        throw Failure("sparse 镜像的块大小不合理：" + std::to_string(header.blockSize));
    }
    return header;
}

void WriteSparseHeader(const SparseHeader& header, std::span<std::uint8_t, kSparseHeaderSize> out) {
    std::uint8_t* p = out.data();
    PutLe32(p, kSparseMagic);
    PutLe16(p + 4, header.majorVersion);
    PutLe16(p + 6, header.minorVersion);
    PutLe16(p + 8, header.fileHeaderSize);
    PutLe16(p + 10, header.chunkHeaderSize);
    PutLe32(p + 12, header.blockSize);
    PutLe32(p + 16, header.totalBlocks);
    PutLe32(p + 20, header.totalChunks);
    PutLe32(p + 24, header.checksum);
}

ChunkHeader ParseChunkHeader(std::span<const std::uint8_t, kChunkHeaderSize> bytes) {
    const std::uint8_t* p = bytes.data();
    // Bytes 2 and 3 of the chunk header are not read; WriteChunkHeader writes them as zero.
    return {Le16(p), Le32(p + 4), Le32(p + 8)};
}

void WriteChunkHeader(const ChunkHeader& header, std::span<std::uint8_t, kChunkHeaderSize> out) {
    std::uint8_t* p = out.data();
    PutLe16(p, header.type);
    PutLe16(p + 2, 0);
    PutLe32(p + 4, header.blocks);
    PutLe32(p + 8, header.totalSize);
}

} // namespace tandrel::kit
