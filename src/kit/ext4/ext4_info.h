// An ext4 image's parameters, as `ext4 info` prints them: one "key: value"
// line each, with key names that stay the same from release to release.
#pragma once

#include "ext4/ext4_image.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tandrel::kit {

struct Ext4Parameters {
    bool sparse = false;
    std::uint64_t storedSize = 0; // bytes of the file
    std::uint64_t imageSize = 0;  // bytes the file stands for
    std::uint64_t fsSize = 0;     // bytes of the file system
    std::uint64_t blockCount = 0;
    std::uint32_t blockSize = 0;
    std::uint32_t blocksPerGroup = 0;
    std::uint32_t inodeSize = 0;
    std::uint32_t inodeCount = 0;
    std::uint32_t inodesPerGroup = 0;
    std::uint64_t freeBlocks = 0;
    std::uint32_t freeInodes = 0;
    std::uint64_t reservedBlocks = 0;
    std::vector<std::string> features; // e2p's names, in dumpe2fs's order
    bool journal = false;
    std::uint32_t flexBgSize = 0; // 0 without flex_bg
    std::string uuid;
    std::string volumeName;  // the stored bytes up to the first NUL
    std::string lastMounted; // likewise
    std::string hashSeed;
    std::string defaultHash;
    std::string creatorOs;
    std::uint64_t created = 0; // seconds since 1970, UTC
    std::uint64_t lastWrite = 0;
    std::uint64_t lastMount = 0;
};

Ext4Parameters ReadExt4Parameters(const Ext4Image& image);

// The parameters as (key, value) pairs in print order. Texts from the image
// are printed as UTF-8 with "\xNN" for any byte that is not printable UTF-8
// (and for the backslash itself), so each value stays on one line.
std::vector<std::pair<std::string, std::string>> Ext4ParameterLines(const Ext4Parameters& params);

} // namespace tandrel::kit
