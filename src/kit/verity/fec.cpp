#include "verity/fec.h"

#include "console/console.h"
#include "core/failure.h"
#include "verity/verity_jobs.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

namespace tandrel::kit {
namespace {

constexpr std::uint32_t kFecBlock = 4096;
constexpr std::uint32_t kCodewordSize = 255;
// Rounds one job encodes: it reads that many blocks at a time from each of
// the 255 - roots places a round takes its bytes from.
constexpr std::uint64_t kRoundsPerJob = 16;

// GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11d), a = 2.
class GaloisField {
  public:
    GaloisField() {
        unsigned value = 1;
        for (unsigned i = 0; i < kCodewordSize; ++i) {
            powers_[i] = powers_[i + kCodewordSize] = static_cast<std::uint8_t>(value);
            logarithms_[value] = static_cast<std::uint8_t>(i);
            value <<= 1;
            if ((value & 0x100) != 0) {
                value ^= 0x11d;
            }
        }
    }

    std::uint8_t Multiply(std::uint8_t a, std::uint8_t b) const {
        if (a == 0 || b == 0) {
            return 0;
        }
        return powers_[logarithms_[a] + logarithms_[b]];
    }

    std::uint8_t Power(unsigned exponent) const { return powers_[exponent % kCodewordSize]; }

  private:
    std::array<std::uint8_t, 2 * kCodewordSize> powers_{};
    std::array<std::uint8_t, 256> logarithms_{};
};

// The generator (x - a^0)(x - a^1)...(x - a^(roots - 1)), its coefficients
// highest first, the leading 1 left out.
std::vector<std::uint8_t> Generator(const GaloisField& field, std::uint32_t roots) {
    std::vector<std::uint8_t> poly{1};
    for (std::uint32_t i = 0; i < roots; ++i) {
        std::vector<std::uint8_t> next(poly.size() + 1, 0);
        for (std::size_t k = 0; k < poly.size(); ++k) {
            next[k] ^= poly[k];
            next[k + 1] ^= field.Multiply(poly[k], field.Power(i));
        }
        poly = std::move(next);
    }
    poly.erase(poly.begin());
    return poly;
}

// Systematic encoding of kFecBlock codewords side by side: codeword k is
// byte k of each row, its parity the remainder of data * x^roots divided by
// the generator, highest coefficient first.
class ParityEncoder {
  public:
    explicit ParityEncoder(std::uint32_t roots)
        : roots_(roots), products_(std::size_t{roots} * 256),
          remainder_(std::size_t{roots} * kFecBlock) {
        const GaloisField field;
        const std::vector<std::uint8_t> generator = Generator(field, roots);
        for (std::size_t t = 0; t < roots; ++t) {
            for (unsigned value = 0; value < 256; ++value) {
                products_[t * 256 + value] =
                    field.Multiply(generator[t], static_cast<std::uint8_t>(value));
            }
        }
    }

    // Encodes the codewords whose rows lie `rowStride` apart from
    // `firstRow`; writes each one's parity bytes in turn to `parity`
    // (roots * kFecBlock bytes).
    void Encode(const std::uint8_t* firstRow, std::size_t rowStride, std::uint8_t* parity) {
        std::fill(remainder_.begin(), remainder_.end(), 0);
        for (std::uint32_t j = 0; j < kCodewordSize - roots_; ++j) {
            const std::uint8_t* row = firstRow + j * rowStride;
            for (std::size_t k = 0; k < kFecBlock; ++k) {
                feedback_[k] = row[k] ^ remainder_[k];
            }
            for (std::size_t t = 0; t < roots_; ++t) {
                Step(t);
            }
        }
        for (std::size_t k = 0; k < kFecBlock; ++k) {
            for (std::size_t t = 0; t < roots_; ++t) {
                parity[k * roots_ + t] = remainder_[t * kFecBlock + k];
            }
        }
    }

  private:
    // Remainder byte t takes byte t + 1 (none after the last) plus the
    // feedback times the generator's coefficient t.
    void Step(std::size_t t) {
        const std::uint8_t* product = &products_[t * 256];
        std::uint8_t* current = &remainder_[t * kFecBlock];
        if (t + 1 == roots_) {
            for (std::size_t k = 0; k < kFecBlock; ++k) {
                current[k] = product[feedback_[k]];
            }
            return;
        }
        const std::uint8_t* next = current + kFecBlock;
        for (std::size_t k = 0; k < kFecBlock; ++k) {
            current[k] = next[k] ^ product[feedback_[k]];
        }
    }

