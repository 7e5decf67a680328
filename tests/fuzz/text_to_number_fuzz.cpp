// TextToNumber on arbitrary bytes against strtod in the C locale: the bytes
// made ASCII are read as strtod reads them, and the same text written in
// full-width characters reads the same. The result is never NaN and the byte
// converter's text always comes out.
#include "windows/byte_conversion.h"
#include "windows/text_to_number.h"

#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool SameDouble(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string Ascii(std::string_view bytes) {
    std::string text(bytes);
    for (char& c : text) {
        c = static_cast<char>(c & 0x7F);
    }
    return text;
}

// strtod also reads hexadecimal numbers, infinities and NaNs, which
// TextToNumber does not, and it knows only e and E as exponent letters. For
// strtod, the letters that begin those other forms become a byte that ends a
// number, and d and D become e; what TextToNumber reads stays the same.
double Strtod(std::string_view ascii) {
    std::string text(ascii);
    for (char& c : text) {
        if (c == 'd' || c == 'D') {
            c = 'e';
        } else if (std::string_view("xXiInN").find(c) != std::string_view::npos) {
            c = '#';
        }
    }
    return std::strtod(text.c_str(), nullptr); // stops at a zero byte, as a number does
}

// Printable ASCII as the GBK full-width forms (A3 xx), the space as A1 A1.
std::string FullWidth(std::string_view ascii) {
    std::string text;
    for (char c : ascii) {
        if (c == ' ') {
            text += "\xA1\xA1";
        } else if (c > ' ' && c < 0x7F) {
            text += '\xA3';
            text += static_cast<char>(c + 0x80);
        } else {
            text += c;
        }
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::setlocale(LC_ALL, "C");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tandrel::TextToNumber;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Require(!std::isnan(TextToNumber(text)));
    Require(!tandrel::ConvertGigabytesText(text, "1073741824").empty());
    // The same bytes as the multiplier reach the integer narrowing.
    Require(!tandrel::ConvertGigabytesText("1", text).empty());

    const std::string ascii = Ascii(text);
    const double number = TextToNumber(ascii);
    Require(SameDouble(number, Strtod(ascii)));
    Require(SameDouble(TextToNumber(FullWidth(ascii)), number));
    return 0;
}
