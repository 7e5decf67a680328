/*
 * Turns an ordered stream of Data, Fill and Hole regions into a sparse file, block by block.
 * Extend grows the open run while its kind, fill word and size limit allow, and CloseRun emits the
 * run's chunk once it ends. A RAW run gets a zeroed header when it opens, its data written right
 * after, and that header patched in place at close. FILL and DONT_CARE chunks are written whole at
 * close. Finish covers the blocks left over as a skip, closes the last run and replaces the zeroed
 * file header written by the constructor.
 */
#include "sparse/sparse_writer.h"

#include "core/failure.h"
#include "core/little_endian.h"
#include "io/volume.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tandrel::kit {
namespace {

// With 4096-byte blocks, a RAW chunk holds at most 16384 blocks, and its 32-bit total size stays
// in range.
constexpr std::uint64_t kMaxRawChunkBytes = std::uint64_t{64} << 20;
// Chunk block counts are 32-bit; keep long fills and skips well inside that.
constexpr std::uint64_t kMaxRunBlocks = std::uint64_t{1} << 30;

} // namespace

bool IsRepeatedWord(std::span<const std::uint8_t> block, std::uint32_t& word) {
    if (block.size() < 4 || block.size() % 4 != 0) {
        return false;
    }
    // Comparing the block with itself shifted by 4 bytes succeeds only when every byte equals the
    // one four later, so the first word repeats throughout. For an 8-byte block, bytes 0–3 are
    // compared with bytes 4–7.
    if (std::memcmp(block.data(), block.data() + 4, block.size() - 4) != 0) {
        return false;
    }
    word = Le32(block.data());
    return true;
}

SparseWriter::SparseWriter(File& output, std::uint64_t imageSize, std::uint32_t blockSize)
    : output_(output), totalBlocks_((imageSize + blockSize - 1) / blockSize),
      blockSize_(blockSize) {
    if (blockSize == 0 || blockSize % 4 != 0) {
        throw Failure("sparse 镜像的块大小必须是 4 的倍数");
    }
    if (totalBlocks_ > std::numeric_limits<std::uint32_t>::max()) {
        throw Failure("镜像太大，sparse 格式最多容纳 4294967295 块");
    }
    // A zeroed header fills the file's first bytes until Finish writes the real one at offset 0.
    std::uint8_t placeholder[kSparseHeaderSize] = {};
    output_.Seek(0);
    output_.Write(placeholder);
    fileOffset_ = kSparseHeaderSize;
}

void SparseWriter::ExpectAt(std::uint64_t offset) const {
    // Each region must start exactly where the last one ended, with no gap and no overlap.
    if (offset != nextBlock_ * blockSize_) {
        throw Failure("内部错误：sparse 写入的区域顺序不连续");
    }
}

void SparseWriter::Data(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    ExpectAt(offset);
    const std::uint64_t rawLimit = kMaxRawChunkBytes / blockSize_;
    // Raw blocks next to each other in `bytes` go out in one write.
    std::span<const std::uint8_t> pending;
    // This writes the gathered raw bytes at the current end of the file. It must run before any
    // chunk header is written, or the bytes would land after that header.
    auto flush = [&] {
        CountWrittenBytes(pending.size());
        output_.Write(pending);
        fileOffset_ += pending.size();
        pending = {};
    };
    while (!bytes.empty()) {
        std::span<const std::uint8_t> block =
            bytes.first(std::min<std::size_t>(bytes.size(), blockSize_));
        bytes = bytes.subspan(block.size());
        if (block.size() < blockSize_) {
            // The image's last, short block: pad it with zeros.
            flush();
            lastBlock_.assign(blockSize_, 0);
            std::memcpy(lastBlock_.data(), block.data(), block.size());
            block = lastBlock_;
        }
        std::uint32_t word = 0;
        if (IsRepeatedWord(block, word)) {
            flush();
            Extend(Run::Fill, 1, word);
            continue;
        }
        // This mirrors Extend's test for opening a new RAW run, so pending bytes go out before the
        // new run's placeholder header.
        if (run_ != Run::Raw || runBlocks_ >= rawLimit) {
            flush(); // a new chunk header goes first
        }
        Extend(Run::Raw, 1, 0);
        pending =
            pending.empty() ? block : std::span(pending.data(), pending.size() + block.size());
        // The padded copy is not contiguous with the caller's bytes, so it is written on its own.
        if (block.data() == lastBlock_.data()) {
            flush();
        }
    }
    flush();
}

