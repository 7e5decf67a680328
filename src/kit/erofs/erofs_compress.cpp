/*
 * Splits file data into EROFS clusters. Each step compresses the longest run from the current
 * position that fits one cluster's capacity, and stores one block plain when compressing would not
 * save at least a block. ErofsCompressionQueue runs this over a list of segments on up to eight
 * worker threads, each reading its segment from the segment's file. Next hands results back
 * strictly in segment order and must be called once per segment. Workers start a new segment only
 * while the bytes started but not yet taken stay within kAheadBytes, though the next segment to be
 * taken may always start. A worker's exception reaches the caller of Next.
 */
#include "erofs/erofs_compress.h"

#include "core/failure.h"
#include "io/file.h"

#include <lz4.h>
#include <lz4hc.h>
#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tandrel::kit {
namespace {

// The compressor's state, one per thread that compresses.
class Lz4State {
  public:
    // The buffer is sized for the larger of the HC and plain states, although only the HC call
    // uses it.
    Lz4State()
        : state_(static_cast<std::size_t>(std::max(LZ4_sizeofStateHC(), LZ4_sizeofState()))) {}
    void* Get() { return state_.data(); }

  private:
    std::vector<std::uint8_t> state_;
};

// MicroLZMA: as much of `input` as fits `output`, as one stream.
int LzmaToFit(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
              const ErofsCompressionSettings& settings, int& consumed) {
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, static_cast<std::uint32_t>(settings.level)) != 0) {
        throw Failure("lzma 压缩等级无效：" + std::to_string(settings.level));
    }
    options.dict_size = settings.lzmaDictionary;
    lzma_stream stream = LZMA_STREAM_INIT;
    // The MicroLZMA encoder stops once the output is full, so total_in tells how much input the
    // stream covers.
    if (lzma_microlzma_encoder(&stream, &options) != LZMA_OK) {
        throw Failure("lzma 压缩器无法启动");
    }
    // The encoder is released with lzma_end on both return paths below.
    const std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> owner(&stream, lzma_end);
    stream.next_in = input.data();
    stream.avail_in = input.size();
    stream.next_out = output.data();
    stream.avail_out = output.size();
    // Any result other than stream end gives 0, which the caller treats as a failed attempt.
    if (lzma_code(&stream, LZMA_FINISH) != LZMA_STREAM_END) {
        return 0;
    }
    consumed = static_cast<int>(stream.total_in);
    return static_cast<int>(stream.total_out);
}

// Compresses as much of `input` as fits `output`; returns the bytes written
// (0 on failure) and sets `consumed`.
int CompressToFit(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                  const ErofsCompressionSettings& settings, int& consumed) {
    if (settings.algorithm == ErofsAlgorithm::Lzma) {
        return LzmaToFit(input, output, settings, consumed);
    }
    // thread_local gives each worker thread its own state, so no lock is needed around it.
    thread_local Lz4State state;
    // On input this holds the input size; the destSize calls overwrite it with the input bytes
    // they actually consumed.
    consumed = static_cast<int>(input.size());
    const auto* source = reinterpret_cast<const char*>(input.data());
    auto* target = reinterpret_cast<char*>(output.data());
    const int capacity = static_cast<int>(output.size());
    if (settings.highCompression) {
        return LZ4_compress_HC_destSize(state.Get(), source, target, &consumed, capacity,
                                        settings.level);
    }
    return LZ4_compress_destSize(source, target, &consumed, capacity);
}

std::uint64_t BlocksFor(std::uint64_t bytes, std::uint32_t blockSize) {
    // Rounds up: 4097 bytes with 4096-byte blocks need 2 blocks.
    return (bytes + blockSize - 1) / blockSize;
}

// The cluster that stores the next block's worth of `input` plain.
ErofsCluster PlainCluster(std::span<const std::uint8_t> input, std::uint64_t logical,
                          std::uint32_t blockSize) {
    // A plain cluster is always one zero-padded block. A final 100-byte tail gives length 100
    // inside 4096 bytes.
    ErofsCluster cluster;
    cluster.logical = logical;
    cluster.length = std::min<std::uint64_t>(input.size(), blockSize);
    cluster.bytes.assign(blockSize, 0);
    std::memcpy(cluster.bytes.data(), input.data(), static_cast<std::size_t>(cluster.length));
    return cluster;
}

