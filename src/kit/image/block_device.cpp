/*
 * Gives the image kinds of block_device.h their reads and writes, and picks one for a path. A raw
 * device reads the file directly after a bounds check. A sparse device indexes its chunks once
 * into extents ordered by image offset and serves each read by binary search. An expanded device
 * pipes the whole decompressed stream through RoomCheck into a temporary file and then reads it as
 * a raw device. ReadImageHead avoids that expansion: it decodes sparse chunks from a short
 * decompressed prefix.
 */
#include "image/block_device.h"

#include "console/console.h"
#include "core/failure.h"
#include "core/halt.h"
#include "core/little_endian.h"
#include "image/compressed_image.h"
#include "image/raw_image.h"
#include "io/path.h"
#include "io/volume.h"
#include "sparse/sparse_format.h"
#include "sparse/sparse_reader.h"

#include <algorithm>
#include <cstring>

namespace tandrel::kit {

// The base device is read-only; RawBlockDevice falls back to this when it was not opened writable.
void BlockDevice::WriteAt(std::uint64_t, std::span<const std::uint8_t>) {
    throw Failure("镜像以只读方式打开，不能写入：" + Path());
}

void BlockDevice::ThrowPastEnd(std::uint64_t offset, std::uint64_t length) const {
    throw Failure("镜像不完整：需要读取第 " + std::to_string(offset) + " 字节起的 " +
                  std::to_string(length) + " 字节，而镜像只有 " + std::to_string(Size()) +
                  " 字节：" + Path());
}

RawBlockDevice::RawBlockDevice(File file, bool writable)
    : file_(std::move(file)), size_(file_.Size()), writable_(writable) {}

void RawBlockDevice::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    // The check is split into two tests so that offset plus length is never computed. For example,
    // with size 100, offset 90 and 20 bytes: 20 > 100 - 90, so the read throws.
    if (offset > size_ || buffer.size() > size_ - offset) {
        ThrowPastEnd(offset, buffer.size());
    }
    file_.ReadExactAt(offset, buffer);
}

void RawBlockDevice::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    // ThrowPastEnd's sibling throws here, so a read-only file never reaches the write below.
    if (!writable_) {
        BlockDevice::WriteAt(offset, bytes);
    }
    file_.WriteAt(offset, bytes);
    // Writes past the end grow the size. For example, size 100 and 8 bytes at 98 give 106.
    size_ = std::max(size_, offset + bytes.size());
}

SparseBlockDevice::SparseBlockDevice(File file) : file_(std::move(file)) {
    storedSize_ = file_.Size();
    const SparseLayout layout = CheckSparseLayout(file_, [&](const SparseChunk& chunk) {
        // A chunk of zero blocks covers no image bytes, so it gets no extent. A CRC32 chunk is
        // left unchecked.
        if (chunk.header.blocks == 0 || chunk.header.type == kChunkCrc32) {
            return;
        }
        Extent extent{chunk.firstBlock, chunk.payloadOffset, chunk.header.type};
        // The fill word is read once here and kept in `source`, so reads of a fill chunk never
        // touch the file.
        if (chunk.header.type == kChunkFill) {
            std::uint8_t word[4];
            file_.ReadExactAt(chunk.payloadOffset, word);
            extent.source = Le32(word);
        }
        extents_.push_back(extent);
    });
    const std::uint64_t blockSize = layout.header.blockSize;
    // Chunk starts are counted in blocks until the layout gives the block size, then turned into
    // bytes. ReadAt's upper_bound needs them in ascending order.
    for (Extent& extent : extents_) {
        extent.start *= blockSize;
    }
    // For example, 1000 total blocks of 4096 bytes give an image of 4,096,000 bytes, whatever the
    // file's stored size.
    size_ = std::uint64_t{layout.header.totalBlocks} * blockSize;
}

