#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tandrel {

// Larger files are not read: no help text comes near that size, and on its
// way into its box a text is copied and widened to UTF-16 more than once.
inline constexpr std::int64_t kLargestTextFile = std::int64_t{16} << 20;

// The text of a file as it is stored, up to its first zero byte; empty when
// the file is missing, empty, larger than kLargestTextFile, locked for
// writing or cannot be read whole.
std::string ReadTextFile(std::string_view path);

} // namespace tandrel
