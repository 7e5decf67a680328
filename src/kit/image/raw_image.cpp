/*
 * Reads a plain file as data regions and block-aligned zero holes, taken from the allocation map
 * the file system reports. It also writes regions into a fresh file, where skipped ranges stay
 * unallocated. Footprint and Scan both use AlignedHoles, so they agree on the holes. The writer
 * records what it has written, so that zero holes overwrite only earlier data.
 */
#include "image/raw_image.h"

#include "core/little_endian.h"
#include "io/volume.h"

#include <algorithm>

namespace tandrel::kit {
namespace {

// The read buffer is reused for the next piece, so a visitor must not keep the span after Data
// returns.
constexpr std::size_t kReadChunk = std::size_t{4} << 20;
// A multiple of 4, so the PutLe32 loop in WritePattern stays inside the buffer.
constexpr std::size_t kPatternSize = std::size_t{1} << 20;

// RoundUp(5000, 4096) gives 8192; `unit` must not be zero.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t unit) {
    const std::uint64_t rest = value % unit;
    return rest == 0 ? value : value + (unit - rest);
}

} // namespace

// Expects regions in increasing order; overlaps are absorbed by the max below. Example with
// 4096-byte blocks and a size of 20000: the gap [5000, 12000) shrinks to [8192, 8192) and is
// dropped, while a tail gap [5000, 20000) becomes [8192, 20000) and keeps the file's end.
std::vector<Range> AlignedHoles(const std::vector<Range>& regions, std::uint64_t size,
                                std::uint32_t blockSize) {
    std::vector<Range> holes;
    std::uint64_t position = 0;
    auto addHole = [&](std::uint64_t begin, std::uint64_t end) {
        begin = RoundUp(begin, blockSize);
        if (end != size) {
            end -= end % blockSize;
        }
        if (begin < end) {
            holes.push_back({begin, end});
        }
    };
    for (const Range& region : regions) {
        if (region.begin > position) {
            // Clipping to `size` keeps a region reported past the end from stretching a hole
            // beyond the file.
            addHole(position, std::min(region.begin, size));
        }
        position = std::max(position, region.end);
    }
    if (position < size) {
        addHole(position, size);
    }
    return holes;
}

RawImageSource::RawImageSource(File file, std::uint32_t blockSize)
    : file_(std::move(file)), size_(file_.Size()), blockSize_(blockSize) {}

ImageFootprint RawImageSource::Footprint() {
    // Starts from the whole size and subtracts holes; a raw file has no fills, so fills stays 0.
    ImageFootprint footprint{size_, 0};
    for (const Range& hole : AlignedHoles(file_.DataRegions(), size_, blockSize_)) {
        footprint.data -= hole.Length();
    }
    return footprint;
}

void RawImageSource::Scan(ImageVisitor& visitor, Progress& progress) {
    const std::vector<Range> holes = AlignedHoles(file_.DataRegions(), size_, blockSize_);
    std::vector<std::uint8_t> buffer(kReadChunk);
    std::uint64_t position = 0;
    auto emitData = [&](std::uint64_t end) {
        while (position < end) {
            const auto length =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - position));
            const std::span<std::uint8_t> piece = std::span(buffer).first(length);
            file_.ReadExactAt(position, piece);
            visitor.Data(position, piece);
            progress.Advance(length);
            position += length;
        }
    };
    for (const Range& hole : holes) {
        emitData(hole.begin);
        visitor.Hole(hole.begin, hole.Length(), HoleKind::Zeros);
        // Holes count on the progress line too, so the total reaches size_, the StoredSize.
        progress.Advance(hole.Length());
        position = hole.end;
    }
    emitData(size_);
}

RawImageWriter::RawImageWriter(File& output) : output_(output) {
    // Marked before any write, so that ranges never written stay unallocated.
    output_.MarkSparse();
}

void RawImageWriter::Data(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    CountWrittenBytes(bytes.size());
    output_.WriteAt(offset, bytes);
    // Lets a later zero hole find this range and overwrite it.
    written_.Add({offset, offset + bytes.size()});
}

void RawImageWriter::Fill(std::uint64_t offset, std::uint64_t length, std::uint32_t word) {
    // A zero fill is handled as a zero hole: nothing is written unless earlier data lies there.
    if (word == 0) {
        Hole(offset, length, HoleKind::Zeros);
        return;
    }
    WritePattern(offset, length, word);
    written_.Add({offset, offset + length});
}

void RawImageWriter::Hole(std::uint64_t offset, std::uint64_t length, HoleKind kind) {
    if (kind == HoleKind::Unknown) {
        return; // whatever is there stays
    }
    // A fresh file reads as zeros; only earlier data needs overwriting.
    for (const Range& part : written_.Overlaps({offset, offset + length})) {
        WritePattern(part.begin, part.Length(), 0);
    }
}

void RawImageWriter::WritePattern(std::uint64_t offset, std::uint64_t length, std::uint32_t word) {
    // The pattern is rebuilt only when the word changes; the empty check covers the first call,
    // when patternWord_ is still 0.
    if (pattern_.empty() || patternWord_ != word) {
        pattern_.resize(kPatternSize);
        for (std::size_t i = 0; i < pattern_.size(); i += 4) {
            PutLe32(&pattern_[i], word);
        }
        patternWord_ = word;
    }
    while (length > 0) {
        const auto piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, pattern_.size()));
        CountWrittenBytes(piece);
        output_.WriteAt(offset, std::span(pattern_).first(piece));
        offset += piece;
        length -= piece;
    }
}

void RawImageWriter::Finish(std::uint64_t size) {
    // Needed when the image ends in a hole, since nothing was written up to the end.
    output_.SetSize(size);
}

} // namespace tandrel::kit
