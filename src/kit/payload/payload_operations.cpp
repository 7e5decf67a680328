/*
 * Applies one install operation by looking up its numeric type in a table of appliers. Each
 * applier streams new bytes into an ExtentWriter: straight from the data blob, through a
 * decompressor, from the source reader, or through a bsdiff patch over the source. The
 * ExtentWriter spreads those bytes over the destination extents and hands them to its sink in
 * pieces of at most 1 MiB, each tagged with its offset in the partition; the caller must Finish it
 * afterwards. The RandomReader classes present memory, a device prefix, a window of another reader
 * or a run of extents as one address space, each bounds-checked with RequireWithin. The hashing
 * functions walk a reader in 1 MiB pieces, hash zeros for ranges never written, and check the stop
 * flag between pieces.
 */
#include "payload/payload_operations.h"

#include "bsdiff/bsdiff_patch.h"
#include "compress/formats.h"
#include "console/console.h"
#include "core/digest.h"
#include "core/failure.h"

#include <algorithm>
#include <cstring>

namespace tandrel::kit {
namespace {

// Piece size for copying, hashing and sink calls: 1 MiB, the most any buffer here holds at once.
constexpr std::size_t kPiece = std::size_t{1} << 20;

// Caps a remaining byte count at kPiece so it fits one buffer; e.g. 3 MiB left gives 1 MiB, and
// 4000 bytes left gives 4000.
std::size_t PieceOf(std::uint64_t bytes) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kPiece));
}

// Refuses a read of `length` bytes at `offset` from `size` bytes past their end.
void RequireWithin(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    // Testing offset > size first keeps size - offset from underflowing; e.g. offset 10, length 5,
    // size 12 throws because 5 > 2, while offset 12, length 0 passes.
    if (offset > size || length > size - offset) {
        throw Failure("读取第 " + std::to_string(offset) + " 字节起的 " + std::to_string(length) +
                      " 字节超出了 " + std::to_string(size) + " 字节的数据");
    }
}

// A reader's bytes in order, as a stream.
class ReaderStream : public ByteReader {
  public:
    explicit ReaderStream(RandomReader& reader) : reader_(reader) {}
    // Reads from where the last read ended, capped by what is left, so it returns 0 once the whole
    // reader has been read, which ends Pump's loop.
    std::size_t Read(std::span<std::uint8_t> buffer) override {
        const std::size_t size = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer.size(), reader_.Size() - position_));
        reader_.ReadAt(position_, buffer.first(size));
        position_ += size;
        return size;
    }

  private:
    RandomReader& reader_;
    // Offset of the next byte to hand out; it only grows.
    std::uint64_t position_ = 0;
};

// Copies a stream to a writer through one 1 MiB buffer until a Read returns 0, checking for a stop
// request before each write so a cancelled apply ends within one piece.
void Pump(ByteReader& in, ByteWriter& out) {
    std::vector<std::uint8_t> buffer(kPiece);
    for (std::size_t got = in.Read(buffer); got > 0; got = in.Read(buffer)) {
        ThrowIfStopRequested();
        out.Write(std::span(buffer).first(got));
    }
}

using HashedPiece = std::function<void(std::uint64_t bytes)>;

// Hashes bytes [range.begin, range.end) of `reader` in pieces of `buffer`,
// or as many zeros, unread, when there is no reader.
void HashRange(Digest& digest, RandomReader* reader, Range range, std::span<std::uint8_t> buffer,
               const HashedPiece& done) {
    // at advances by each piece's size, so the last piece may be short; an empty or reversed range
    // hashes nothing and never calls done.
    for (std::uint64_t at = range.begin; at < range.end;) {
        ThrowIfStopRequested();
        // The buffer must hold the largest piece asked for; Sha256OfWritten sizes it with PieceOf
        // of the whole reader, which covers any range inside it.
        const std::span<std::uint8_t> piece = buffer.first(PieceOf(range.end - at));
        // With no reader the buffer is hashed as it stands, so callers pass a zero-filled one that
        // is never read into.
        if (reader != nullptr) {
            reader->ReadAt(at, piece);
        }
        digest.Write(piece);
        at += piece.size();
        // done sees each piece's size, so its calls add up to the bytes hashed, zero-filled or
        // read.
        done(piece.size());
    }
}

// Replace: the blob is the new data as it stands, and the source is ignored.
void CopyData(RandomReader& data, RandomReader*, ExtentWriter& out) {
    ReaderStream stream(data);
    Pump(stream, out);
}

// One applier per compression format, chosen at compile time; the blob is decompressed as it
// streams, so the whole plain data is never held at once.
template <CompressionFormat format>
void Decompressed(RandomReader& data, RandomReader*, ExtentWriter& out) {
    ReaderStream stream(data);
    const std::unique_ptr<ByteReader> plain = MakeDecompressingReader(format, stream);
    Pump(*plain, out);
}

