// Raw images: a plain file read as an image source (its holes found through
// the file system), and a writer that lays regions out in a fresh file.
#pragma once

#include "core/range_set.h"
#include "image/image_source.h"
#include "io/file.h"

namespace tandrel::kit {

class RawImageSource : public ImageSource {
  public:
    explicit RawImageSource(File file, std::uint32_t blockSize = 4096);
    std::uint64_t Size() const override { return size_; }
    std::uint32_t BlockSize() const override { return blockSize_; }
    void Scan(ImageVisitor& visitor, Progress& progress) override;
    std::uint64_t StoredSize() const override { return size_; }
    ImageFootprint Footprint() override;

  private:
    File file_;
    std::uint64_t size_;
    std::uint32_t blockSize_;
};

// Writes regions at their offsets into a fresh, empty file, in any order.
// Skipped regions stay holes; zeros are written only over earlier data. Every
// write is counted for the free-space watch and reads the stop flag, long
// fills piece by piece (io/volume.h).
class RawImageWriter : public ImageVisitor {
  public:
    explicit RawImageWriter(File& output);
    void Data(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    void Fill(std::uint64_t offset, std::uint64_t length, std::uint32_t word) override;
    void Hole(std::uint64_t offset, std::uint64_t length, HoleKind kind) override;
    // Sets the image's final size.
    void Finish(std::uint64_t size);

  private:
    void WritePattern(std::uint64_t offset, std::uint64_t length, std::uint32_t word);

    File& output_;
    RangeSet written_;
    std::vector<std::uint8_t> pattern_;
    std::uint32_t patternWord_ = 0;
};

// The holes of a file of `size` bytes with allocated `regions`, cut to whole
// blocks (a hole reaching the end of the file keeps its end).
std::vector<Range> AlignedHoles(const std::vector<Range>& regions, std::uint64_t size,
                                std::uint32_t blockSize);

} // namespace tandrel::kit
