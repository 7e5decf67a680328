// Writing sparse images: blocks of one repeated 32-bit word become FILL
// chunks, holes become DONT_CARE, the rest RAW chunks of at most 64 MiB.
// Standard 28- and 12-byte headers, no CRC chunk.
#pragma once

#include "image/image_source.h"
#include "io/file.h"
#include "sparse/sparse_format.h"

#include <cstdint>
#include <vector>

namespace tandrel::kit {

class SparseWriter : public ImageVisitor {
  public:
    // Regions must come in order and start on block boundaries; an image
    // that does not end on one is padded with zeros to a whole block.
    SparseWriter(File& output, std::uint64_t imageSize, std::uint32_t blockSize);
    void Data(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    void Fill(std::uint64_t offset, std::uint64_t length, std::uint32_t word) override;
    void Hole(std::uint64_t offset, std::uint64_t length, HoleKind kind) override;
    void Finish();

  private:
    enum class Run { None, Raw, Fill, Skip };
    void Extend(Run kind, std::uint64_t blocks, std::uint32_t word);
    void CloseRun();
    void ExpectAt(std::uint64_t offset) const;

    File& output_;
    std::uint64_t totalBlocks_;
    std::uint32_t blockSize_;
    std::uint64_t nextBlock_ = 0;
    std::uint32_t chunks_ = 0;
    std::uint64_t fileOffset_ = 0;
    Run run_ = Run::None;
    std::uint64_t runBlocks_ = 0;
    std::uint32_t runWord_ = 0;
    std::uint64_t runHeaderOffset_ = 0;
    std::vector<std::uint8_t> lastBlock_;
};

// Whether the block holds one 32-bit word repeated; gives the word.
bool IsRepeatedWord(std::span<const std::uint8_t> block, std::uint32_t& word);

} // namespace tandrel::kit
