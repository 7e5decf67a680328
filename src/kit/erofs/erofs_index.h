// The compact compression index of an EROFS file, as the writer makes it:
// one entry per logical cluster (one block of the file), packed two to 8
// bytes or sixteen to 32 bytes (2-byte entries, for 4 KiB blocks), each pack
// ending with the block its first cluster is counted from.
#pragma once

#include <cstdint>
#include <vector>

namespace tandrel::kit {

inline constexpr std::uint8_t kErofsPlainHead = 0;
inline constexpr std::uint8_t kErofsCompressedHead = 1;
inline constexpr std::uint8_t kErofsNonHead = 2;

// What one logical cluster is.
struct ErofsLcluster {
    std::uint8_t type = kErofsNonHead;
    std::uint16_t clusterOffset = 0; // heads: where their run starts in the block
    std::uint64_t block = 0;         // heads: the first block of their physical cluster
    std::uint16_t back = 0;          // non-heads: clusters back to their head
    std::uint16_t forward = 0;       // non-heads: clusters on to the next head or the end
    std::uint16_t blockCount = 0;    // big clusters: the first non-head gives the blocks
};

// The map header's advice bits for a compact index.
std::uint16_t CompactIndexAdvice(std::uint32_t blockBits, bool bigClusters);

// Bytes of the compact index of `count` clusters that starts at image byte
// `start` (a multiple of 8).
std::uint64_t CompactIndexSize(std::uint64_t start, std::uint64_t count, std::uint32_t blockBits);

// The index's bytes. Heads' blocks must follow one another as their
// clusters do (each cluster stored right after the one before it).
std::vector<std::uint8_t> CompactIndex(const std::vector<ErofsLcluster>& clusters,
                                       std::uint64_t start, std::uint32_t blockBits,
                                       bool bigClusters);

} // namespace tandrel::kit