// Zero and Discard write nothing and only mark the writer full, relying on the destination
// starting as zeros as the ExtentWriter header states.
void LeaveZeros(RandomReader&, RandomReader*, ExtentWriter& out) {
    out.LeaveZeros();
}

// SourceCopy: the source extents, read end to end, are the new data; source must be non-null for
// this type.
void CopySource(RandomReader&, RandomReader* source, ExtentWriter& out) {
    ReaderStream stream(*source);
    Pump(stream, out);
}

// A bsdiff patch (BSDIFF40 or BSDF2, whichever compressors) over the source.
void PatchSource(RandomReader& data, RandomReader* source, ExtentWriter& out) {
    ApplyBsdiffPatch(data, *source, out);
}

using Applier = void (*)(RandomReader& data, RandomReader* source, ExtentWriter& out);

// Pairs an operation type with its applier; kHandlers is the one place a type becomes applicable.
struct Handler {
    OperationType type;
    Applier apply;
};

// Zero and Discard share one applier, as do SourceBsdiff and BrotliBsdiff; any type not listed is
// refused by ApplyOperation and reported as unusable by CanApplyOperation.
constexpr Handler kHandlers[] = {
    {OperationType::Replace, CopyData},
    {OperationType::ReplaceBz, Decompressed<CompressionFormat::Bzip2>},
    {OperationType::ReplaceXz, Decompressed<CompressionFormat::Xz>},
    {OperationType::ReplaceZstd, Decompressed<CompressionFormat::Zstd>},
    {OperationType::Zero, LeaveZeros},
    {OperationType::Discard, LeaveZeros},
    {OperationType::SourceCopy, CopySource},
    {OperationType::SourceBsdiff, PatchSource},
    {OperationType::BrotliBsdiff, PatchSource},
};

// A linear search on the raw manifest number, so a value with no enumerator gives null rather than
// an out-of-range enum.
const Handler* HandlerOf(std::uint32_t type) {
    for (const Handler& handler : kHandlers) {
        if (static_cast<std::uint32_t>(handler.type) == type) {
            return &handler;
        }
    }
    return nullptr;
}

} // namespace

// total_ is the sum of blockCount * blockSize over all extents; e.g. extents of 2 and 3 blocks at
// 4096 bytes give 20480.
ExtentWriter::ExtentWriter(std::span<const PayloadExtent> extents, std::uint32_t blockSize,
                           Sink sink)
    : extents_(extents), blockSize_(blockSize), sink_(std::move(sink)) {
    for (const PayloadExtent& extent : extents_) {
        total_ += extent.blockCount * blockSize_;
    }
}

// Bytes fill piece_ until it reaches 1 MiB or the current extent ends, then go to the sink; a
// piece never crosses an extent boundary, because its single offset only describes contiguous
// bytes.
void ExtentWriter::Write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // Checked before anything is taken from bytes, so excess data throws even when it comes in
        // a later call.
        if (position_ == total_) {
            throw Failure("解出的数据比目标区段的 " + std::to_string(total_) + " 字节多");
        }
        const PayloadExtent& extent = extents_[extent_];
        const std::uint64_t left = extent.blockCount * blockSize_ - into_;
        // A filled or zero-block extent moves on to the next; this is reached only while position_
        // < total_, so a later extent with room exists.
        if (left == 0) {
            ++extent_;
            into_ = 0;
            continue;
        }
        // A piece's offset is fixed when the piece starts; the bytes added later follow it
        // contiguously.
        if (piece_.empty()) {
            pieceOffset_ = extent.startBlock * blockSize_ + into_;
        }
        const std::size_t size = static_cast<std::size_t>(
            std::min<std::uint64_t>({bytes.size(), left, kPiece - piece_.size()}));
        piece_.insert(piece_.end(), bytes.begin(), bytes.begin() + size);
        bytes = bytes.subspan(size);
        position_ += size;
        into_ += size;
        // Flushing at the end of an extent keeps the next extent's bytes out of a piece whose
        // offset belongs to this one.
        if (piece_.size() == kPiece || into_ == extent.blockCount * blockSize_) {
            Flush();
        }
    }
}

void ExtentWriter::LeaveZeros() {
    // Marks the writer full without calling the sink, so Finish's length check passes and any
    // later Write throws.
    position_ = total_;
}

void ExtentWriter::Flush() {
    if (!piece_.empty()) {
        sink_(pieceOffset_, std::move(piece_));
        piece_ = {};
    }
}

void ExtentWriter::Finish() {
    Flush();
    // Data may fall short of total_ by less than one block; e.g. with 4096-byte blocks and total_
    // 8192, 4100 bytes written passes and 4096 throws.
    if (total_ - position_ >= blockSize_) {
        throw Failure("解出的数据只有 " + std::to_string(position_) + " 字节，少于目标区段的 " +
                      std::to_string(total_) + " 字节");
    }
}