void SparseBlockDevice::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    if (offset > size_ || buffer.size() > size_ - offset) {
        ThrowPastEnd(offset, buffer.size());
    }
    // The last extent starting at or before `offset`.
    auto it = std::upper_bound(extents_.begin(), extents_.end(), offset,
                               [](std::uint64_t at, const Extent& e) { return at < e.start; });
    // Each pass serves the part of the request that lies in one extent, then steps to the next.
    // For example, with a RAW extent at 0 and a FILL at 4096, 100 bytes at 4050 take 46 raw bytes,
    // then 54 fill bytes with `into` 0.
    while (!buffer.empty()) {
        const Extent& extent = *std::prev(it);
        // An extent ends where the next one starts; the last one ends at the image size.
        const std::uint64_t end = it == extents_.end() ? size_ : it->start;
        const std::uint64_t into = offset - extent.start;
        const auto piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - offset));
        const std::span<std::uint8_t> out = buffer.first(piece);
        switch (extent.type) {
        case kChunkRaw:
            file_.ReadExactAt(extent.source + into, out);
            break;
        case kChunkFill: {
            std::uint8_t word[4];
            PutLe32(word, static_cast<std::uint32_t>(extent.source));
            // Fill chunks start on a block, so the word's phase follows `into`.
            for (std::size_t i = 0; i < piece; ++i) {
                // For example, `into` 6 and i 0 give word[2].
                out[i] = word[(into + i) % 4];
            }
            break;
        }
        default:
            // Any other type, such as "don't care", reads as zeros.
            std::memset(out.data(), 0, piece);
            break;
        }
        buffer = buffer.subspan(piece);
        offset += piece;
        ++it;
    }
}

namespace {

// Passes regions on to `writer`, refusing them once their data and non-zero
// fills need more than `room`: a bomb need not be expanded to its end to be
// refused.
class RoomCheck : public ImageVisitor {
  public:
    // `room` is the byte budget, and `output` is the path handed to RequireSpace.
    RoomCheck(ImageVisitor& writer, std::string output, std::uint64_t room)
        : writer_(writer), output_(std::move(output)), room_(room) {}
    void Data(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        Take(bytes.size());
        writer_.Data(offset, bytes);
    }
    void Fill(std::uint64_t offset, std::uint64_t length, std::uint32_t word) override {
        if (word != 0) {
            Take(length);
        }
        writer_.Fill(offset, length, word);
    }
    void Hole(std::uint64_t offset, std::uint64_t length, HoleKind kind) override {
        writer_.Hole(offset, length, kind);
    }

  private:
    // The count is cumulative over the whole pass. Holes and zero fills add nothing to it.
    void Take(std::uint64_t bytes) {
        taken_ += bytes;
        if (taken_ > room_) {
            // RequireSpace is given the total so far, not just this region.
            RequireSpace(output_, taken_);
        }
    }

    ImageVisitor& writer_;
    std::string output_;
    std::uint64_t room_;
    std::uint64_t taken_ = 0;
};

} // namespace

// A Halted raised while expanding is rethrown with the compressed path and the temporary folder
// named. If a stop was requested, it passes unchanged.
ExpandedBlockDevice::ExpandedBlockDevice(File file, CompressionFormat format,
                                         CompressedExtent extent)
    : path_(file.Path()), storedSize_(file.Size()) {
    try {
        Expand(std::move(file), format, extent);
    } catch (const Halted& halted) {
        if (StopRequested()) {
            throw;
        }
        throw Halted("压缩镜像 " + path_ + " 需要先解压到临时文件夹 " +
                     std::string(ParentPath(temporary_.Path())) + "：" + halted.what());
    }
}

// One pass: what is decompressed is written as it comes.
void ExpandedBlockDevice::Expand(File file, CompressionFormat format, CompressedExtent extent) {
    const std::string& temporary = temporary_.Path();
    const VolumeSpace space = SpaceOfVolume(temporary);
    // Free space less the reserve, floored at 0 so it cannot wrap. With less free space than the
    // reserve, any data at all goes to RequireSpace.
    const std::uint64_t room =
        space.available > kSpaceReserve ? space.available - kSpaceReserve : 0;
    const SpaceWatch watch(temporary);
    RawImageWriter writer(temporary_.Handle());
    RoomCheck checked(writer, temporary, room);
    // Regions flow from the decompressor through `checked` into `writer` as they are produced.
    const CompressedContents contents = DecompressImage(file, format, extent, checked);
    sparse_ = contents.sparse;
    // The final size is checked against the folder before the writer finishes the file.
    RequireSizeFits(temporary, contents.size);
    writer.Finish(contents.size);
    // The temporary handle moves into a raw device that is not writable.
    expanded_ = std::make_unique<RawBlockDevice>(std::move(temporary_.Handle()));
}

void ExpandedBlockDevice::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    // Size() here is the expanded file's size.
    if (offset > Size() || buffer.size() > Size() - offset) {
        ThrowPastEnd(offset, buffer.size());
    }
    expanded_->ReadAt(offset, buffer);
}

