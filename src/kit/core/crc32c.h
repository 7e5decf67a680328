// CRC-32C (the Castagnoli polynomial), as EROFS checksums its superblock.
#pragma once

#include <cstdint>
#include <span>

namespace tandrel::kit {

// The register after `bytes`, with no inversion before or after: callers
// start from the value their format names (EROFS: 0xFFFFFFFF, kept as it is).
std::uint32_t Crc32cUpdate(std::uint32_t crc, std::span<const std::uint8_t> bytes);

} // namespace tandrel::kit
