/*
 * Builds a salted hash tree over a whole-block data range of an image and returns its root digest.
 * WriteHashTree checks the layout, then hashes the data into level 0 and each level into the next,
 * each on all cores through HashLevel. A level's blocks hold one slot per digest, zero-padded to
 * the block's end. Levels are laid out from the end of the tree range downward, so the one-block
 * top lands at treeOffset. HashTreeSize sums the same level sizes that CheckHashTreeLayout
 * demands.
 */
#include "verity/hash_tree.h"

#include "core/failure.h"
#include "verity/verity_jobs.h"

#include <algorithm>
#include <string>

namespace tandrel::kit {
namespace {

constexpr std::uint32_t kSmallestBlock = 512;
constexpr std::uint32_t kLargestBlock = 65536;
// Longest salt accepted, in bytes.
constexpr std::size_t kSaltLimit = 256;
// The data one job reads and hashes.
constexpr std::size_t kJobBytes = std::size_t{4} << 20;

// SHA-1 gives 20 bytes; any other kind is taken as 32.
std::size_t DigestSize(DigestKind algorithm) {
    return algorithm == DigestKind::Sha1 ? 20 : 32;
}

// A digest's place in the tree: its size rounded up to a power of two.
std::size_t DigestSlot(DigestKind algorithm) {
    // Example: SHA-1's 20 bytes take a 32-byte slot; a 32-byte digest keeps 32.
    std::size_t slot = 1;
    while (slot < DigestSize(algorithm)) {
        slot <<= 1;
    }
    return slot;
}

void RequireBlockSize(std::uint32_t blockSize) {
    // The mask test passes only powers of two: 4096 passes, 3000 fails.
    if (blockSize < kSmallestBlock || blockSize > kLargestBlock ||
        (blockSize & (blockSize - 1)) != 0) {
        throw Failure("哈希树的块大小 " + std::to_string(blockSize) +
                      " 不可用（应为 512 到 65536 之间的 2 的幂）");
    }
}

// The blocks of each level, the data's hashes (level 0) first, up to the
// one-block top.
std::vector<std::uint64_t> LevelBlocks(std::uint64_t dataBlocks, std::uint32_t blockSize,
                                       DigestKind algorithm) {
    // The do-while yields at least one level even for one data block. Example: 4096-byte blocks
    // with 32-byte slots hold 128 digests each, so 1000 data blocks give levels {8, 1}.
    const std::uint64_t perBlock = blockSize / DigestSlot(algorithm);
    std::vector<std::uint64_t> levels;
    std::uint64_t blocks = dataBlocks;
    do {
        blocks = DivideRoundingUp(blocks, perBlock);
        levels.push_back(blocks);
    } while (blocks > 1);
    return levels;
}

} // namespace

void CheckHashTreeLayout(const HashTreeLayout& layout, std::uint64_t imageSize) {
    RequireBlockSize(layout.blockSize);
    // Runs after RequireBlockSize, so the modulo never divides by zero.
    if (layout.dataSize == 0 || layout.dataSize % layout.blockSize != 0) {
        throw Failure("哈希树的数据大小 " + std::to_string(layout.dataSize) + " 不是块大小 " +
                      std::to_string(layout.blockSize) + " 的正整数倍");
    }
    if (layout.salt.size() > kSaltLimit) {
        throw Failure("哈希树的盐长 " + std::to_string(layout.salt.size()) +
                      " 字节，超过了 256 字节");
    }
    const std::uint64_t expected =
        HashTreeSize(layout.dataSize, layout.blockSize, layout.algorithm);
    if (layout.treeSize != expected) {
        throw Failure("哈希树的大小为 " + std::to_string(layout.treeSize) + "，应为 " +
                      std::to_string(expected));
    }
    RequireInsideImage(imageSize, layout.dataOffset, layout.dataSize, "哈希树的数据");
    RequireInsideImage(imageSize, layout.treeOffset, layout.treeSize, "哈希树");
    RequireApart(layout.dataOffset, layout.dataSize, layout.treeOffset, layout.treeSize,
                 "哈希树与它所校验的数据重叠");
}

namespace {

class BlockHasher {
  public:
    // Keeps a reference to layout.salt, so the layout must outlive the hasher.
    explicit BlockHasher(const HashTreeLayout& layout)
        : algorithm_(layout.algorithm), salt_(layout.salt), slot_(DigestSlot(layout.algorithm)) {}

