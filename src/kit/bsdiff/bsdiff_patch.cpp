/*
 * Rebuilds a new file from an old file and a bsdiff patch, in the classic BSDIFF40 form, where all
 * three streams are bzip2, or in the BSDF2 form, which names each stream's coding. The 32-byte
 * header gives the control and diff stream sizes and the new size; the control, diff and extra
 * streams follow it back to back, and the extra stream takes the rest of the file. PatchApplier
 * reads 24-byte control entries. For each one it adds diff bytes to the old bytes at the old
 * position, copies extra bytes, then moves the old position by the entry's seek. Output goes out
 * in 64 KiB pieces, with a check for stop requests before each piece.
 */
#include "bsdiff/bsdiff_patch.h"

#include "compress/brotli.h"
#include "compress/formats.h"
#include "console/console.h"
#include "core/failure.h"
#include "core/little_endian.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tandrel::kit {
namespace {

// An 8-byte magic field, then three signed 8-byte fields: control size, diff size and new size.
constexpr std::size_t kHeaderSize = 32;
// Three signed 8-byte fields: diff length, extra length and old seek.
constexpr std::size_t kControlEntrySize = 24;
constexpr std::size_t kPiece = std::size_t{64} << 10;
constexpr char kClassicMagic[] = "BSDIFF40";
constexpr char kAndroidMagic[] = "BSDF2";
constexpr std::size_t kAndroidMagicSize = 5;

// How each of the three streams is stored, by BSDF2's numbers.
enum class StreamCoding : std::uint8_t { Stored = 0, Bzip2 = 1, Brotli = 2 };

struct PatchHeader {
    std::array<StreamCoding, 3> coding{};
    std::uint64_t controlSize = 0;
    std::uint64_t diffSize = 0;
    std::uint64_t newSize = 0;
};

struct ControlEntry {
    std::uint64_t diffSize = 0;
    std::uint64_t extraSize = 0;
    std::int64_t oldSeek = 0;
};

[[noreturn]] void ThrowDamaged(const std::string& detail) {
    throw Failure("bsdiff 补丁已损坏：" + detail);
}

// bsdiff's signed numbers: the magnitude in eight little-endian bytes, the
// sign in the top bit of the last.
std::int64_t SignedField(const std::uint8_t* bytes) {
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    const std::uint64_t raw = Le64(bytes);
    const auto magnitude = static_cast<std::int64_t>(raw & ~kSign);
    // E.g. bytes 05 00 00 00 00 00 00 80 give -5. A set sign bit with zero magnitude gives 0.
    return (raw & kSign) != 0 ? -magnitude : magnitude;
}

std::uint64_t SizeField(const std::uint8_t* bytes, const std::string& what) {
    const std::int64_t value = SignedField(bytes);
    if (value < 0) {
        ThrowDamaged(what + "为负数");
    }
    return static_cast<std::uint64_t>(value);
}

std::array<StreamCoding, 3> CodingOf(const std::array<std::uint8_t, kHeaderSize>& bytes) {
    // Only the 8 magic characters are compared, not the terminating NUL.
    if (std::memcmp(bytes.data(), kClassicMagic, sizeof kClassicMagic - 1) == 0) {
        return {StreamCoding::Bzip2, StreamCoding::Bzip2, StreamCoding::Bzip2};
    }
    if (std::memcmp(bytes.data(), kAndroidMagic, kAndroidMagicSize) != 0) {
        throw Failure("不是 bsdiff 补丁（文件头不是 BSDIFF40 或 BSDF2）");
    }
    std::array<StreamCoding, 3> coding{};
    for (std::size_t i = 0; i < coding.size(); ++i) {
        // Bytes 5, 6 and 7 code the control, diff and extra streams, in that order; any value
        // above 2 is refused.
        const std::uint8_t value = bytes[kAndroidMagicSize + i];
        if (value > static_cast<std::uint8_t>(StreamCoding::Brotli)) {
            ThrowDamaged("未知的压缩方式 " + std::to_string(value));
        }
        coding[i] = static_cast<StreamCoding>(value);
    }
    return coding;
}

PatchHeader ReadHeader(RandomReader& patch) {
    if (patch.Size() < kHeaderSize) {
        throw Failure("不是 bsdiff 补丁（文件不足 32 字节）");
    }
    std::array<std::uint8_t, kHeaderSize> bytes{};
    patch.ReadAt(0, bytes);
    PatchHeader header;
    header.coding = CodingOf(bytes);
    header.controlSize = SizeField(&bytes[8], "控制数据的长度");
    header.diffSize = SizeField(&bytes[16], "差异数据的长度");
    header.newSize = SizeField(&bytes[24], "新文件的大小");
    // The test subtracts instead of adding, so large sizes cannot overflow a sum. E.g. a 132-byte
    // file leaves 100; control 60 with diff 50 fails because 50 > 40. Passing it leaves the extra
    // stream a size of zero or more.
    const std::uint64_t room = patch.Size() - kHeaderSize;
    if (header.controlSize > room || header.diffSize > room - header.controlSize) {
        ThrowDamaged("数据长度超出了文件末尾");
    }
    return header;
}

// The bytes of one range of a RandomReader, in order.
class RangeReader : public ByteReader {
  public:
    RangeReader(RandomReader& source, std::uint64_t offset, std::uint64_t size)
        : source_(source), offset_(offset), size_(size) {}

