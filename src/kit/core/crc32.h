// CRC-32 (the zlib polynomial) over data and over runs of zeros.
#pragma once

#include <cstdint>
#include <span>

namespace tandrel::kit {

std::uint32_t Crc32Update(std::uint32_t crc, std::span<const std::uint8_t> bytes);
// The CRC after `count` more zero bytes, without touching each byte.
std::uint32_t Crc32UpdateZeros(std::uint32_t crc, std::uint64_t count);

} // namespace tandrel::kit
