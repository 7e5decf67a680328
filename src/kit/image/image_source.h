// A partition image as a stream of regions in increasing order: data, blocks
// of one repeated 32-bit word, and holes. Raw files and sparse files are both
// sources; the writers of every format are visitors.
#pragma once

#include "console/progress.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::kit {

enum class HoleKind {
    Zeros,   // reads as zeros (a hole of a raw file)
    Unknown, // contents do not matter (a sparse file's "don't care")
};

class ImageVisitor {
  public:
    virtual ~ImageVisitor() = default;
    virtual void Data(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
    virtual void Fill(std::uint64_t offset, std::uint64_t length, std::uint32_t word) = 0;
    virtual void Hole(std::uint64_t offset, std::uint64_t length, HoleKind kind) = 0;
};

// What an image's regions take on disk when written out.
struct ImageFootprint {
    std::uint64_t data = 0;  // bytes of data regions
    std::uint64_t fills = 0; // bytes of fills of a word other than zero
};

class ImageSource {
  public:
    virtual ~ImageSource() = default;
    virtual std::uint64_t Size() const = 0;
    // Regions start on multiples of this; only the last may end short of one.
    virtual std::uint32_t BlockSize() const = 0;
    // Passes every region of the image to `visitor`, in order, and counts the
    // bytes of the source file read on `progress`.
    virtual void Scan(ImageVisitor& visitor, Progress& progress) = 0;
    // Bytes `Scan` reads from its files, for the progress line.
    virtual std::uint64_t StoredSize() const = 0;
    // Its data and non-zero fills, without reading them: a raw copy of the
    // image takes data + fills of disk (holes and zero fills take none), a
    // sparse copy about its data.
    virtual ImageFootprint Footprint() = 0;
};

// A raw or sparse image, or one of them compressed (image/compressed_image.h),
// told apart by their magic numbers, never by the file's name.
std::unique_ptr<ImageSource> OpenImage(const std::string& path);

// A sparse image, compressed or not; anything else is refused with a Failure.
std::unique_ptr<ImageSource> OpenSparseImage(const std::string& path);

// The partition name an image's file name gives: its base name without the
// extension, and without a compression suffix before that
// ("x/system.img" and "x/system.img.zst" -> "system").
std::string ImageStemOf(std::string_view path);

} // namespace tandrel::kit
