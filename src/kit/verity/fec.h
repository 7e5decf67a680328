// Android's forward error correction (libfec's format), as update_engine
// writes it after a partition's hash tree: Reed-Solomon RS(255, 255 - roots)
// over GF(2^8) (polynomial 0x11d; the generator's roots are a^0 to
// a^(roots - 1), a = 2), each codeword taking one byte from each of
// 255 - roots blocks spread `rounds` blocks apart over the covered data, so
// that a damaged block costs each codeword one byte at most. Only the parity
// is written: fecSize is exactly FecSize(...), with no fec_header.
#pragma once

#include "io/file.h"

#include <cstdint>

namespace tandrel::kit {

struct FecLayout {
    std::uint64_t dataOffset = 0; // the bytes covered, whole blocks (data and hash tree)
    std::uint64_t dataSize = 0;
    std::uint64_t fecOffset = 0; // where the parity goes
    std::uint64_t fecSize = 0;
    std::uint32_t roots = 2; // parity bytes per codeword, 1 to 254
    std::uint32_t blockSize = 4096;
};

// The parity bytes for `dataSize` bytes (a part block counting as a block):
// roots blocks for every 255 - roots blocks of data, rounded up. Roots
// outside 1 to 254, or a block size other than libfec's 4096, are a Failure.
std::uint64_t FecSize(std::uint64_t dataSize, std::uint32_t roots, std::uint32_t blockSize);

// Checks a layout for an image of `imageSize` bytes (a Failure says what is
// wrong): data of whole blocks, a parity size of FecSize(...), both ranges
// inside the image and apart.
void CheckFecLayout(const FecLayout& layout, std::uint64_t imageSize);

// Computes the parity of the data range of `image` on every core and writes
// it at fecOffset, each write counted for the free-space watch (io/volume.h).
// The layout is checked first.
void WriteFec(File& image, const FecLayout& layout);

} // namespace tandrel::kit
