// The size a file system gives itself in its superblock (ext2/3/4, EROFS),
// read from the first 2 KiB of a partition image.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tandrel::kit {

inline constexpr std::size_t kSuperblockProbeSize = 2048;

struct FileSystemSize {
    std::string type; // "ext4", "erofs"
    std::uint64_t bytes = 0;
};

std::optional<FileSystemSize> ReadFileSystemSize(std::span<const std::uint8_t> start);

} // namespace tandrel::kit
