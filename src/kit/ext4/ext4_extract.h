// `ext4 extract`: an ext4 image unpacked into a folder plus the partition's
// records (records/partition_records.h), losing nothing: what the folder
// cannot hold (owners, modes, capabilities, labels, attributes, links,
// special files, names this system cannot store) goes to the records.
//
// The folder is built under a temporary name beside it and takes its place
// only when complete; a failure leaves the old folder and records as they were.
// An image whose file data does not fit the free space is refused first.
#pragma once

#include "console/console.h"
#include "records/tree_extract.h"

#include <string>

namespace tandrel::kit {

using Ext4ExtractOptions = PartitionExtractOptions;
using Ext4ExtractSummary = TreeExtractSummary;

Ext4ExtractSummary ExtractExt4(const std::string& imagePath, const std::string& folder,
                               const Ext4ExtractOptions& options, Console& console);

} // namespace tandrel::kit
