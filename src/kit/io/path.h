// Path text helpers. On Windows both '/' and '\' separate components; on
// other systems only '/' does, and '\' is an ordinary character of a name.
// Joins use the platform's own separator.
#pragma once

#include <string>
#include <string_view>

namespace tandrel::kit {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Whether `c` separates path components on this system.
bool IsPathSeparator(char c);

std::string JoinPath(std::string_view folder, std::string_view name);
// The last component of `path` ("x/y.img" -> "y.img").
std::string_view BaseName(std::string_view path);
// The last component without its extension ("x/system.img" -> "system";
// "system" and ".hidden" stay).
std::string StemOf(std::string_view path);
// Everything before the last component ("x/y.img" -> "x", "y.img" -> ".").
std::string ParentPath(std::string_view path);
bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix);
// `text` with ASCII capitals made small, for comparing names letter case aside.
std::string AsciiLowerCase(std::string_view text);

} // namespace tandrel::kit
