// `payload info`: what a payload holds, one "key: value" a line.
#pragma once

#include "payload/payload_file.h"

#include <string>
#include <utility>
#include <vector>

namespace tandrel::kit {

// The header and manifest fields, the dynamic partition groups, then for each
// partition a `partition` line followed by its size, hashes, operation counts
// by type, whether it reads the old partition and whether it carries a
// dm-verity hash tree or FEC.
std::vector<std::pair<std::string, std::string>> PayloadInfoLines(const PayloadFile& payload);

} // namespace tandrel::kit
