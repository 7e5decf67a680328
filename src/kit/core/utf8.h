// UTF-8 and the "\xHH" escapes our texts use for bytes that cannot be shown.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::kit {

// One character of UTF-8 text: its code point, or nothing for a byte that
// does not start a valid sequence (cut, overlong, a surrogate, past U+10FFFF).
struct Utf8Char {
    std::optional<char32_t> codePoint;
    std::size_t length = 1; // bytes taken (1 for an invalid byte)
};
Utf8Char DecodeUtf8At(std::string_view text, std::size_t at);
bool IsValidUtf8(std::string_view text);
void AppendUtf8(std::string& out, char32_t codePoint);

// 0-15 for a hexadecimal digit (either case), -1 for anything else.
int HexDigitValue(char c);

// The bytes of `text` with every "\xHH" decoded; nothing when a backslash
// starts anything else.
std::optional<std::string> DecodeHexEscapes(std::string_view text);

// `bytes` as UTF-8 with "\xHH" for any byte that is not printable UTF-8 (and
// for the backslash itself), so a name from a file stays on one line.
std::string EscapeText(std::string_view bytes);

} // namespace tandrel::kit
