#include "image/compressed_image.h"

#include "console/progress.h"
#include "core/halt.h"
#include "core/little_endian.h"
#include "sdat/file_system_size.h"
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

// Counts the bytes read through it into `count`.
class CountingReader : public ByteReader {
  public:
    CountingReader(ByteReader& inner, std::uint64_t& count) : inner_(inner), count_(count) {}
    std::size_t Read(std::span<std::uint8_t> buffer) override {
        const std::size_t got = inner_.Read(buffer);
        count_ += got;
        return got;
    }

  private:
    ByteReader& inner_;
    std::uint64_t& count_;
};

// What a pass learns, kept as it goes, so that a pass ended early tells it too.
struct StreamFindings {
    CompressedContents contents;
    std::uint32_t blockSize = kRawBlockSize;
    bool hasCrc = false;
};

// One decompression of `file` from its start, every region passed to
// `visitor`, the compressed bytes counted on `progress`.
void DecompressStream(File& file, CompressionFormat format, bool checkCrc, ImageVisitor& visitor,
                      Progress& progress, StreamFindings& found) {
    file.Seek(0);
    ProgressReader counted(file, progress);
    const std::unique_ptr<ByteReader> plain = MakeDecompressingReader(format, counted);
    CountingReader decompressed(*plain, found.contents.decompressed);
    PeekingReader peeking(decompressed, 4);
    found.contents.sparse = StartsSparse(peeking.Head());
    if (found.contents.sparse) {
        // The compressed bytes are counted, not the decompressed ones.
        QuietConsole console;
        Progress uncounted(console, "", 0);
        const SparseLayout layout =
            ScanSparseStream(peeking, file.Path(), checkCrc, visitor, uncounted);
        found.contents.size = std::uint64_t{layout.header.totalBlocks} * layout.header.blockSize;
        found.blockSize = layout.header.blockSize;
        found.hasCrc = layout.hasCrc;
        return;
    }
    found.contents.size = ScanRawStream(peeking, visitor);
}

// Passes regions on up to the end of the ext4 or EROFS file system whose
// superblock the image's first bytes hold (all of them when they hold none,
// or when not `bounded`); the first region at or past that end ends the pass
// with Reached, before more is decompressed.
class FileSystemBound : public ImageVisitor {
  public:
    struct Reached {};

    FileSystemBound(ImageVisitor& inner, bool bounded)
        : inner_(inner), head_(bounded ? kSuperblockProbeSize : 0) {}

    void Data(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        for (std::uint64_t at = offset;
             at < std::min<std::uint64_t>(Unseen(), offset + bytes.size()); ++at) {
            head_[static_cast<std::size_t>(at)] = bytes[static_cast<std::size_t>(at - offset)];
        }
        const std::uint64_t length = Allowed(offset, bytes.size());
        inner_.Data(offset, bytes.first(static_cast<std::size_t>(length)));
    }
    void Fill(std::uint64_t offset, std::uint64_t length, std::uint32_t word) override {
        std::uint8_t pattern[4];
        PutLe32(pattern, word);
        for (std::uint64_t at = offset; at < std::min(Unseen(), offset + length); ++at) {
            head_[static_cast<std::size_t>(at)] = pattern[(at - offset) % 4];
        }
        inner_.Fill(offset, Allowed(offset, length), word);
    }
    void Hole(std::uint64_t offset, std::uint64_t length, HoleKind kind) override {
        inner_.Hole(offset, Allowed(offset, length), kind);
    }

    // Where the image passed on ends at the most.
    std::uint64_t End() const { return end_; }

  private:
    // The end of the bytes of the head not met yet.
    std::uint64_t Unseen() const { return decided_ ? 0 : head_.size(); }

    // How much of the region at `offset` lies before the end, once the head
    // has been met; throws Reached when none of it does.
    std::uint64_t Allowed(std::uint64_t offset, std::uint64_t length) {
        if (!decided_ && offset + length >= head_.size()) {
            decided_ = true;
            if (const auto size = ReadFileSystemSize(head_)) {
                end_ = size->bytes;
            }
        }
        if (offset >= end_) {
            throw Reached{};
        }
        return std::min(length, end_ - offset);
    }

    ImageVisitor& inner_;
    std::vector<std::uint8_t> head_; // zeros where holes were
    bool decided_ = false;
    std::uint64_t end_ = UINT64_MAX;
};

// Runs `pass`; a Failure of it (not a stop) names the file at `path`.
template <typename Pass> void NamingTheFile(const std::string& path, const Pass& pass) {
    try {
        pass();
    } catch (const Halted&) {
        throw;
    } catch (const Failure& failure) {
        throw Failure(failure.what() + std::string("：") + path);
    }
}

} // namespace

CompressedContents DecompressImage(File& file, CompressionFormat format, CompressedExtent extent,
                                   ImageVisitor& visitor) {
    FileSystemBound bound(visitor, extent == CompressedExtent::FileSystem);
    QuietConsole console;
    Progress progress(console, "", file.Size());
    StreamFindings found;
    NamingTheFile(file.Path(), [&] {
        try {
            DecompressStream(file, format, /*checkCrc=*/true, bound, progress, found);
        } catch (const FileSystemBound::Reached&) {
            found.contents.size = bound.End(); // what came after is wanted no more
        }
    });
    found.contents.size = std::min(found.contents.size, bound.End());
    return found.contents;
}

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
    StreamFindings found;
    NamingTheFile(file_.Path(), [&] {
        DecompressStream(file_, format_, /*checkCrc=*/false, counter, progress, found);
    });
    size_ = found.contents.size;
    blockSize_ = found.blockSize;
    sparse_ = found.contents.sparse;
    hasCrc_ = found.hasCrc;
    footprint_ = counter.footprint;
}

void ScanWithoutProgress(ImageSource& source, ImageVisitor& visitor) {
    QuietConsole console;
    Progress progress(console, "", source.StoredSize());
    source.Scan(visitor, progress);
}

void CompressedImageSource::Scan(ImageVisitor& visitor, Progress& progress) {
    StreamFindings found;
    DecompressStream(file_, format_, hasCrc_, visitor, progress, found);
    if (found.contents.size != size_ || found.contents.sparse != sparse_) {
        throw Failure("压缩镜像在读取时发生了变化：" + file_.Path());
    }
}

} // namespace tandrel::kit
