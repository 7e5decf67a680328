// A partition image as a version 4 transfer list and its .new.dat: zero
// blocks become `zero`, blocks whose contents do not matter (a sparse
// file's "don't care") `erase`, the rest `new`, stored in block order.
#pragma once

#include "image/image_source.h"
#include "io/stream.h"
#include "sdat/transfer_list.h"

#include <vector>

namespace tandrel::kit {

class TransferListBuilder : public ImageVisitor {
  public:
    // Regions must come in order, starting on 4 KiB boundaries; a short last
    // block is padded with zeros.
    explicit TransferListBuilder(ByteWriter& newData);
    void Data(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    void Fill(std::uint64_t offset, std::uint64_t length, std::uint32_t word) override;
    void Hole(std::uint64_t offset, std::uint64_t length, HoleKind kind) override;

    std::string ListText() const;
    std::uint64_t NewBlocks() const;

  private:
    static void Append(std::vector<Range>& ranges, std::uint64_t block, std::uint64_t count);
    void Expect(std::uint64_t offset);

    ByteWriter& newData_;
    std::uint64_t nextBlock_ = 0;
    std::vector<Range> erase_;
    std::vector<Range> new_;
    std::vector<Range> zero_;
};

} // namespace tandrel::kit