    std::size_t Read(std::span<std::uint8_t> buffer) override {
        // done_ never exceeds size_, so once the range is used up Read returns 0 and the decoder
        // sees the end of its input.
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - done_));
        if (count > 0) {
            source_.ReadAt(offset_ + done_, buffer.first(count));
            done_ += count;
        }
        return count;
    }

  private:
    RandomReader& source_;
    std::uint64_t offset_;
    std::uint64_t size_;
    std::uint64_t done_ = 0;
};

// One of the patch's three streams, decoded as it is read.
class PatchStream {
  public:
    // range_ is declared before decoder_, so it is built first and the decoder is handed a
    // constructed reader; swapping the two fields would break that.
    PatchStream(RandomReader& patch, std::uint64_t offset, std::uint64_t size, StreamCoding coding,
                std::string name)
        : range_(patch, offset, size), decoder_(MakeDecoder(coding, range_)),
          name_(std::move(name)) {}

    // Fills all of `buffer`; a stream that ends first is a damaged patch.
    void ReadExact(std::span<std::uint8_t> buffer) {
        if (ReadFully(*decoder_, buffer) != buffer.size()) {
            ThrowDamaged(name_ + "提前结束");
        }
    }

  private:
    static std::unique_ptr<ByteReader> MakeDecoder(StreamCoding coding, ByteReader& input) {
        switch (coding) {
        case StreamCoding::Bzip2:
            return MakeDecompressingReader(CompressionFormat::Bzip2, input);
        case StreamCoding::Brotli:
            return std::make_unique<BrotliDecodingReader>(input);
        case StreamCoding::Stored:
            break;
        }
        // Stored falls out of the switch to the None format.
        return MakeDecompressingReader(CompressionFormat::None, input);
    }

    RangeReader range_;
    std::unique_ptr<ByteReader> decoder_;
    std::string name_;
};

std::int64_t MovedPosition(std::int64_t position, std::int64_t step) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // The test runs before the add, since signed overflow is undefined. E.g. a position 10 below
    // the int64 maximum moved by 20 is refused.
    if ((step > 0 && position > kMax - step) || (step < 0 && position < kMin - step)) {
        ThrowDamaged("旧文件中的位置超出范围");
    }
    return position + step;
}

class PatchApplier {
  public:
    // Members initialise in declaration order, so header_ is read and checked before the three
    // streams use its sizes.
    PatchApplier(RandomReader& patch, RandomReader& old, ByteWriter& out)
        : header_(ReadHeader(patch)), old_(old), out_(out),
          control_(patch, kHeaderSize, header_.controlSize, header_.coding[0], "控制数据"),
          diff_(patch, kHeaderSize + header_.controlSize, header_.diffSize, header_.coding[1],
                "差异数据"),
          extra_(patch, kHeaderSize + header_.controlSize + header_.diffSize,
                 patch.Size() - kHeaderSize - header_.controlSize - header_.diffSize,
                 header_.coding[2], "附加数据") {}

    void Run() {
        // A new size of 0 reads no control entry. Control data left over once newDone_ reaches
        // newSize is never read.
        while (newDone_ < header_.newSize) {
            ThrowIfStopRequested();
            const ControlEntry entry = ReadControlEntry();
            if (entry.diffSize == 0 && entry.extraSize == 0) {
                CountIdleEntry();
            }
            // Each length is checked against the room left before it is used, so output never
            // passes newSize. The extra check sees newDone_ after the diff bytes.
            RequireRoom(entry.diffSize);
            AddDiff(entry.diffSize);
            RequireRoom(entry.extraSize);
            CopyExtra(entry.extraSize);
            // The seek comes after both the diff and extra bytes, and it may move the position
            // below 0 or past the old file.
            oldPosition_ = MovedPosition(oldPosition_, entry.oldSeek);
        }
    }

