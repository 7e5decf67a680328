// Checks an image's FEC parity with Phil Karn's Reed-Solomon codec (Debian's
// libfec-dev), the encoder and decoder Android's libfec is built on, set up
// with libfec's parameters (FEC_PARAMS in fec/ecc.h). Native only.
//
//     fec_check IMAGE COVERED_SIZE ROOTS [DAMAGED_BLOCK]
//
// IMAGE holds COVERED_SIZE bytes of data and then their parity. Every
// codeword, gathered with libfec's interleaving, is encoded again and its
// parity compared; with DAMAGED_BLOCK, that block is overwritten and then
// decoded back from the parity alone (no erasures given), and must come back
// as it was. Prints what it checked; exits 1 on any difference.
// The header declares C functions without saying so.
extern "C" {
#include <fec.h>
}

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kBlock = 4096;
constexpr int kCodewordSize = 255;

using Bytes = std::vector<unsigned char>;
using Codec = std::unique_ptr<void, decltype(&free_rs_char)>;

struct Layout {
    std::uint64_t blocks; // covered blocks
    std::uint64_t rounds;
    int rows; // data bytes per codeword
    int roots;
};

// libfec's fec_ecc_interleave: where byte `offset` of the RS data lies.
std::uint64_t Interleaved(std::uint64_t offset, const Layout& layout) {
    return offset / layout.rows + (offset % layout.rows) * layout.rounds * kBlock;
}

// Codeword k of round `round`: byte k of each of its rows' blocks.
Bytes Codeword(const Bytes& image, const Layout& layout, std::uint64_t round, std::uint64_t k) {
    Bytes word(layout.rows);
    for (int j = 0; j < layout.rows; ++j) {
        const std::uint64_t at = Interleaved(round * layout.rows * kBlock + j, layout) + k;
        word[j] = at < layout.blocks * kBlock ? image[at] : 0;
    }
    return word;
}

const unsigned char* StoredParity(const Bytes& image, const Layout& layout, std::uint64_t round,
                                  std::uint64_t k) {
    return &image[layout.blocks * kBlock + (round * kBlock + k) * layout.roots];
}

std::uint64_t CountWrongParity(const Bytes& image, const Layout& layout, void* codec) {
    std::uint64_t wrong = 0;
    Bytes parity(layout.roots);
    for (std::uint64_t round = 0; round < layout.rounds; ++round) {
        for (std::uint64_t k = 0; k < kBlock; ++k) {
            Bytes word = Codeword(image, layout, round, k);
            encode_rs_char(codec, word.data(), parity.data());
            if (!std::equal(parity.begin(), parity.end(), StoredParity(image, layout, round, k))) {
                ++wrong;
            }
        }
    }
    return wrong;
}

// Overwrites `block`, then decodes the codewords it lies in; true when the
// block comes back as it was.
bool RepairsDamagedBlock(Bytes image, const Layout& layout, void* codec, std::uint64_t block) {
    const Bytes original(image.begin() + block * kBlock, image.begin() + (block + 1) * kBlock);
    for (std::uint64_t i = 0; i < kBlock; ++i) {
        image[block * kBlock + i] ^= static_cast<unsigned char>(1 + i % 255);
    }
    const std::uint64_t round = block % layout.rounds;
    const int row = static_cast<int>(block / layout.rounds);
    std::uint64_t corrected = 0;
    for (std::uint64_t k = 0; k < kBlock; ++k) {
        Bytes word = Codeword(image, layout, round, k);
        const unsigned char* parity = StoredParity(image, layout, round, k);
        word.insert(word.end(), parity, parity + layout.roots);
        const int found = decode_rs_char(codec, word.data(), nullptr, 0);
        if (found != 1 || word[row] != original[k]) {
            std::printf("codeword %llu: decoder found %d errors\n",
                        static_cast<unsigned long long>(k), found);
            return false;
        }
        ++corrected;
    }
    std::printf("repaired block %llu: %llu bytes\n", static_cast<unsigned long long>(block),
                static_cast<unsigned long long>(corrected));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: fec_check IMAGE COVERED_SIZE ROOTS [DAMAGED_BLOCK]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::uint64_t covered = std::strtoull(argv[2], nullptr, 10);
    const int roots = std::atoi(argv[3]);
    Layout layout{covered / kBlock, 0, kCodewordSize - roots, roots};
    layout.rounds = (layout.blocks + layout.rows - 1) / layout.rows;
    if (covered % kBlock != 0 || roots < 1 || roots > 254 ||
        image.size() != covered + layout.rounds * roots * kBlock) {
        std::fprintf(stderr, "fec_check: the image is not COVERED_SIZE bytes and their parity\n");
        return 2;
    }
    // FEC_PARAMS: 8-bit symbols, polynomial 0x11d, first root 0, primitive 1, no padding.
    const Codec codec(init_rs_char(8, 0x11d, 0, 1, roots, 0), free_rs_char);
    const std::uint64_t wrong = CountWrongParity(image, layout, codec.get());
    std::printf("%llu rounds, %llu codewords with wrong parity\n",
                static_cast<unsigned long long>(layout.rounds),
                static_cast<unsigned long long>(wrong));
    if (wrong != 0) {
        return 1;
    }
    if (argc == 5) {
        const std::uint64_t block = std::strtoull(argv[4], nullptr, 10);
        if (block >= layout.blocks || !RepairsDamagedBlock(image, layout, codec.get(), block)) {
            return 1;
        }
    }
    return 0;
}
