// Reading sparse images. The whole chunk layout is checked before any data
// is passed on, so a damaged file stops the work before output is written.
#pragma once

#include "image/image_source.h"
#include "io/file.h"
#include "sparse/sparse_format.h"

#include <functional>

namespace tandrel::kit {

// What a check of the layout found.
struct SparseLayout {
    SparseHeader header;
    bool hasCrc = false;
};

// One chunk as the layout check meets it.
struct SparseChunk {
    std::uint32_t index = 0;
    ChunkHeader header;
    std::uint64_t payloadOffset = 0; // in the file, just past the chunk header
    std::uint64_t firstBlock = 0;    // of the image
    std::uint64_t length = 0;        // bytes of the image it stands for
};

// Whether the file starts with the sparse magic number: how sparse images
// are told from raw ones.
bool HasSparseMagic(File& file);

// Checks every chunk header against the file's size and the header's block
// count; throws a Failure naming what is wrong. Each chunk that passes its own
// checks is handed to `visit`, in order; the total is checked after the last.
SparseLayout CheckSparseLayout(File& file,
                               const std::function<void(const SparseChunk&)>& visit = nullptr);

// Reads a sparse image from its first byte to its last chunk in order,
// checking each chunk header as CheckSparseLayout does (and the CRC32 chunks
// when `checkCrc`) and passing every region to `visitor` as it comes; counts
// the bytes read on `progress`. For streams, where the layout cannot be
// checked first; `name` is the file the messages name.
SparseLayout ScanSparseStream(ByteReader& in, const std::string& name, bool checkCrc,
                              ImageVisitor& visitor, Progress& progress);

class SparseImageSource : public ImageSource {
  public:
    explicit SparseImageSource(File file);
    std::uint64_t Size() const override;
    std::uint32_t BlockSize() const override { return layout_.header.blockSize; }
    void Scan(ImageVisitor& visitor, Progress& progress) override;
    std::uint64_t StoredSize() const override { return storedSize_; }
    ImageFootprint Footprint() override { return footprint_; }

  private:
    void Count(const SparseChunk& chunk);

    File file_;
    ImageFootprint footprint_; // counted while the layout is checked
    SparseLayout layout_;
    std::uint64_t storedSize_;
};

} // namespace tandrel::kit
