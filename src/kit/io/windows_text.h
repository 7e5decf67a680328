// UTF-8 and UTF-16 at the Windows API, and paths in the long-path form.
#pragma once

#include <string>
#include <string_view>

namespace tandrel::kit {

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);
// An absolute UTF-16 path with the "\\?\" prefix, so lengths over 260 work.
std::wstring LongPath(const std::string& path);
// The system's message for an error code, in UTF-8.
std::string SystemMessage(unsigned long code);

} // namespace tandrel::kit
