// The dm-verity hash tree that Android's update_engine writes after a
// partition: each data block hashed with the salt before it, digests in
// 32-byte slots (zeros after a SHA-1 digest), each level padded with zeros
// to whole blocks and hashed again until one block is left; the tree holds
// the top level first and the data's hashes last. The root hash is the
// hash of the top block.
#pragma once

#include "core/digest.h"
#include "io/file.h"

#include <cstdint>
#include <vector>

namespace tandrel::kit {

struct HashTreeLayout {
    std::uint64_t dataOffset = 0; // the bytes hashed, whole blocks
    std::uint64_t dataSize = 0;
    std::uint64_t treeOffset = 0; // where the tree goes
    std::uint64_t treeSize = 0;
    std::uint32_t blockSize = 4096; // data and hash block size
    DigestKind algorithm = DigestKind::Sha256;
    std::vector<std::uint8_t> salt;
};

// Bytes of the tree for `dataSize` bytes of data (a part block counting as
// a block); a block size other than a power of two from 512 to 65536 is a
// Failure.
std::uint64_t HashTreeSize(std::uint64_t dataSize, std::uint32_t blockSize, DigestKind algorithm);

// Checks a layout for an image of `imageSize` bytes (a Failure says what is
// wrong): data of whole blocks, a tree size of HashTreeSize(...), both ranges
// inside the image and apart, a salt of at most 256 bytes.
void CheckHashTreeLayout(const HashTreeLayout& layout, std::uint64_t imageSize);

// Computes the tree over the data range of `image` on every core and writes
// it at treeOffset, level by level, each write counted for the free-space
// watch (io/volume.h); returns the root hash. The layout is checked first.
std::vector<std::uint8_t> WriteHashTree(File& image, const HashTreeLayout& layout);

} // namespace tandrel::kit
