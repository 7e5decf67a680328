// MergeCookies and JoinDistinct on arbitrary bytes against the merge written
// out step by step on its own: characters, spaces, splitting, names and the
// lists are read here directly, none through the library's helpers.
#include "text_reference.h"

#include "update/cookies.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Entries = std::vector<std::string>;

// The character that starts at `at`: a byte of 0x80 or more and the byte
// after it are one; such a byte at the very end stands alone.
std::string_view CharacterAt(std::string_view text, std::size_t at) {
    const bool pair = static_cast<unsigned char>(text[at]) >= 0x80 && at + 1 < text.size();
    return text.substr(at, pair ? 2 : 1);
}

std::vector<std::string_view> Characters(std::string_view text) {
    std::vector<std::string_view> characters;
    for (std::size_t at = 0; at < text.size(); at += characters.back().size()) {
        characters.push_back(CharacterAt(text, at));
    }
    return characters;
}

bool IsSpace(std::string_view character) {
    return character == " " || character == "\xA1\xA1";
}

std::string WithoutSpaces(std::string_view text) {
    std::string out;
    for (std::string_view character : Characters(text)) {
        if (!IsSpace(character)) {
            out += character;
        }
    }
    return out;
}

// Cut at every separator that begins at a character; empty entries are kept,
// a separator at the very end adds none, an empty text gives none.
Entries SplitAt(std::string_view text, std::string_view separator) {
    Entries entries;
    std::string entry;
    bool endsWithSeparator = false;
    for (std::size_t at = 0; at < text.size();) {
        if (text.substr(at).starts_with(separator)) {
            entries.push_back(entry);
            entry.clear();
            at += separator.size();
            endsWithSeparator = true;
            continue;
        }
        const std::string_view character = CharacterAt(text, at);
        entry += character;
        at += character.size();
        endsWithSeparator = false;
    }
    if (!text.empty() && !endsWithSeparator) {
        entries.push_back(entry);
    }
    return entries;
}

// The bytes before the first "=", without spaces at either end.
std::string NameOf(std::string_view entry) {
    std::vector<std::string_view> name;
    for (std::string_view character : Characters(entry)) {
        if (character == "=") {
            break;
        }
        name.push_back(character);
    }
    while (!name.empty() && IsSpace(name.front())) {
        name.erase(name.begin());
    }
    while (!name.empty() && IsSpace(name.back())) {
        name.pop_back();
    }
    std::string text;
    for (std::string_view character : name) {
        text += character;
    }
    return text;
}

bool Contains(const Entries& list, const std::string& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
}

std::string Join(const Entries& entries, std::string_view separator) {
    std::string text;
    for (const std::string& entry : entries) {
        text += entry;
        text += separator;
    }
    text.resize(text.size() - std::min(text.size(), separator.size()));
    return text;
}

std::string DistinctJoined(std::string_view text, std::string_view separator) {
    Entries seen;
    for (const std::string& entry : SplitAt(text, separator)) {
        if (!Contains(seen, entry)) {
            seen.push_back(entry);
        }
    }
    return Join(seen, separator);
}

std::string Merge(std::string& cookies, std::string& newCookies) {
    cookies = WithoutSpaces(cookies);
    newCookies = WithoutSpaces(newCookies);
    Entries merged = SplitAt(newCookies, ";");
    for (const std::string& entry : SplitAt(cookies, ";")) {
        const std::string name = NameOf(entry);
        const bool named = std::any_of(merged.begin(), merged.end(),
                                       [&](const std::string& m) { return NameOf(m) == name; });
        if (!named) {
            merged.push_back(entry);
        }
    }
    Entries live;
    for (const std::string& entry : merged) {
        if (entry.size() < 8 || entry.substr(entry.size() - 8) != "=deleted") {
            live.push_back(entry);
        }
    }
    cookies = DistinctJoined(Join(live, "; "), "; ");
    return cookies;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tandrel::reference::Require;
    FuzzedDataProvider input(data, size);
    std::string cookies = input.ConsumeRandomLengthString(size);
    std::string newCookies = input.ConsumeRemainingBytesAsString();
    std::string expectedCookies = cookies;
    std::string expectedNewCookies = newCookies;

    const std::string result = tandrel::MergeCookies(cookies, newCookies);
    Require(result == Merge(expectedCookies, expectedNewCookies));
    Require(cookies == expectedCookies);
    Require(newCookies == expectedNewCookies);
    Require(tandrel::JoinDistinct(cookies, ";") == DistinctJoined(cookies, ";"));
    return 0;
}