    // Writes the digest of `block` into `out` (one slot), zeros after it.
    void Hash(std::span<const std::uint8_t> block, std::span<std::uint8_t> out) const {
        // The salt goes in before the block's bytes.
        Digest digest(algorithm_);
        digest.Write(salt_);
        digest.Write(block);
        const std::vector<std::uint8_t> sum = digest.Finish();
        std::copy(sum.begin(), sum.end(), out.begin());
        // Example: a 20-byte SHA-1 sum is followed by 12 zeros in its 32-byte slot.
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(sum.size()), out.end(), 0);
    }

    std::size_t Slot() const { return slot_; }

  private:
    DigestKind algorithm_;
    const std::vector<std::uint8_t>& salt_;
    std::size_t slot_;
};

struct LevelPlace {
    std::uint64_t inputOffset;
    std::uint64_t inputBlocks;
    std::uint64_t outputOffset;
    std::uint64_t outputBlocks;
};

// Hashes the blocks of one level into the next, zero-padded to its blocks.
void HashLevel(File& image, const HashTreeLayout& layout, const LevelPlace& place) {
    const BlockHasher hasher(layout);
    const std::size_t blockSize = layout.blockSize;
    // Example: 4 MiB jobs of 4096-byte blocks cover 1024 blocks; 65536-byte blocks give 64.
    const std::uint64_t jobBlocks = kJobBytes / blockSize;
    // Each runner owns its buffers, and job j writes only its own digests at outputOffset + first
    // * slot, so jobs never overlap.
    RunJobsOnAllCores(DivideRoundingUp(place.inputBlocks, jobBlocks), [&]() -> JobRunner {
        return [&, input = std::vector<std::uint8_t>(kJobBytes),
                digests = std::vector<std::uint8_t>(jobBlocks * hasher.Slot())](
                   std::uint64_t job) mutable {
            const std::uint64_t first = job * jobBlocks;
            // Only the last job may be short.
            const auto count =
                static_cast<std::size_t>(std::min(jobBlocks, place.inputBlocks - first));
            image.ReadExactAt(place.inputOffset + first * blockSize,
                              std::span(input).first(count * blockSize));
            for (std::size_t i = 0; i < count; ++i) {
                hasher.Hash(std::span(input).subspan(i * blockSize, blockSize),
                            std::span(digests).subspan(i * hasher.Slot(), hasher.Slot()));
            }
            WriteCounted(image, place.outputOffset + first * hasher.Slot(),
                         std::span(digests).first(count * hasher.Slot()));
        };
    });
    // Example: 1000 digests of 32 bytes fill 32000 of 8 blocks' 32768 bytes, leaving 768 bytes of
    // zeros.
    const std::uint64_t used = place.inputBlocks * hasher.Slot();
    const std::vector<std::uint8_t> padding(
        static_cast<std::size_t>(place.outputBlocks * blockSize - used));
    WriteCounted(image, place.outputOffset + used, padding);
}

} // namespace

// Example: 4096000 bytes of 4096-byte blocks with SHA-256 give levels {8, 1}, so 9 blocks, 36864
// bytes.
std::uint64_t HashTreeSize(std::uint64_t dataSize, std::uint32_t blockSize, DigestKind algorithm) {
    RequireBlockSize(blockSize);
    std::uint64_t blocks = 0;
    for (const std::uint64_t level :
         LevelBlocks(DivideRoundingUp(dataSize, blockSize), blockSize, algorithm)) {
        blocks += level;
    }
    return blocks * blockSize;
}

std::vector<std::uint8_t> WriteHashTree(File& image, const HashTreeLayout& layout) {
    CheckHashTreeLayout(layout, image.Size());
    // Each level lies after the levels above it.
    LevelPlace place{layout.dataOffset, layout.dataSize / layout.blockSize,
                     layout.treeOffset + layout.treeSize, 0};
    // Each level is placed just below the one before and becomes the next level's input. With
    // levels {8, 1}, level 0 starts one block after treeOffset and the top sits at treeOffset.
    for (const std::uint64_t blocks :
         LevelBlocks(place.inputBlocks, layout.blockSize, layout.algorithm)) {
        place.outputBlocks = blocks;
        place.outputOffset -= blocks * layout.blockSize;
        HashLevel(image, layout, place);
        place.inputOffset = place.outputOffset;
        place.inputBlocks = blocks;
    }
    // The last level hashed is this single block at treeOffset.
    std::vector<std::uint8_t> top(layout.blockSize);
    image.ReadExactAt(layout.treeOffset, top);
    // Sized to a full slot because Hash fills one, then trimmed to the digest's own length.
    std::vector<std::uint8_t> root(DigestSlot(layout.algorithm));
    BlockHasher(layout).Hash(top, root);
    root.resize(DigestSize(layout.algorithm));
    return root;
}

} // namespace tandrel::kit
