// The EROFS on-disk format (all little-endian), from its public description
// (erofs-utils' include/erofs_fs.h and the kernel's erofs.rst): the
// superblock and its feature bits, read with explicit helpers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tandrel::kit {

inline constexpr std::uint64_t kErofsSuperOffset = 1024;
inline constexpr std::uint32_t kErofsMagic = 0xE0F5E1E2;
// The fixed part of the superblock; sb_extslots adds 16-byte slots to it.
inline constexpr std::size_t kErofsSuperSize = 128;
inline constexpr std::size_t kErofsSuperReadSize = 144;

// Compatible features: an unknown one is harmless.
inline constexpr std::uint32_t kErofsCompatChecksum = 0x1;
inline constexpr std::uint32_t kErofsCompatPlainXattrPrefixes = 0x10;

// Incompatible features. Several share a bit: the format gave one bit two
// meanings as it grew.
inline constexpr std::uint32_t kErofsIncompatZeroPadding = 0x1;
inline constexpr std::uint32_t kErofsIncompatCompressionConfigs = 0x2; // = big pcluster
inline constexpr std::uint32_t kErofsIncompatChunkedFile = 0x4;
inline constexpr std::uint32_t kErofsIncompatDeviceTable = 0x8; // = compressed head 2
inline constexpr std::uint32_t kErofsIncompatTailPacking = 0x10;
inline constexpr std::uint32_t kErofsIncompatFragments = 0x20; // = dedupe
inline constexpr std::uint32_t kErofsIncompatXattrPrefixes = 0x40;
// The incompatible features this reader understands.
inline constexpr std::uint32_t kErofsIncompatKnown = 0x7F;

// Compression algorithms (the bit numbers of available_compr_algs).
enum class ErofsAlgorithm : std::uint8_t { Lz4 = 0, Lzma = 1, Deflate = 2, Zstd = 3 };
inline constexpr unsigned kErofsAlgorithmCount = 4;

struct ErofsSuperblock {
    std::uint32_t checksum = 0;
    std::uint32_t compat = 0;
    std::uint8_t blockBits = 0;
    std::uint8_t extSlots = 0;
    std::uint16_t rootNid = 0;
    std::uint64_t inodeCount = 0;
    std::uint64_t epoch = 0; // seconds; compact inodes' times count from here
    std::uint32_t fixedNanoseconds = 0;
    std::uint32_t blocks = 0;
    std::uint32_t metaBlock = 0;
    std::uint32_t xattrBlock = 0;
    std::array<std::uint8_t, 16> uuid{};
    std::string volumeName; // up to the first NUL
    std::uint32_t incompat = 0;
    std::uint16_t algorithmsOrLz4Distance = 0; // a bitmap with compression configs
    std::uint16_t extraDevices = 0;
    std::uint8_t dirBlockBits = 0;
    std::uint8_t xattrPrefixCount = 0;
    std::uint32_t xattrPrefixStart = 0; // in 4-byte units
    std::uint64_t packedNid = 0;
    std::uint32_t buildTime = 0; // seconds after epoch when the image was made

    std::uint32_t BlockSize() const { return std::uint32_t{1} << blockBits; }
    bool Has(std::uint32_t incompatBit) const { return (incompat & incompatBit) != 0; }
    // Bytes of the superblock with its extension slots.
    std::size_t Size() const { return kErofsSuperSize + std::size_t{extSlots} * 16; }
};

// The superblock's fields from its first kErofsSuperReadSize bytes.
ErofsSuperblock ParseErofsSuperblock(std::span<const std::uint8_t, kErofsSuperReadSize> bytes);

// The names of the set feature bits, as erofs-utils names them ("sb_csum",
// "0padding", "compr_cfgs", "big_pcluster", ...); a shared bit gives both of
// its names, an unknown bit "compat_0xNN" or "incompat_0xNN".
std::vector<std::string> ErofsFeatureNames(std::uint32_t compat, std::uint32_t incompat);

// "lz4", "lzma", "deflate", "zstd".
std::string ErofsAlgorithmName(ErofsAlgorithm algorithm);

} // namespace tandrel::kit
