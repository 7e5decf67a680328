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

#include <cstdint>
#include <string>

namespace tandrel::kit {

struct Ext4ExtractOptions {
    std::string configDir; // empty: "config" beside the folder
    std::string name;      // empty: the image's file name without its extension
    std::string source;    // what the records say it came from; empty: the image's file name
};

struct Ext4ExtractSummary {
    std::uint64_t files = 0;
    std::uint64_t folders = 0; // the root included
    std::uint64_t symlinks = 0;
    std::uint64_t hardLinks = 0;
    std::uint64_t specialFiles = 0;
    std::uint64_t bytes = 0; // file data written
    std::string mountPoint;
    bool systemAsRoot = false;
};

Ext4ExtractSummary ExtractExt4(const std::string& imagePath, const std::string& folder,
                               const Ext4ExtractOptions& options, Console& console);

} // namespace tandrel::kit
