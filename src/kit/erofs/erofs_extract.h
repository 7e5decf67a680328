// `erofs extract`: an EROFS image unpacked into a folder plus the
// partition's records, as `ext4 extract` does (records/tree_extract.h).
#pragma once

#include "console/console.h"
#include "records/tree_extract.h"

#include <string>

namespace tandrel::kit {

using ErofsExtractOptions = PartitionExtractOptions;

TreeExtractSummary ExtractErofs(const std::string& imagePath, const std::string& folder,
                                const ErofsExtractOptions& options, Console& console);

} // namespace tandrel::kit
