// Writing an EROFS image from a plan of entries (records/tree_plan.h).
//
// The image holds, in this order: the superblock's block, the files' data
// (physical clusters of compressed files, whole blocks of the others), the
// whole blocks of large directories and links, then the metadata: the shared
// extended attributes and every inode with its attributes, its inline tail or
// its compression indexes. Files that do not compress by at least one block
// are stored plain; small files and tails sit inline beside their inodes.
#pragma once

#include "console/progress.h"
#include "erofs/erofs_compress.h"
#include "records/tree_plan.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::kit {

struct ErofsWriteParameters {
    std::uint32_t blockSize = 4096;
    // Nothing: every file stored plain.
    std::optional<ErofsCompressionSettings> compression;
    std::array<std::uint8_t, 16> uuid{};
    std::string volumeName; // up to 16 bytes
    std::uint64_t buildTime = 0;
    std::uint32_t buildTimeNanoseconds = 0;
};

struct ErofsWriteResult {
    std::uint64_t size = 0; // bytes of the image
    std::uint64_t inodes = 0;
};

// The block size must be a power of two from 512 to 65536. Writes the image
// of `plan` into `image`, a new empty file; throws a Failure when an entry
// cannot be stored (an extended attribute without a known name prefix, a
// file that changed while it was read).
ErofsWriteResult WriteErofsImage(File& image, const std::vector<PlannedEntry>& plan,
                                 const ErofsWriteParameters& params, Progress& progress);

} // namespace tandrel::kit