namespace {

// How far past the bytes wanted the chunks of a compressed sparse image are
// looked for.
constexpr std::size_t kSparseHeadSlack = 64 << 10;

// The pattern's phase comes from the output length. Since `out` starts at image byte 0, the fill
// stays aligned to image offsets. For example, at size 4098 the next byte is word[2].
void AppendFill(std::vector<std::uint8_t>& out, std::size_t count,
                std::span<const std::uint8_t, 4> word) {
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(word[(out.size()) % 4]);
    }
}

// The image bytes that the chunks within `stream` (the start of a sparse
// image) stand for, up to `length`.
std::vector<std::uint8_t> SparseHead(std::span<const std::uint8_t> stream, std::size_t length) {
    const SparseHeader header = ParseSparseHeader(stream.first<kSparseHeaderSize>());
    std::vector<std::uint8_t> out;
    std::uint64_t at = header.fileHeaderSize;
    // Decoding stops once enough bytes are produced, or when the next chunk header would not fit
    // in the stream.
    while (out.size() < length && at + header.chunkHeaderSize <= stream.size()) {
        const ChunkHeader chunk = ParseChunkHeader(stream.subspan(at).first<kChunkHeaderSize>());
        const std::uint64_t body = at + header.chunkHeaderSize;
        const std::uint64_t bytes = std::uint64_t{chunk.blocks} * header.blockSize;
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes, length - out.size()));
        if (chunk.type == kChunkRaw) {
            // A body starting past the stream's end holds nothing, which avoids an unsigned wrap.
            const std::uint64_t available = body < stream.size() ? stream.size() - body : 0;
            const auto held = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, available));
            if (held > 0) {
                const auto first = stream.begin() + static_cast<std::ptrdiff_t>(body);
                out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(held));
            }
            // A RAW chunk cut off by the stream's end ends decoding, since the bytes after it
            // cannot be placed.
            if (held < wanted) {
                break;
            }
        } else if (chunk.type == kChunkFill && body + 4 <= stream.size()) {
            AppendFill(out, wanted, stream.subspan(static_cast<std::size_t>(body)).first<4>());
        } else if (chunk.type == kChunkDontCare) {
            out.resize(out.size() + wanted, 0);
        } else if (chunk.type != kChunkCrc32) {
            break;
        }
        // A chunk smaller than its own header would leave `at` stuck, for example with a total
        // size of 0.
        if (chunk.totalSize < header.chunkHeaderSize) {
            break;
        }
        at += chunk.totalSize;
    }
    out.resize(std::min(out.size(), length));
    return out;
}

std::vector<std::uint8_t> CompressedHead(File& file, CompressionFormat format, std::size_t length) {
    const std::unique_ptr<ByteReader> reader = MakeDecompressingReader(format, file);
    // Reads up to 64 KiB past `length`, so the sparse headers around the data fit. The vector
    // shrinks to what the stream gave.
    std::vector<std::uint8_t> stream(length + kSparseHeadSlack);
    stream.resize(ReadFully(*reader, stream));
    // If the decompressed stream starts with the sparse magic, its chunks are decoded; otherwise
    // its bytes are the image.
    if (stream.size() >= kSparseHeaderSize && Le32(stream.data()) == kSparseMagic) {
        return SparseHead(stream, length);
    }
    stream.resize(std::min(stream.size(), length));
    return stream;
}

} // namespace

std::vector<std::uint8_t> ReadImageHead(const std::string& path, std::size_t length) {
    File file = File::OpenRead(path);
    // Uncompressed images are opened as raw or sparse devices, and min(length, Size()) bytes are
    // read.
    const CompressionFormat format = ImageCompression(file);
    if (format != CompressionFormat::None) {
        return CompressedHead(file, format, length);
    }
    const std::unique_ptr<BlockDevice> device = OpenBlockDevice(path);
    std::vector<std::uint8_t> head(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, device->Size())));
    device->ReadAt(0, head);
    return head;
}

std::unique_ptr<BlockDevice> OpenBlockDevice(const std::string& path, CompressedExtent extent) {
    File file = File::OpenRead(path);
    // Compression is tested first, then the sparse magic; anything else is raw.
    const CompressionFormat compression = ImageCompression(file);
    if (compression != CompressionFormat::None) {
        return std::make_unique<ExpandedBlockDevice>(std::move(file), compression, extent);
    }
    if (HasSparseMagic(file)) {
        try {
            return std::make_unique<SparseBlockDevice>(std::move(file));
        } catch (const Failure& failure) {
            // Sparse layout failures get the path appended.
            throw Failure(failure.what() + std::string("：") + path);
        }
    }
    return std::make_unique<RawBlockDevice>(std::move(file));
}

} // namespace tandrel::kit