  private:
    ControlEntry ReadControlEntry() {
        std::array<std::uint8_t, kControlEntrySize> bytes{};
        control_.ReadExact(bytes);
        return {SizeField(&bytes[0], "控制数据中的差异长度"),
                SizeField(&bytes[8], "控制数据中的附加长度"), SignedField(&bytes[16])};
    }

    // An entry that makes nothing only moves the old position: bsdiff
    // writes one now and then, never more of them than bytes made so far
    // (plus one at the start), so that many entries cost that much output.
    void CountIdleEntry() {
        // The count runs over the whole patch. With nothing output yet, the first idle entry
        // passes (1 > 1 is false) and a second one fails.
        if (++idleEntries_ > newDone_ + 1) {
            ThrowDamaged("控制数据中不产生输出的条目过多");
        }
    }

    void RequireRoom(std::uint64_t size) const {
        // newDone_ never exceeds newSize, so the subtraction cannot wrap.
        if (size > header_.newSize - newDone_) {
            ThrowDamaged("控制数据超出了新文件的大小");
        }
    }

    // Diff bytes plus the old bytes at the old position.
    void AddDiff(std::uint64_t size) {
        while (size > 0) {
            // Each piece is read, has the old bytes added in place and is written before the next
            // one, so one buffer serves the whole run.
            const std::span<std::uint8_t> piece = NextPiece(size);
            diff_.ReadExact(piece);
            oldPosition_ = AddOld(piece);
            Emit(piece);
            size -= piece.size();
        }
    }

    void CopyExtra(std::uint64_t size) {
        while (size > 0) {
            const std::span<std::uint8_t> piece = NextPiece(size);
            extra_.ReadExact(piece);
            Emit(piece);
            size -= piece.size();
        }
    }

    std::span<std::uint8_t> NextPiece(std::uint64_t left) {
        return std::span(piece_).first(
            static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece)));
    }

    // Adds the old bytes under `piece` at the old position, those outside
    // the old data adding nothing; returns the old position after the piece.
    std::int64_t AddOld(std::span<std::uint8_t> piece) {
        const std::int64_t start = oldPosition_;
        const std::int64_t end = MovedPosition(start, static_cast<std::int64_t>(piece.size()));
        const std::uint64_t oldSize = old_.Size();
        // There is no overlap with the old data when the piece ends at or before 0 or starts at or
        // past the old end. The position still moves by the piece's length.
        if (end <= 0 || (start >= 0 && static_cast<std::uint64_t>(start) >= oldSize)) {
            return end;
        }
        const std::uint64_t from = start < 0 ? 0 : static_cast<std::uint64_t>(start);
        const std::uint64_t to = std::min(static_cast<std::uint64_t>(end), oldSize);
        const std::span<std::uint8_t> oldBytes =
            std::span(oldPiece_).first(static_cast<std::size_t>(to - from));
        old_.ReadAt(from, oldBytes);
        const std::span<std::uint8_t> target =
            piece.subspan(static_cast<std::size_t>(static_cast<std::int64_t>(from) - start));
        for (std::size_t i = 0; i < oldBytes.size(); ++i) {
            // Byte addition wraps modulo 256.
            target[i] = static_cast<std::uint8_t>(target[i] + oldBytes[i]);
        }
        return end;
    }

    void Emit(std::span<const std::uint8_t> piece) {
        // A stop request is seen before every piece, not only between control entries.
        ThrowIfStopRequested();
        out_.Write(piece);
        newDone_ += piece.size();
    }

    PatchHeader header_;
    RandomReader& old_;
    ByteWriter& out_;
    PatchStream control_;
    PatchStream diff_;
    PatchStream extra_;
    std::uint64_t newDone_ = 0;
    std::uint64_t idleEntries_ = 0;
    std::int64_t oldPosition_ = 0;
    // Both 64 KiB buffers are allocated once and reused. AddOld reads at most one piece's length
    // into oldPiece_, so it always fits.
    std::vector<std::uint8_t> piece_ = std::vector<std::uint8_t>(kPiece);
    std::vector<std::uint8_t> oldPiece_ = std::vector<std::uint8_t>(kPiece);
};

} // namespace

// Only the header is read, but it gets the same magic and size checks as in applying, so a damaged
// header throws here too.
std::uint64_t BsdiffNewSize(RandomReader& patch) {
    return ReadHeader(patch).newSize;
}

// The output is written strictly in order; the old file is read at whatever positions the control
// entries reach.
void ApplyBsdiffPatch(RandomReader& patch, RandomReader& old, ByteWriter& out) {
    PatchApplier(patch, old, out).Run();
}

} // namespace tandrel::kit
