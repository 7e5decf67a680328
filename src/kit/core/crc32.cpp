/*
 * Computes the zlib CRC-32 over bytes and over runs of zeros. Crc32Update feeds zlib's crc32 in
 * pieces of at most UINT_MAX bytes, since its length is a uInt. Crc32UpdateZeros folds in a
 * precomputed CRC of a 1 MiB zero block with crc32_combine for each whole MiB. It then runs any
 * remainder over the shared zero buffer.
 */
#include "core/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace tandrel::kit {
namespace {

constexpr std::size_t kZeroPiece = std::size_t{1} << 20;

const std::vector<std::uint8_t>& Zeros() {
    static const std::vector<std::uint8_t> zeros(kZeroPiece);
    return zeros;
}

} // namespace

std::uint32_t Crc32Update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const std::size_t piece = std::min<std::size_t>(bytes.size(), UINT_MAX);
        crc = static_cast<std::uint32_t>(crc32(crc, bytes.data(), static_cast<uInt>(piece)));
        bytes = bytes.subspan(piece);
    }
    return crc;
}

std::uint32_t Crc32UpdateZeros(std::uint32_t crc, std::uint64_t count) {
    static const std::uint32_t pieceCrc = Crc32Update(0, Zeros());
    while (count >= kZeroPiece) {
        crc = static_cast<std::uint32_t>(
            crc32_combine(crc, pieceCrc, static_cast<z_off_t>(kZeroPiece)));
        count -= kZeroPiece;
    }
    // The remainder is below kZeroPiece here, so it fits in the buffer.
    return Crc32Update(crc, std::span(Zeros()).first(static_cast<std::size_t>(count)));
}

} // namespace tandrel::kit
