// Reading sparse images. The whole chunk layout is checked before any data
// is passed on, so a damaged file stops the work before output is written.
#pragma once

#include "image/image_source.h"
#include "io/file.h"
#include "sparse/sparse_format.h"

namespace tandrel::kit {

// What a check of the layout found.
struct SparseLayout {
    SparseHeader header;
    bool hasCrc = false;
};

// Checks every chunk header against the file's size and the header's block
// count; throws a Failure naming what is wrong.
SparseLayout CheckSparseLayout(File& file);

class SparseImageSource : public ImageSource {
  public:
    explicit SparseImageSource(File file);
    std::uint64_t Size() const override;
    std::uint32_t BlockSize() const override { return layout_.header.blockSize; }
    void Scan(ImageVisitor& visitor, Progress& progress) override;
    std::uint64_t StoredSize() const override { return storedSize_; }

  private:
    File file_;
    SparseLayout layout_;
    std::uint64_t storedSize_;
};

} // namespace tandrel::kit
