// Compressed partition images (super.img.zst, system.img.lz4, ...) read as
// image sources: the decompressed bytes are streamed, never copied whole, and
// a sparse image inside is followed chunk by chunk.
#pragma once

#include "compress/formats.h"
#include "image/image_source.h"
#include "io/file.h"

#include <functional>

namespace tandrel::kit {

// The compression of an image file, told by its first bytes; None for a raw
// or sparse image. lzma's "alone" format has no magic number (a raw image
// could start like it) and is never taken for one.
CompressionFormat ImageCompression(File& file);

// What one decompression of a compressed image found.
struct CompressedContents {
    std::uint64_t size = 0;         // of the image passed on
    bool sparse = false;            // whether the decompressed data is a sparse image
    std::uint64_t decompressed = 0; // bytes of the stream decompressed
};

// How much of a compressed image is wanted.
enum class CompressedExtent {
    Whole,
    // Up to the end of the ext4 or EROFS file system whose superblock its
    // first bytes hold (all of it when they hold none): what follows is
    // neither decompressed nor checked, and the image ends there.
    FileSystem,
};

// Decompresses the image in `file` once, from its start, passing its regions
// up to `extent` to `visitor` (and checking a sparse image's CRC32 chunk when
// it is reached); damage is a Failure that names the file. Reads the stop
// flag as it goes.
CompressedContents DecompressImage(File& file, CompressionFormat format, CompressedExtent extent,
                                   ImageVisitor& visitor);

// A compressed raw or sparse image. Opening decompresses the whole file once,
// to check it (damaged data fails here, before any output is written) and to
// learn its size, block size and footprint, which its format does not record
// reliably; Scan decompresses it again. Zero blocks of a raw image inside are
// passed on as holes. The bytes counted on the progress line and StoredSize
// are those of the compressed file.
class CompressedImageSource : public ImageSource {
  public:
    // Called during the opening pass with what a raw copy takes so far, each
    // time that grows; it may throw to end the pass (a bomb need not be
    // decompressed to the end to be refused).
    using FootprintWatch = std::function<void(const ImageFootprint& soFar)>;

    CompressedImageSource(File file, CompressionFormat format, FootprintWatch watch = nullptr);
    std::uint64_t Size() const override { return size_; }
    std::uint32_t BlockSize() const override { return blockSize_; }
    void Scan(ImageVisitor& visitor, Progress& progress) override;
    std::uint64_t StoredSize() const override { return storedSize_; }
    ImageFootprint Footprint() override { return footprint_; }
    // Whether the decompressed data is a sparse image.
    bool IsSparse() const { return sparse_; }
    CompressionFormat Compression() const { return format_; }

  private:
    void Survey(const FootprintWatch& watch);

    File file_;
    CompressionFormat format_;
    std::uint64_t storedSize_;
    std::uint64_t size_ = 0;
    std::uint32_t blockSize_ = 0;
    bool sparse_ = false;
    bool hasCrc_ = false;
    ImageFootprint footprint_;
};

// Scans `source` with no progress line, for work that has no console to show
// one on; the stop flag is still read.
void ScanWithoutProgress(ImageSource& source, ImageVisitor& visitor);

} // namespace tandrel::kit
