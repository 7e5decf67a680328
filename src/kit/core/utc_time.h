// Times in records and info lines: UTC seconds since 1970 as ISO 8601 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::kit {

// "2024-05-01T12:00:00Z" for seconds since 1970.
std::string UtcTimeText(std::uint64_t seconds);
// The seconds UtcTimeText printed; nothing for any other text.
std::optional<std::uint64_t> ParseUtcTime(std::string_view text);

} // namespace tandrel::kit
