// Android sparse image headers: a file header, then chunks, each with a
// header of its own. Sizes of both headers come from the file header, so
// newer, longer headers are read by skipping what we do not know.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tandrel::kit {

inline constexpr std::uint32_t kSparseMagic = 0xED26FF3A;
inline constexpr std::size_t kSparseHeaderSize = 28;
inline constexpr std::size_t kChunkHeaderSize = 12;

enum ChunkType : std::uint16_t {
    kChunkRaw = 0xCAC1,
    kChunkFill = 0xCAC2,
    kChunkDontCare = 0xCAC3,
    kChunkCrc32 = 0xCAC4,
};

struct SparseHeader {
    std::uint16_t majorVersion = 1;
    std::uint16_t minorVersion = 0;
    std::uint16_t fileHeaderSize = kSparseHeaderSize;
    std::uint16_t chunkHeaderSize = kChunkHeaderSize;
    std::uint32_t blockSize = 4096;
    std::uint32_t totalBlocks = 0;
    std::uint32_t totalChunks = 0;
    std::uint32_t checksum = 0;
};

struct ChunkHeader {
    std::uint16_t type = 0;
    std::uint32_t blocks = 0;    // blocks of the image it stands for
    std::uint32_t totalSize = 0; // bytes in the file, its header included
};

// Reads the first 28 bytes; throws a Failure when they are not a header we can read.
SparseHeader ParseSparseHeader(std::span<const std::uint8_t, kSparseHeaderSize> bytes);
void WriteSparseHeader(const SparseHeader& header, std::span<std::uint8_t, kSparseHeaderSize> out);

ChunkHeader ParseChunkHeader(std::span<const std::uint8_t, kChunkHeaderSize> bytes);
void WriteChunkHeader(const ChunkHeader& header, std::span<std::uint8_t, kChunkHeaderSize> out);

} // namespace tandrel::kit