void SparseWriter::Fill(std::uint64_t offset, std::uint64_t length, std::uint32_t word) {
    ExpectAt(offset);
    // The length is rounded up to whole blocks: 5000 bytes with 4096-byte blocks cover 2 blocks.
    Extend(Run::Fill, (length + blockSize_ - 1) / blockSize_, word);
}

void SparseWriter::Hole(std::uint64_t offset, std::uint64_t length, HoleKind) {
    ExpectAt(offset);
    Extend(Run::Skip, (length + blockSize_ - 1) / blockSize_, 0);
}

void SparseWriter::Extend(Run kind, std::uint64_t blocks, std::uint32_t word) {
    if (nextBlock_ + blocks > totalBlocks_) {
        throw Failure("内部错误：写入的数据超出了镜像大小");
    }
    const std::uint64_t limit = kind == Run::Raw ? kMaxRawChunkBytes / blockSize_ : kMaxRunBlocks;
    while (blocks > 0) {
        // Consecutive regions of the same kind, and for fills the same word, join one chunk, even
        // across calls. A run that reaches its limit starts a new chunk: a skip of 3 × 2^30 blocks
        // gives three DONT_CARE chunks.
        if (run_ != kind || (kind == Run::Fill && runWord_ != word) || runBlocks_ >= limit) {
            CloseRun();
            run_ = kind;
            runWord_ = word;
            runHeaderOffset_ = fileOffset_;
            if (kind == Run::Raw) {
                // Its header is written now and given its size when the run ends.
                std::uint8_t header[kChunkHeaderSize] = {};
                output_.Write(header);
                fileOffset_ += kChunkHeaderSize;
            }
        }
        const std::uint64_t taken = std::min(blocks, limit - runBlocks_);
        runBlocks_ += taken;
        nextBlock_ += taken;
        blocks -= taken;
    }
}

void SparseWriter::CloseRun() {
    // A run with no blocks produces no chunk.
    if (run_ == Run::None || runBlocks_ == 0) {
        run_ = Run::None;
        return;
    }
    ChunkHeader chunk;
    chunk.blocks = static_cast<std::uint32_t>(runBlocks_);
    std::uint8_t header[kChunkHeaderSize];
    switch (run_) {
    case Run::Raw:
        chunk.type = kChunkRaw;
        chunk.totalSize = static_cast<std::uint32_t>(kChunkHeaderSize + runBlocks_ * blockSize_);
        WriteChunkHeader(chunk, header);
        // The raw header is patched at its placeholder, then the position returns to the end of
        // the file for the next write.
        output_.WriteAt(runHeaderOffset_, header);
        output_.Seek(fileOffset_);
        break;
    case Run::Fill: {
        chunk.type = kChunkFill;
        chunk.totalSize = kChunkHeaderSize + 4;
        WriteChunkHeader(chunk, header);
        std::uint8_t bytes[kChunkHeaderSize + 4];
        std::memcpy(bytes, header, kChunkHeaderSize);
        PutLe32(bytes + kChunkHeaderSize, runWord_);
        output_.Write(bytes);
        fileOffset_ += sizeof bytes;
        break;
    }
    case Run::Skip:
        chunk.type = kChunkDontCare;
        chunk.totalSize = kChunkHeaderSize;
        WriteChunkHeader(chunk, header);
        output_.Write(header);
        fileOffset_ += kChunkHeaderSize;
        break;
    case Run::None:
        break;
    }
    // This count goes into the file header at Finish.
    ++chunks_;
    run_ = Run::None;
    runBlocks_ = 0;
}

void SparseWriter::Finish() {
    // Blocks that no region reached become DONT_CARE, so the chunks cover the header's total.
    if (nextBlock_ < totalBlocks_) {
        Extend(Run::Skip, totalBlocks_ - nextBlock_, 0);
    }
    CloseRun();
    SparseHeader header;
    header.blockSize = blockSize_;
    header.totalBlocks = static_cast<std::uint32_t>(totalBlocks_);
    header.totalChunks = chunks_;
    std::uint8_t bytes[kSparseHeaderSize];
    WriteSparseHeader(header, bytes);
    output_.WriteAt(0, bytes);
}

} // namespace tandrel::kit