    std::uint32_t roots_;
    std::vector<std::uint8_t> products_;
    std::vector<std::uint8_t> remainder_;
    std::array<std::uint8_t, kFecBlock> feedback_{};
};

void RequireParameters(std::uint32_t roots, std::uint32_t blockSize) {
    if (roots == 0 || roots >= kCodewordSize) {
        throw Failure("FEC 的校验字节数 " + std::to_string(roots) + " 不可用（应为 1 到 254）");
    }
    if (blockSize != kFecBlock) {
        throw Failure("FEC 的块大小 " + std::to_string(blockSize) + " 不可用（应为 4096）");
    }
}

} // namespace

void CheckFecLayout(const FecLayout& layout, std::uint64_t imageSize) {
    const std::uint64_t expected = FecSize(layout.dataSize, layout.roots, layout.blockSize);
    if (layout.dataSize == 0 || layout.dataSize % layout.blockSize != 0) {
        throw Failure("FEC 的数据大小 " + std::to_string(layout.dataSize) + " 不是块大小 " +
                      std::to_string(layout.blockSize) + " 的正整数倍");
    }
    if (layout.fecSize != expected) {
        throw Failure("FEC 的大小为 " + std::to_string(layout.fecSize) + "，应为 " +
                      std::to_string(expected));
    }
    RequireInsideImage(imageSize, layout.dataOffset, layout.dataSize, "FEC 的数据");
    RequireInsideImage(imageSize, layout.fecOffset, layout.fecSize, "FEC");
    RequireApart(layout.dataOffset, layout.dataSize, layout.fecOffset, layout.fecSize,
                 "FEC 与它所保护的数据重叠");
}

namespace {

// Where a round's codewords take their bytes: from `rows` places `rounds`
// blocks apart, round r from block r of each.
struct Interleaving {
    std::uint64_t dataBlocks;
    std::uint64_t rounds;
    std::uint32_t rows;
};

// Reads blocks [first, first + count) of each row's place, those past the
// data as zeros: row j's blocks follow row j - 1's in `buffer`.
void ReadRounds(File& image, const FecLayout& layout, const Interleaving& plan, std::uint64_t first,
                std::uint64_t count, std::vector<std::uint8_t>& buffer) {
    const std::size_t rowBytes = static_cast<std::size_t>(count) * kFecBlock;
    for (std::uint32_t j = 0; j < plan.rows; ++j) {
        const std::span<std::uint8_t> row = std::span(buffer).subspan(j * rowBytes, rowBytes);
        const std::uint64_t block = first + j * plan.rounds;
        const std::uint64_t present =
            block >= plan.dataBlocks ? 0 : std::min(count, plan.dataBlocks - block);
        const std::size_t presentBytes = static_cast<std::size_t>(present) * kFecBlock;
        if (presentBytes > 0) {
            image.ReadExactAt(layout.dataOffset + block * kFecBlock, row.first(presentBytes));
        }
        std::fill(row.begin() + static_cast<std::ptrdiff_t>(presentBytes), row.end(), 0);
    }
}

} // namespace

std::uint64_t FecSize(std::uint64_t dataSize, std::uint32_t roots, std::uint32_t blockSize) {
    RequireParameters(roots, blockSize);
    const std::uint64_t rounds =
        DivideRoundingUp(DivideRoundingUp(dataSize, blockSize), kCodewordSize - roots);
    if (rounds > std::numeric_limits<std::uint64_t>::max() / (std::uint64_t{roots} * blockSize)) {
        throw Failure("FEC 的数据大小 " + std::to_string(dataSize) + " 过大");
    }
    return rounds * roots * blockSize;
}

void WriteFec(File& image, const FecLayout& layout) {
    CheckFecLayout(layout, image.Size());
    const std::uint64_t dataBlocks = layout.dataSize / kFecBlock;
    const std::uint32_t rows = kCodewordSize - layout.roots;
    const Interleaving plan{dataBlocks, DivideRoundingUp(dataBlocks, rows), rows};
    const std::size_t parityPerRound = std::size_t{layout.roots} * kFecBlock;
    RunJobsOnAllCores(DivideRoundingUp(plan.rounds, kRoundsPerJob), [&]() -> JobRunner {
        return [&, encoder = ParityEncoder(layout.roots),
                data = std::vector<std::uint8_t>(rows * kRoundsPerJob * kFecBlock),
                parity = std::vector<std::uint8_t>(kRoundsPerJob * parityPerRound)](
                   std::uint64_t job) mutable {
            const std::uint64_t first = job * kRoundsPerJob;
            const std::uint64_t count = std::min(kRoundsPerJob, plan.rounds - first);
            ReadRounds(image, layout, plan, first, count, data);
            const std::size_t rowStride = static_cast<std::size_t>(count) * kFecBlock;
            for (std::size_t r = 0; r < count; ++r) {
                ThrowIfStopRequested();
                encoder.Encode(&data[r * kFecBlock], rowStride, &parity[r * parityPerRound]);
            }
            WriteCounted(image, layout.fecOffset + first * parityPerRound,
                         std::span(parity).first(static_cast<std::size_t>(count) * parityPerRound));
        };
    });
}

} // namespace tandrel::kit