// The compressed cluster of the longest run from the start of `input`, or
// nothing when compressing saves no block.
bool TryCompressedCluster(std::span<const std::uint8_t> input, std::uint64_t logical,
                          const ErofsCompressionSettings& settings, ErofsCluster& cluster) {
    const std::uint32_t blockSize = settings.blockSize;
    // Input of at most one block cannot save a block.
    if (input.size() <= blockSize) {
        return false;
    }
    const std::uint64_t window = std::min<std::uint64_t>(input.size(), kErofsMaxExtent);
    const std::uint64_t capacity = std::uint64_t{settings.clusterBlocks} * blockSize;
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(capacity));
    int consumed = 0;
    const int written =
        CompressToFit(input.first(static_cast<std::size_t>(window)), packed, settings, consumed);
    if (written <= 0 || consumed <= 0) {
        return false;
    }
    const std::uint64_t blocks = BlocksFor(static_cast<std::uint64_t>(written), blockSize);
    // The attempt is kept only if the consumed input needs more blocks than the output. With
    // 4096-byte blocks, 10000 bytes consumed (3 blocks) into 5000 written (2 blocks) is kept; 9000
    // written (3 blocks) is rejected.
    if (BlocksFor(static_cast<std::uint64_t>(consumed), blockSize) <= blocks ||
        static_cast<std::uint64_t>(consumed) <= blockSize) {
        return false;
    }
    // Zeros first, the compressed bytes ending the cluster.
    cluster.logical = logical;
    cluster.length = static_cast<std::uint64_t>(consumed);
    cluster.compressed = true;
    // The cluster spans whole blocks, with the compressed bytes right-aligned after leading zeros.
    cluster.bytes.assign(static_cast<std::size_t>(blocks * blockSize), 0);
    std::memcpy(cluster.bytes.data() + cluster.bytes.size() - static_cast<std::size_t>(written),
                packed.data(), static_cast<std::size_t>(written));
    return true;
}

} // namespace

std::vector<ErofsCluster> CompressErofsData(std::span<const std::uint8_t> data,
                                            std::uint64_t logical,
                                            const ErofsCompressionSettings& settings) {
    std::vector<ErofsCluster> clusters;
    std::uint64_t done = 0;
    // Every step advances: a plain cluster covers at least one byte, and a compressed cluster
    // covers more than a block.
    while (done < data.size()) {
        const std::span<const std::uint8_t> rest = data.subspan(static_cast<std::size_t>(done));
        ErofsCluster cluster;
        if (!TryCompressedCluster(rest, logical + done, settings, cluster)) {
            cluster = PlainCluster(rest, logical + done, settings.blockSize);
        }
        done += cluster.length;
        clusters.push_back(std::move(cluster));
    }
    return clusters;
}

ErofsCompressionQueue::ErofsCompressionQueue(std::vector<ErofsSegment> segments,
                                             ErofsCompressionSettings settings)
    : segments_(std::move(segments)), settings_(settings) {
    // Workers start here and use segments_ and settings_, which are already initialised.
    const unsigned threads = std::min(ProcessorCount(), 8u);
    for (unsigned i = 0; i < threads; ++i) {
        workers_.emplace_back([this] { Work(); });
    }
}

// Segments not yet started are skipped, and results not yet taken are dropped.
ErofsCompressionQueue::~ErofsCompressionQueue() {
    {
        const Locked lock(mutex_);
        stopping_ = true;
    }
    changed_.NotifyAll();
    for (Thread& worker : workers_) {
        worker.Join();
    }
}

void ErofsCompressionQueue::Work() {
    const Locked lock(mutex_);
    while (true) {
        // A worker wakes on stop, or when a segment remains and either it is the one Next waits
        // for or its bytes fit within the ahead budget.
        changed_.Wait(mutex_, [this] {
            return stopping_ || (nextToStart_ < segments_.size() &&
                                 (nextToStart_ == nextToTake_ ||
                                  aheadBytes_ + segments_[nextToStart_].length <= kAheadBytes));
        });
        if (stopping_) {
            return;
        }
        const std::size_t index = nextToStart_++;
        aheadBytes_ += segments_[index].length;
        // The lock is released during compression so that other workers and Next can proceed, and
        // retaken to publish the result.
        mutex_.Unlock();
        Done done = Compress(segments_[index]);
        mutex_.Lock();
        done_.emplace(index, std::move(done));
        changed_.NotifyAll();
    }
}

// The segment's file offset becomes the logical start of its clusters, and any exception is stored
// for Next to rethrow.
ErofsCompressionQueue::Done ErofsCompressionQueue::Compress(const ErofsSegment& segment) const {
    Done done;
    try {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(segment.length));
        File::OpenRead(segment.path).ReadExactAt(segment.offset, bytes);
        done.clusters = CompressErofsData(bytes, segment.offset, settings_);
    } catch (...) {
        done.error = std::current_exception();
    }
    return done;
}

std::vector<ErofsCluster> ErofsCompressionQueue::Next() {
    Done done;
    {
        const Locked lock(mutex_);
        changed_.Wait(mutex_, [this] { return done_.count(nextToTake_) != 0; });
        done = std::move(done_.at(nextToTake_));
        done_.erase(nextToTake_);
        // Freeing the segment's bytes from the budget can unblock workers, hence the notify below.
        aheadBytes_ -= segments_[nextToTake_++].length;
    }
    changed_.NotifyAll();
    if (done.error) {
        // The worker's exception is rethrown on the thread that calls Next.
        std::rethrow_exception(done.error);
    }
    return std::move(done.clusters);
}

} // namespace tandrel::kit
