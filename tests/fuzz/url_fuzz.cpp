// UrlHost, UrlPort and UrlPath on arbitrary bytes against a direct reading of
// their steps, built on the plain character walk of text_reference.h; and the
// results keep their shape whatever the address.
#include "text_reference.h"

#include "update/gbk.h"
#include "update/text.h"
#include "update/url.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::reference {
namespace {

// A-Z become a-z in the one-byte characters only.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t width = CharacterWidth(out, at);
        if (width == 1) {
            out[at] = LowerAscii(out[at]);
        }
        at += width == 0 ? 1 : width;
    }
    return out;
}

std::ptrdiff_t FindExact(std::string_view text, std::string_view pattern, std::ptrdiff_t from = 1) {
    return reference::Find(text, pattern, Case::Sensitive, from);
}

// The pieces between the separators: empty pieces kept, none after a
// separator at the very end, none for an empty text.
std::vector<std::string> SplitAt(std::string_view text, std::string_view separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::ptrdiff_t found =
            FindExact(text, separator, static_cast<std::ptrdiff_t>(start) + 1);
        if (found == -1) {
            pieces.emplace_back(text.substr(start));
            break;
        }
        const std::size_t at = static_cast<std::size_t>(found - 1);
        pieces.emplace_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    return pieces;
}

std::string UrlHost(std::string_view url, bool mainDomainOnly, bool keepPort) {
    std::string s = Lower(url);
    if (s.empty() || s.back() != '/') {
        s += '/';
    }
    if (s.substr(0, 8) == "https://") {
        s = reference::TextBetween(s, "https://", "/", 1, Case::Insensitive);
    } else {
        if (FindExact(s, "http://") == -1) {
            s = "http://" + s;
        }
        s = reference::TextBetween(s, "http://", "/", 1, Case::Insensitive);
    }
    if (mainDomainOnly) {
        const std::vector<std::string> pieces = SplitAt(s, ".");
        if (pieces.size() > 1) {
            s = pieces[pieces.size() - 2] + "." + pieces.back();
        }
    }
    if (keepPort) {
        return s;
    }
    const std::ptrdiff_t colon = FindExact(s, ":");
    return colon == -1 ? s : s.substr(0, static_cast<std::size_t>(colon - 1));
}

// Full-width forms (A3 xx) as ASCII and the full-width space as a space.
std::string FoldForNumber(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t width = CharacterWidth(text, at);
        const auto second = width == 2 ? static_cast<unsigned char>(text[at + 1]) : 0;
        if (width == 2 && text[at] == '\xA3' && second >= 0xA1) {
            out += static_cast<char>(second - 0x80);
        } else if (width == 2 && text.substr(at, 2) == "\xA1\xA1") {
            out += ' ';
        } else {
            out += text.substr(at, width == 0 ? 1 : width);
        }
        at += width == 0 ? 1 : width;
    }
    return out;
}

// Spaces, one sign and the digits up to the first other byte; numbers beyond
// the int range read as its nearest end.
int ReadPort(std::string_view text) {
    const std::string folded = FoldForNumber(text);
    std::size_t at = 0;
    while (at < folded.size() && folded[at] == ' ') {
        ++at;
    }
    bool negative = false;
    if (at < folded.size() && (folded[at] == '+' || folded[at] == '-')) {
        negative = folded[at] == '-';
        ++at;
    }
    long long value = 0;
    for (; at < folded.size() && folded[at] >= '0' && folded[at] <= '9'; ++at) {
        value = std::min(value * 10 + (folded[at] - '0'), 1LL << 40);
    }
    return static_cast<int>(std::clamp<long long>(negative ? -value : value, INT_MIN, INT_MAX));
}

int UrlPort(std::string_view url) {
    const std::string h = reference::UrlHost(url, false, true);
    std::ptrdiff_t lastColon = -1;
    for (std::ptrdiff_t at = FindExact(h, ":"); at != -1; at = FindExact(h, ":", at + 1)) {
        lastColon = at;
    }
    if (lastColon != -1) {
        return ReadPort(std::string_view(h).substr(static_cast<std::size_t>(lastColon)));
    }
    std::string scheme(url.substr(0, 5));
    for (char& c : scheme) {
        c = LowerAscii(c);
    }
    return scheme == "https" ? 443 : 80;
}

std::string UrlPath(std::string_view url) {
    const std::ptrdiff_t a =
        reference::Find(url, reference::UrlHost(url, false, false), Case::Insensitive, 1);
    const std::ptrdiff_t b = FindExact(url, "/", a == -1 ? 1 : a);
    return b == -1 ? std::string("/") : std::string(url.substr(static_cast<std::size_t>(b - 1)));
}

} // namespace
} // namespace tandrel::reference

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tandrel;
    using reference::Require;
    const std::string_view url(reinterpret_cast<const char*>(data), size);

    for (const bool mainDomainOnly : {false, true}) {
        for (const bool keepPort : {false, true}) {
            Require(UrlHost(url, {.mainDomainOnly = mainDomainOnly, .keepPort = keepPort}) ==
                    reference::UrlHost(url, mainDomainOnly, keepPort));
        }
    }
    Require(UrlPort(url) == reference::UrlPort(url));
    Require(UrlPath(url) == reference::UrlPath(url));

    const std::string host = UrlHost(url);
    Require(host == ToLowerAscii(host));
    Require(Find(host, ":", Case::Sensitive) == -1);
    Require(UrlHost(url, {.keepPort = true}).starts_with(host));
    const std::string mainDomain = UrlHost(url, {.mainDomainOnly = true});
    Require(Find(mainDomain, ":", Case::Sensitive) == -1);
    Require(UrlHost(url, {.mainDomainOnly = true, .keepPort = true}).starts_with(mainDomain));

    const std::string path = UrlPath(url);
    Require(path.starts_with("/"));
    Require(path == "/" || url.ends_with(path));
    return 0;
}
