#include "image/compressed_image.h"

#include "console/progress.h"
#include "core/halt.h"
#include "core/little_endian.h"
#include "sparse/sparse_format.h"
#include "sparse/sparse_reader.h"

#include <algorithm>
#include <vector>

namespace tandrel::kit {
namespace {

constexpr std::uint32_t kRawBlockSize = 4096;
constexpr std::size_t kReadChunk = std::size_t{4} << 20;
// Enough of a file's start for every magic number DetectCompression knows.
constexpr std::size_t kMagicBytes = 16;

// A reader that lets the first bytes of its stream be looked at first.
class PeekingReader : public ByteReader {
  public:
    PeekingReader(ByteReader& inner, std::size_t count) : inner_(inner), head_(count) {
        head_.resize(ReadFully(inner_, head_));
    }
    std::span<const std::uint8_t> Head() const { return head_; }
    std::size_t Read(std::span<std::uint8_t> buffer) override {
        if (given_ == head_.size()) {
            return inner_.Read(buffer);
        }
        const std::size_t count = std::min(buffer.size(), head_.size() - given_);
        std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(given_), count, buffer.begin());
        given_ += count;
        return count;
    }

  private:
    ByteReader& inner_;
    std::vector<std::uint8_t> head_;
    std::size_t given_ = 0;
};

// What a raw copy of the regions takes (see ImageFootprint), shown to a
// watch as it grows.
class FootprintCounter : public ImageVisitor {
  public:
    explicit FootprintCounter(const CompressedImageSource::FootprintWatch& watch) : watch_(watch) {}
    void Data(std::uint64_t, std::span<const std::uint8_t> bytes) override {
        footprint.data += bytes.size();
        Grown();
    }
    void Fill(std::uint64_t, std::uint64_t length, std::uint32_t word) override {
        if (word != 0) {
            footprint.fills += length;
            Grown();
        }
    }
    void Hole(std::uint64_t, std::uint64_t, HoleKind) override {}

    ImageFootprint footprint;

  private:
    void Grown() {
        if (watch_) {
            watch_(footprint);
        }
    }

    const CompressedImageSource::FootprintWatch& watch_;
};

// A console that shows nothing, for progress not to be shown (the opening
// pass has no console; decompressed bytes are not what is counted). The stop
// flag is still read.
class QuietConsole : public Console {
  public:
    void Say(std::string_view) override {}
    void Warn(std::string_view) override {}
    void ShowProgress(std::string_view) override {}
    void ClearProgress() override {}
    std::optional<std::string> Ask(std::string_view) override { return std::nullopt; }
    bool Interrupted() override { return StopRequested(); }
};

bool IsZero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Passes `bytes`, found at `offset` of the image, on in runs of blocks of
// one kind: zero blocks as holes, the others as data.
void PassBlocks(std::uint64_t offset, std::span<const std::uint8_t> bytes, ImageVisitor& visitor) {
    auto blockAt = [&](std::size_t at) {
        return bytes.subspan(at, std::min<std::size_t>(kRawBlockSize, bytes.size() - at));
    };
    std::size_t runStart = 0;
    while (runStart < bytes.size()) {
        const bool zero = IsZero(blockAt(runStart));
        std::size_t runEnd = runStart + blockAt(runStart).size();
        while (runEnd < bytes.size() && IsZero(blockAt(runEnd)) == zero) {
            runEnd += blockAt(runEnd).size();
        }
        if (zero) {
            visitor.Hole(offset + runStart, runEnd - runStart, HoleKind::Zeros);
        } else {
            visitor.Data(offset + runStart, bytes.subspan(runStart, runEnd - runStart));
        }
        runStart = runEnd;
    }
}

// Passes the bytes of `in` on as a raw image; returns its size.
std::uint64_t ScanRawStream(ByteReader& in, ImageVisitor& visitor) {
    std::vector<std::uint8_t> buffer(kReadChunk); // a multiple of the block size
    std::uint64_t position = 0;
    for (;;) {
        const std::size_t got = ReadFully(in, buffer);
        PassBlocks(position, std::span(buffer).first(got), visitor);
        position += got;
        if (got < buffer.size()) {
            return position;
        }
    }
}

bool StartsSparse(std::span<const std::uint8_t> head) {
    return head.size() >= 4 && Le32(head.data()) == kSparseMagic;
}

} // namespace

CompressionFormat ImageCompression(File& file) {
    std::uint8_t head[kMagicBytes];
    const std::size_t got = file.ReadAt(0, head);
    const CompressionFormat format = DetectCompression(std::span(head, got));
    return format == CompressionFormat::Lzma ? CompressionFormat::None : format;
}

CompressedImageSource::CompressedImageSource(File file, CompressionFormat format,
                                             FootprintWatch watch)
    : file_(std::move(file)), format_(format), storedSize_(file_.Size()) {
    Survey(watch);
}

void CompressedImageSource::Survey(const FootprintWatch& watch) {
    FootprintCounter counter(watch);
    QuietConsole console;
    Progress progress(console, "", storedSize_);
    try {
        const Contents contents = Decompress(counter, progress);
        size_ = contents.size;
        blockSize_ = contents.blockSize;
        sparse_ = contents.sparse;
        hasCrc_ = contents.hasCrc;
    } catch (const Halted&) {
        throw;
    } catch (const Failure& failure) {
        throw Failure(failure.what() + std::string("：") + file_.Path());
    }
    footprint_ = counter.footprint;
}

CompressedImageSource::Contents CompressedImageSource::Decompress(ImageVisitor& visitor,
                                                                  Progress& progress) {
    file_.Seek(0);
    ProgressReader counted(file_, progress);
    const std::unique_ptr<ByteReader> plain = MakeDecompressingReader(format_, counted);
    PeekingReader peeking(*plain, 4);
    if (StartsSparse(peeking.Head())) {
        // The compressed bytes are counted, not the decompressed ones.
        QuietConsole console;
        Progress uncounted(console, "", 0);
        const SparseLayout layout =
            ScanSparseStream(peeking, file_.Path(), hasCrc_, visitor, uncounted);
        return {std::uint64_t{layout.header.totalBlocks} * layout.header.blockSize,
                layout.header.blockSize, true, layout.hasCrc};
    }
    return {ScanRawStream(peeking, visitor), kRawBlockSize, false, false};
}

void ScanWithoutProgress(ImageSource& source, ImageVisitor& visitor) {
    QuietConsole console;
    Progress progress(console, "", source.StoredSize());
    source.Scan(visitor, progress);
}

void CompressedImageSource::Scan(ImageVisitor& visitor, Progress& progress) {
    const Contents contents = Decompress(visitor, progress);
    if (contents.size != size_ || contents.sparse != sparse_) {
        throw Failure("压缩镜像在读取时发生了变化：" + file_.Path());
    }
}

} // namespace tandrel::kit
