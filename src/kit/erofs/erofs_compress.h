// Turning a file's data into EROFS physical clusters: each cluster holds as
// much of the data as its compressed form fits into (lz4 or lz4hc, the
// compressed bytes ending the cluster with zeros before them), or one
// cluster of the data stored plain where compressing would save no block.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tandrel::kit {

struct ErofsCompressionSettings {
    std::uint32_t blockSize = 4096;
    std::uint32_t clusterBlocks = 1; // the largest physical cluster, in blocks
    bool highCompression = true;     // lz4hc rather than lz4
    int level = 9;                   // lz4hc's level (lz4: its acceleration)
};

// One physical cluster and the run of file bytes it decodes to.
struct ErofsCluster {
    std::uint64_t logical = 0; // file offset of the first byte it holds
    std::uint64_t length = 0;  // file bytes it holds
    bool compressed = false;
    std::vector<std::uint8_t> bytes; // whole blocks
};

// The longest run of file bytes one cluster decodes to.
inline constexpr std::uint64_t kErofsMaxExtent = 1 << 20;

// The clusters of `data`, the file's bytes from `logical` on. `logical` is a
// multiple of the block size; every cluster but the last holds more than
// one block's worth of bytes, so no two runs start in the same block.
std::vector<ErofsCluster> CompressErofsData(std::span<const std::uint8_t> data,
                                            std::uint64_t logical,
                                            const ErofsCompressionSettings& settings);

} // namespace tandrel::kit
