// The data of one EROFS inode, whatever its layout: flat blocks with or
// without an inline tail, chunks (holes included), and compressed extents
// through full or compact indexes (big physical clusters, inline compressed
// tails, fragments in the packed inode, deduplicated and interlaced
// clusters). Every index, offset and length is checked against the image
// before use; one decoded extent is kept, so data read in order decodes each
// cluster once.
#pragma once

#include "erofs/erofs_image.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tandrel::kit {

// Where a run of a file's bytes comes from.
struct ErofsExtent {
    enum class Kind {
        Hole,       // reads as zeros
        Direct,     // `length` bytes stored as they are at image byte `physical`
        Plain,      // stored uncompressed in a cluster, starting `rotation` bytes in
        Compressed, // a compressed cluster at `physical`, `physicalLength` bytes
        Fragment,   // in the packed inode from byte `physical`
    };
    Kind kind = Kind::Hole;
    std::uint64_t logical = 0; // file offset of the first byte
    std::uint64_t length = 0;
    std::uint64_t physical = 0;
    std::uint64_t physicalLength = 0;
    std::uint32_t rotation = 0;
    ErofsAlgorithm algorithm = ErofsAlgorithm::Lz4;
};

// Receives file data: its file offset and the bytes.
using ErofsDataSink = std::function<void(std::uint64_t, std::span<const std::uint8_t>)>;

class ErofsFileData {
  public:
    // The longest extent a cluster may decode to.
    static constexpr std::uint64_t kMaxDecodedExtent = 12 << 20;

    // `packed` reads the packed inode that holds fragments; nullptr when the
    // image has none (or for the packed inode itself).
    ErofsFileData(ErofsImage& image, const ErofsInode& inode, ErofsFileData* packed);
    ErofsFileData(const ErofsFileData&) = delete;
    ErofsFileData& operator=(const ErofsFileData&) = delete;

    // Passes all of the data in file order, holes left out.
    void ForEach(const ErofsDataSink& sink);
    // Passes where each run of the file's bytes comes from, in file order.
    void ForEachExtent(const std::function<void(const ErofsExtent&)>& use);
    // Fills `buffer` with the bytes from `offset` (zeros for holes); throws a
    // damage Failure when that reaches past the end of the file.
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer);

    // Bit n set: the file's index names ErofsAlgorithm n for its compressed
    // clusters (none for uncompressed files and whole fragments).
    std::uint16_t Algorithms() const;

  private:
    struct Lcluster {
        std::uint8_t type = 0;
        std::uint32_t clusterOffset = 0;
        std::uint64_t block = 0;  // heads: the first block of the cluster
        std::uint32_t delta = 0;  // non-heads: lclusters back to the head
        std::uint32_t blocks = 0; // non-heads after a head: the cluster's blocks, when given
        std::uint64_t nextPack = 0;
    };
    struct Head {
        std::uint64_t lcn = 0;
        Lcluster cluster;
    };

    // The extent holding byte `offset` (< the file's size).
    ErofsExtent MapAt(std::uint64_t offset);
    void PrepareCompressed();
    ErofsExtent MapFlat(std::uint64_t offset) const;
    ErofsExtent MapChunk(std::uint64_t offset);
    ErofsExtent MapCompressed(std::uint64_t offset);
    Lcluster Load(std::uint64_t lcn);
    Lcluster LoadFull(std::uint64_t lcn);
    Lcluster LoadCompact(std::uint64_t lcn);
    Head FindHead(std::uint64_t offset);
    std::uint64_t ExtentEnd(const Head& head, std::uint64_t start);
    std::uint64_t ClusterBlocks(const Head& head);
    ErofsAlgorithm AlgorithmOf(std::uint8_t type) const;

    // The decoded bytes of a Plain or Compressed extent.
    const std::vector<std::uint8_t>& Decoded(const ErofsExtent& extent);
    void Pass(const ErofsExtent& extent, std::uint64_t from, std::uint64_t length,
              const ErofsDataSink& sink);
    std::string Where() const;

    ErofsImage& image_;
    ErofsInode inode_;
    ErofsFileData* packed_;

    // Compressed files.
    bool compact_ = false;
    bool wholeFragment_ = false;
    std::uint16_t advise_ = 0;
    std::uint8_t algorithms_ = 0; // head 1 in the low half, head 2 in the high
    std::uint32_t clusterBits_ = 0;
    std::uint64_t indexCount_ = 0;
    std::uint64_t indexStart_ = 0;
    bool hasTail_ = false;
    std::uint64_t tailHead_ = 0;
    std::uint64_t inlinePosition_ = 0;
    std::uint32_t inlineSize_ = 0;
    std::uint64_t fragmentOffset_ = 0;

    std::uint64_t decodedFrom_ = UINT64_MAX; // logical start of decoded_
    std::vector<std::uint8_t> decoded_;
    std::vector<std::uint8_t> input_;
};

} // namespace tandrel::kit
