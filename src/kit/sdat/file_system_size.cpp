/*
 * Reads the size a file system states for itself from the superblock at byte 1024 of an image's
 * first 2 KiB, trying the ext layout before the EROFS one. Each reader checks its magic and
 * refuses values that would give a zero or overflowing size, so an empty result means neither
 * layout was recognised.
 */
#include "sdat/file_system_size.h"

#include "core/little_endian.h"

namespace tandrel::kit {
namespace {

constexpr std::size_t kSuperblock = 1024;
constexpr std::uint16_t kExt4Magic = 0xEF53;
constexpr std::uint32_t kExt4Incompat64Bit = 0x80;
constexpr std::uint32_t kErofsMagic = 0xE0F5E1E2;

std::optional<FileSystemSize> Ext4Size(const std::uint8_t* sb) {
    if (Le16(sb + 0x38) != kExt4Magic) {
        return std::nullopt;
    }
    const std::uint32_t logBlockSize = Le32(sb + 0x18);
    if (logBlockSize > 6) {
        return std::nullopt; // blocks above 64 KiB: not a superblock we trust
    }
    std::uint64_t blocks = Le32(sb + 0x04);
    if (Le32(sb + 0x60) & kExt4Incompat64Bit) {
        blocks |= static_cast<std::uint64_t>(Le32(sb + 0x150)) << 32;
    }
    // Example: logBlockSize 2 gives 4096-byte blocks, and 262144 blocks then make 1 GiB. The
    // division test refuses a block count whose product with the block size would wrap.
    const std::uint64_t blockSize = std::uint64_t{1024} << logBlockSize;
    if (blocks == 0 || blocks > (~std::uint64_t{0}) / blockSize) {
        return std::nullopt;
    }
    return FileSystemSize{"ext4", blocks * blockSize};
}

std::optional<FileSystemSize> ErofsSize(const std::uint8_t* sb) {
    if (Le32(sb) != kErofsMagic) {
        return std::nullopt;
    }
    const unsigned blockBits = sb[12];
    const std::uint64_t blocks = Le32(sb + 36);
    if (blockBits < 9 || blockBits > 16 || blocks == 0) {
        return std::nullopt;
    }
    // blocks is below 2^32 and the shift is at most 16, so this product cannot overflow.
    return FileSystemSize{"erofs", blocks << blockBits};
}

} // namespace

std::optional<FileSystemSize> ReadFileSystemSize(std::span<const std::uint8_t> start) {
    if (start.size() < kSuperblockProbeSize) {
        return std::nullopt;
    }
    if (auto ext4 = Ext4Size(start.data() + kSuperblock)) {
        return ext4;
    }
    return ErofsSize(start.data() + kSuperblock);
}

} // namespace tandrel::kit
