// `ext4 build`: a partition's folder and its records in config made into an
// ext4 image again, with the recorded parameters, owners, modes,
// capabilities, labels, links, special files and real names.
#pragma once

#include "console/console.h"
#include "records/tree_plan.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tandrel::kit {

struct Ext4BuildRequest : TreeBuildRequest {
    // Bytes the image must have exactly; without it the recorded size,
    // grown to fit when the files need more.
    std::optional<std::uint64_t> size;
};

struct Ext4BuildResult {
    std::string path;
    std::uint64_t size = 0; // bytes the image stands for
    bool sparse = false;
    std::uint64_t entries = 0;
};

// Throws a Failure when the folder, the records or the image cannot be made
// into an image, when `name` has no records while the folder's own name
// has, or when it would not fit the free space of the output's disk; no
// output is left then.
Ext4BuildResult BuildExt4(const Ext4BuildRequest& request, Console& console);

} // namespace tandrel::kit
