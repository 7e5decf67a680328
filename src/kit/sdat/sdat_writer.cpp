/*
 * Turns an image, visited region by region in offset order, into the range lists of a transfer
 * list and the bytes of its .new.dat. Expect keeps every region starting at the next unassigned
 * block. Data, Fill and Hole then put each block in the zero, new or erase list, and only new
 * blocks add bytes to the .new.dat, in block order. ListText and NewBlocks read the lists once the
 * visit is done.
 */
#include "sdat/sdat_writer.h"

#include "core/failure.h"
#include "core/little_endian.h"
#include "io/volume.h"

#include <algorithm>
#include <cstring>

namespace tandrel::kit {
namespace {

constexpr std::size_t kBlock = kTransferBlockSize;

// Rounds up: 4097 bytes take 2 blocks.
std::uint64_t BlocksIn(std::uint64_t length) {
    return (length + kBlock - 1) / kBlock;
}

// Every byte zero: the first is, and each equals the next.
bool IsZero(std::span<const std::uint8_t> block) {
    // A one-byte block compares zero bytes, so only its first byte decides.
    return block[0] == 0 && std::memcmp(block.data(), block.data() + 1, block.size() - 1) == 0;
}

} // namespace

TransferListBuilder::TransferListBuilder(ByteWriter& newData) : newData_(newData) {}

void TransferListBuilder::Append(std::vector<Range>& ranges, std::uint64_t block,
                                 std::uint64_t count) {
    // Merges with the previous range when it is contiguous: [3,5) followed by block 5 with count 2
    // becomes [3,7).
    if (!ranges.empty() && ranges.back().end == block) {
        ranges.back().end += count;
        return;
    }
    ranges.push_back({block, block + count});
}

void TransferListBuilder::Expect(std::uint64_t offset) {
    // Regions must follow one another without gaps. Each new block's bytes go to the .new.dat in
    // block order, so a skipped block would shift all later data.
    if (offset % kBlock != 0 || offset / kBlock != nextBlock_) {
        throw Failure("内部错误：转换为 new.dat 的区域顺序不连续");
    }
    if (nextBlock_ >= kMaxTransferBlocks) {
        throw Failure("镜像太大，传输列表最多容纳 " + std::to_string(kMaxTransferBlocks) + " 块");
    }
}

void TransferListBuilder::Data(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    Expect(offset);
    // pending views the caller's bytes. Consecutive full non-zero blocks extend it so they reach
    // the writer in one Write, and each zero or short block flushes it first to keep the .new.dat
    // in block order.
    std::span<const std::uint8_t> pending; // new blocks next to each other, written at once
    auto flush = [&] {
        CountWrittenBytes(pending.size());
        newData_.Write(pending);
        pending = {};
    };
    while (!bytes.empty()) {
        const std::span<const std::uint8_t> block = bytes.first(std::min(bytes.size(), kBlock));
        bytes = bytes.subspan(block.size());
        if (IsZero(block)) {
            flush();
            Append(zero_, nextBlock_++, 1);
            continue;
        }
        Append(new_, nextBlock_++, 1);
        if (block.size() < kBlock) {
            // The image's last, short block, padded with zeros.
            flush();
            std::uint8_t padded[kBlock] = {};
            std::memcpy(padded, block.data(), block.size());
            newData_.Write(padded);
            continue;
        }
        pending = pending.empty() ? block : std::span(pending.data(), pending.size() + kBlock);
    }
    flush();
}

void TransferListBuilder::Fill(std::uint64_t offset, std::uint64_t length, std::uint32_t word) {
    Expect(offset);
    const std::uint64_t blocks = BlocksIn(length);
    if (word == 0) {
        Append(zero_, nextBlock_, blocks);
        nextBlock_ += blocks;
        return;
    }
    std::uint8_t pattern[kBlock];
    // The 32-bit word repeats little-endian across the whole block, and that block is written once
    // for each block of the region.
    for (std::size_t i = 0; i < kBlock; i += 4) {
        PutLe32(pattern + i, word);
    }
    for (std::uint64_t i = 0; i < blocks; ++i) {
        CountWrittenBytes(kBlock);
        newData_.Write(pattern);
    }
    Append(new_, nextBlock_, blocks);
    nextBlock_ += blocks;
}

void TransferListBuilder::Hole(std::uint64_t offset, std::uint64_t length, HoleKind kind) {
    Expect(offset);
    const std::uint64_t blocks = BlocksIn(length);
    Append(kind == HoleKind::Zeros ? zero_ : erase_, nextBlock_, blocks);
    nextBlock_ += blocks;
}

std::string TransferListBuilder::ListText() const {
    return FormatTransferList(erase_, new_, zero_);
}

std::uint64_t TransferListBuilder::NewBlocks() const {
    std::uint64_t blocks = 0;
    for (const Range& range : new_) {
        blocks += range.Length();
    }
    return blocks;
}

} // namespace tandrel::kit
