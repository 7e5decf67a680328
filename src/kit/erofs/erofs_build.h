// `erofs build`: a partition's folder and its records in config made into an
// EROFS image again: the recorded block size, compression, cluster size,
// UUID, volume name and build time, or Android's profile for a folder
// without records (4 KiB blocks, lz4hc level 9), with the same owners,
// modes, capabilities, labels, links, special files and names as for ext4.
#pragma once

#include "console/console.h"
#include "records/tree_plan.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tandrel::kit {

struct ErofsBuildRequest : TreeBuildRequest {
    // "lz4", "lz4hc[,LEVEL]", "lzma[,LEVEL]" or "none"; empty: what the
    // records say.
    std::string compression;
};

struct ErofsBuildResult {
    std::string path;
    std::uint64_t size = 0; // bytes the image stands for
    bool sparse = false;
    std::uint64_t entries = 0;
};

// Throws a Failure when the folder, the records or the options cannot be
// made into an image, or when it would not fit the free space of the
// output's disk; no output is left then.
ErofsBuildResult BuildErofs(const ErofsBuildRequest& request, Console& console);

} // namespace tandrel::kit
