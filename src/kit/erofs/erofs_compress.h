// Turning a file's data into EROFS physical clusters: each cluster holds as
// much of the data as its compressed form fits into (lz4, lz4hc or
// MicroLZMA, the compressed bytes ending the cluster with zeros before
// them), or one cluster of the data stored plain where compressing would
// save no block.
#pragma once

#include "core/threads.h"
#include "erofs/erofs_format.h"

#include <cstdint>
#include <exception>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace tandrel::kit {

struct ErofsCompressionSettings {
    std::uint32_t blockSize = 4096;
    std::uint32_t clusterBlocks = 1; // the largest physical cluster, in blocks
    ErofsAlgorithm algorithm = ErofsAlgorithm::Lz4;
    bool highCompression = true;      // lz4: lz4hc rather than lz4
    int level = 9;                    // lz4hc: 1 to 12; lzma: its preset, 0 to 9
    std::uint32_t lzmaDictionary = 0; // lzma: the dictionary's bytes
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

// A run of a file's bytes to compress.
struct ErofsSegment {
    std::string path;
    std::uint64_t offset = 0; // a multiple of the block size
    std::uint64_t length = 0;
};

// Compresses segments on every core, ahead of the one who takes their
// clusters (which come back in the segments' order) by at most
// kAheadBytes of segments, and at least one.
class ErofsCompressionQueue {
  public:
    static constexpr std::uint64_t kAheadBytes = 32 << 20;

    ErofsCompressionQueue(std::vector<ErofsSegment> segments, ErofsCompressionSettings settings);
    ~ErofsCompressionQueue();
    ErofsCompressionQueue(const ErofsCompressionQueue&) = delete;
    ErofsCompressionQueue& operator=(const ErofsCompressionQueue&) = delete;

    // The clusters of the next segment; rethrows what reading or
    // compressing it threw.
    std::vector<ErofsCluster> Next();

  private:
    struct Done {
        std::vector<ErofsCluster> clusters;
        std::exception_ptr error;
    };

    void Work();
    Done Compress(const ErofsSegment& segment) const;

    std::vector<ErofsSegment> segments_;
    ErofsCompressionSettings settings_;
    std::uint64_t aheadBytes_ = 0; // of the segments started and not yet taken
    Mutex mutex_;
    Condition changed_;
    std::size_t nextToStart_ = 0;
    std::size_t nextToTake_ = 0;
    std::map<std::size_t, Done> done_;
    bool stopping_ = false;
    std::vector<Thread> workers_;
};

} // namespace tandrel::kit
