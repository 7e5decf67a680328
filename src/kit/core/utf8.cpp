/*
 * Decodes and encodes UTF-8 one code point at a time. Overlong forms, surrogates and values past
 * U+10FFFF are rejected. EscapeText keeps printable characters and writes every other byte, and
 * the backslash, as an uppercase "\xHH". DecodeHexEscapes turns such text back into the original
 * bytes.
 */
#include "core/utf8.h"

#include <cstdint>
#include <cstdio>

namespace tandrel::kit {
int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

Utf8Char DecodeUtf8At(std::string_view text, std::size_t at) {
    // Reads bytes without bounds checks. The caller needs `at` inside `text`, and the length test
    // below runs before any byte after the lead is read.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1};
    }
    // Continuation bytes 0x80–0xBF and the overlong-only leads 0xC0 and 0xC1 get length 0 and are
    // rejected, as are leads above 0xF4.
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || at + length > text.size()) {
        // The default result has no code point and a length of 1, so callers step past one bad
        // byte.
        return {};
    }
    // Keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    char32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return {};
        }
        // For E2 82 AC the value grows from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // The smallest value each length may encode. E0 80 80 decodes to 0, which is below 0x800, so
    // it is rejected as overlong.
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {};
    }
    return {value, length};
}

bool IsValidUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Char decoded = DecodeUtf8At(text, at);
        if (!decoded.codePoint) {
            return false;
        }
        at += decoded.length;
    }
    return true;
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::optional<std::string> DecodeHexEscapes(std::string_view text) {
    std::string bytes;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\\') {
            bytes += text[at];
            continue;
        }
        // An escape needs the "x" and two digits inside `text`. A trailing or cut-off backslash
        // fails the whole decode.
        if (at + 3 >= text.size() || text[at + 1] != 'x') {
            return std::nullopt;
        }
        const int high = HexDigitValue(text[at + 2]);
        const int low = HexDigitValue(text[at + 3]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // Any byte value can come out, including bytes that are not valid UTF-8.
        bytes += static_cast<char>(high * 16 + low);
        at += 3;
    }
    return bytes;
}

namespace {

// The length of the UTF-8 sequence at `text[0]` that stands for a printable
// character, or 0.
std::size_t PrintableSequence(std::string_view text) {
    const Utf8Char decoded = DecodeUtf8At(text, 0);
    if (!decoded.codePoint) {
        return 0;
    }
    const char32_t code = *decoded.codePoint;
    // C0 controls, DEL and the C1 range are escaped, as is the backslash, so the escaped text
    // decodes back without ambiguity.
    const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
    return control || code == '\\' ? 0 : decoded.length;
}

} // namespace

std::string EscapeText(std::string_view bytes) {
    std::string text;
    while (!bytes.empty()) {
        const std::size_t length = PrintableSequence(bytes);
        if (length > 0) {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
            continue;
        }
        // Five bytes hold the backslash, the "x", two hex digits and the terminator. A newline
        // becomes "\x0A" and a stray 0xFF becomes "\xFF".
        char escape[5];
        std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(bytes[0]));
        text += escape;
        bytes.remove_prefix(1);
    }
    return text;
}

} // namespace tandrel::kit