ExtentReader::ExtentReader(BlockDevice& device, std::span<const PayloadExtent> extents,
                           std::uint32_t blockSize)
    : device_(device), extents_(extents), blockSize_(blockSize) {
    // starts_[i] is extent i's first byte in the joined run; e.g. extents of 2 and 3 blocks at
    // 4096 bytes give starts 0 and 8192 and a size of 20480.
    for (const PayloadExtent& extent : extents_) {
        starts_.push_back(size_);
        size_ += extent.blockCount * blockSize_;
    }
}

void ExtentReader::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    RequireWithin(offset, buffer.size(), size_);
    // An empty read needs no extent, and a reader with no extents has none for the search below to
    // find.
    if (buffer.empty()) {
        return;
    }
    // The last extent starting at or before `offset`.
    std::size_t index =
        static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) -
                                 starts_.begin()) -
        1;
    // Each pass reads what fits in the current extent from its device offset, then continues at
    // the start of the next extent; RequireWithin has already ensured that the extents cover the
    // whole buffer.
    while (!buffer.empty()) {
        const PayloadExtent& extent = extents_[index];
        // E.g. offset 10000 with starts 0 and 8192 gives extent 1 with into 1808.
        const std::uint64_t into = offset - starts_[index];
        const std::uint64_t left = extent.blockCount * blockSize_ - into;
        const std::span<std::uint8_t> piece =
            buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left)));
        device_.ReadAt(extent.startBlock * blockSize_ + into, piece);
        buffer = buffer.subspan(piece.size());
        offset += piece.size();
        ++index;
    }
}

void MemoryRandomReader::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    RequireWithin(offset, buffer.size(), bytes_.size());
    if (buffer.empty()) {
        return;
    }
    // The empty case returns above because an empty span's data() may be null, which memcpy must
    // not receive even for zero bytes.
    std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
}

void DeviceReader::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    // Only the bound is checked here; the device performs the read itself.
    RequireWithin(offset, buffer.size(), size_);
    device_.ReadAt(offset, buffer);
}

void ReaderWindow::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    RequireWithin(offset, buffer.size(), size_);
    // Checked against the window's own size before shifting by the window start, so a read past
    // the window throws instead of reaching into the inner reader.
    inner_.ReadAt(offset_ + offset, buffer);
}

// Hashes the whole reader as one written range, so no bytes are replaced by zeros.
std::vector<std::uint8_t> Sha256Of(RandomReader& reader, const HashedPiece& done) {
    const Range all{0, reader.Size()};
    return Sha256OfWritten(reader, std::span(&all, 1), done);
}

std::vector<std::uint8_t> Sha256OfWritten(RandomReader& reader, std::span<const Range> written,
                                          const HashedPiece& done) {
    // Walks the file once from 0 to Size: the gaps before each written range and after the last
    // one are hashed from zeros, and the ranges themselves are read.
    const std::uint64_t size = reader.Size();
    Digest digest(DigestKind::Sha256);
    // One piece buffer sized to the file's length capped at 1 MiB, so small files do not allocate
    // a full megabyte.
    std::vector<std::uint8_t> buffer(PieceOf(size));
    std::vector<std::uint8_t> zeros(buffer.size()); // hashed, never read into
    std::uint64_t at = 0;
    for (const Range& range : written) {
        // Clamping keeps each range in order and inside the file: begin is not before the previous
        // end, end is not before begin, and both are at most size; e.g. with size 100, [10,30) and
        // [20,150) become [10,30) and [30,100).
        const std::uint64_t begin = std::clamp(range.begin, at, size);
        const std::uint64_t end = std::clamp(range.end, begin, size);
        HashRange(digest, nullptr, {at, begin}, zeros, done);
        HashRange(digest, &reader, {begin, end}, buffer, done);
        at = end;
    }
    // The tail after the last written range is hashed as zeros; with no ranges at all, the whole
    // file is hashed as zeros.
    HashRange(digest, nullptr, {at, size}, zeros, done);
    return digest.Finish();
}

bool CanApplyOperation(std::uint32_t type) {
    return HandlerOf(type) != nullptr;
}

void ApplyOperation(const InstallOperation& op, RandomReader& data, RandomReader* source,
                    ExtentWriter& out) {
    const Handler* handler = HandlerOf(op.type);
    if (handler == nullptr) {
        throw Failure("不能应用 " + OperationTypeName(op.type) + " 操作");
    }
    // source is passed on as given; SourceCopy and both bsdiff appliers dereference it, so callers
    // must supply one for those types.
    handler->apply(data, source, out);
}

} // namespace tandrel::kit
