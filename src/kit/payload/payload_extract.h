// `payload extract`: the partitions of a payload.bin (or of the one inside an
// OTA zip) written as NAME.img, each checked against the payload's hashes:
// every operation's data, every source read, the old partition and the
// result. Operations run on every core while one thread writes their data;
// a partition that fails (an operation we cannot apply, damaged data, a
// missing or wrong source image) leaves nothing behind and the others are
// still written.
#pragma once

#include "console/console.h"

#include <functional>
#include <string>
#include <vector>

namespace tandrel::kit {

struct PayloadExtractOptions {
    std::vector<std::string> partitions;    // empty: all
    std::vector<std::string> sourceFolders; // searched in order for the old NAME.img
    // The folder partition NAME goes to (made when missing); must be set.
    std::function<std::string(const std::string& name)> outputFolder;
    // Asked about each output that exists already; one it declines is kept
    // as it is and not written. None: existing outputs are replaced.
    std::function<bool(const std::string& path)> mayReplace;
    // Whether an old image may be replaced by its new one (put in place only
    // once it is whole and checked); otherwise that partition is refused.
    bool replaceSources = false;
};

struct PayloadPartitionFailure {
    std::string partition;
    std::string message; // names the partition, and the operation where one failed
};

// Both in the order of the partitions in the manifest.
struct PayloadExtractResult {
    std::vector<std::string> written; // paths of the images written
    std::vector<PayloadPartitionFailure> failed;
};

// Throws a Failure, with nothing written, when the payload cannot be read at
// all (not a payload, a damaged manifest, a partition asked for that it does
// not hold, too little disk space); partitions that fail are in the result.
PayloadExtractResult ExtractPayload(const std::string& input, const PayloadExtractOptions& options,
                                    Console& console);

} // namespace tandrel::kit
