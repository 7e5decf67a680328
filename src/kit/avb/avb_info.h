// What `avb info` prints: stable `key: value` lines for the footer, the
// vbmeta header, the public key's SHA-1 and every descriptor (a
// `descriptor: KIND` line, then its fields indented by two spaces).
#pragma once

#include "avb/avb_image.h"

#include <string>
#include <utility>
#include <vector>

namespace tandrel::kit {

std::vector<std::pair<std::string, std::string>> AvbInfoLines(const AvbImage& image);

// The SHA-1 of a public key in AVB's form, in hexadecimal ("none" when
// there is none), as AOSP's tools show it.
std::string AvbKeySha1(const AvbBytes& publicKey);

} // namespace tandrel::kit
