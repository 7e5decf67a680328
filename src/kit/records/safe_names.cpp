/*
 * Decides how one directory's entry names are stored in a host folder under a POSIX or Windows
 * policy. A name the policy accepts is kept as it is; any other is sanitized into a safe name.
 * Collisions are found through a collision key, which is the name itself under POSIX and an
 * upper-cased form under Windows. StoredNameSet keeps the keys taken so far and, for each safe
 * name, the next number to try, so repeated collisions carry on counting instead of starting
 * again. StoredNamesFor makes two passes over one directory's names, keeping names as they are
 * before it hands out safe ones.
 */
#include "records/safe_names.h"

#include "core/utf8.h"
#include "io/path.h"

#include <algorithm>
#include <cstdint>

namespace tandrel::kit {
namespace {

bool IsForbiddenOnWindows(char32_t c) {
    return c < 0x20 || c == U'<' || c == U'>' || c == U':' || c == U'"' || c == U'/' ||
           c == U'\\' || c == U'|' || c == U'?' || c == U'*';
}

char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 name devices on Windows, with any
// extension and in any case.
bool IsDeviceName(std::string_view name) {
    // Only the part before the first dot counts, with trailing spaces trimmed: "com3.txt" and "Nul
    // .log" are device names, "COM0" and "CONSOLE" are not.
    std::string stem(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') {
        stem.pop_back();
    }
    for (char& c : stem) {
        c = AsciiUpper(c);
    }
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") {
        return true;
    }
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
           stem[3] >= '1' && stem[3] <= '9';
}

bool IsStorableOnPosix(std::string_view name) {
    // The view needs its explicit length of two, because a plain "/\0" literal would end at the
    // NUL and search for '/' alone.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool IsStorableOnWindows(std::string_view name) {
    if (!IsStorableOnPosix(name) || !IsValidUtf8(name) || name.back() == '.' ||
        name.back() == ' ' || IsDeviceName(name)) {
        return false;
    }
    for (const char c : name) {
        // Testing single bytes is enough here: every refused character is ASCII, and every byte of
        // a multi-byte UTF-8 sequence is 0x80 or above, so none of them is refused.
        if (IsForbiddenOnWindows(static_cast<std::uint8_t>(c))) {
            return false;
        }
    }
    return true;
}

// The upper case Windows compares names in, for the letters that have one in
// Latin, Greek, Cyrillic and full-width forms.
char32_t UpperCase(char32_t c) {
    if ((c >= U'a' && c <= U'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7) ||
        (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) || (c >= 0x430 && c <= 0x44F) ||
        (c >= 0xFF41 && c <= 0xFF5A)) {
        return c - 0x20;
    }
    if (c == 0xFF) {
        return 0x178;
    }
    if (c == 0x3C2) {
        return 0x3A3;
    }
    if (c >= 0x450 && c <= 0x45F) {
        return c - 0x50;
    }
    // In these ranges capital and small letters alternate. Where capitals sit at even code points,
    // an odd one drops by one, so U+0101 gives U+0100; the oddUpper ranges work the other way
    // round.
    const bool evenUpper = (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177) ||
                           (c >= 0x460 && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F);
    const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if ((evenUpper && c % 2 == 1) || (oddUpper && c % 2 == 0)) {
        return c - 1;
    }
    return c;
}

// The key two names share when the policy treats them as the same name.
std::string CollisionKey(std::string_view name, NamePolicy policy) {
    if (policy == NamePolicy::Posix) {
        return std::string(name);
    }
    std::string key;
    for (std::size_t at = 0; at < name.size();) {
        const Utf8Char decoded = DecodeUtf8At(name, at);
        // A sequence that cannot be decoded folds as '_', so the key is always valid UTF-8.
        AppendUtf8(key, UpperCase(decoded.codePoint.value_or(U'_')));
        at += decoded.length;
    }
    return key;
}

// `name` with everything the policy refuses replaced by '_'.
std::string Sanitized(std::string_view name, NamePolicy policy) {
    if (policy == NamePolicy::Posix) {
        std::string safe(name);
        for (char& c : safe) {
            if (c == '/' || c == '\0') {
                c = '_';
            }
        }
        // "." becomes "._" and an empty name becomes "_".
        return safe.empty() || safe == "." || safe == ".." ? safe + "_" : safe;
    }
    std::string safe;
    for (std::size_t at = 0; at < name.size();) {
        const Utf8Char decoded = DecodeUtf8At(name, at);
        const char32_t c = decoded.codePoint.value_or(U'_');
        AppendUtf8(safe, IsForbiddenOnWindows(c) ? U'_' : c);
        at += decoded.length;
    }
    // Trailing dots and spaces are replaced rather than removed, so the length stays the same: "a.
    // ." becomes "a___".
    for (std::size_t end = safe.size(); end > 0 && (safe[end - 1] == '.' || safe[end - 1] == ' ');
         --end) {
        safe[end - 1] = '_';
    }
    // The device check runs on the replaced result, so "nul.txt" becomes "_nul.txt".
    if (safe.empty() || IsDeviceName(safe)) {
        safe.insert(0, "_");
    }
    return safe;
}

// "name~N.ext": a numbered variant that keeps the extension.
std::string Numbered(const std::string& name, unsigned number) {
    const std::size_t dot = name.rfind('.');
    // A dot at position 0 marks a hidden name with no extension: "a.tar.gz" gives "a.tar~2.gz",
    // ".profile" gives ".profile~2" and "name" gives "name~2".
    const std::size_t cut = dot == std::string::npos || dot == 0 ? name.size() : dot;
    return name.substr(0, cut) + "~" + std::to_string(number) + name.substr(cut);
}

} // namespace

NamePolicy HostNamePolicy() {
#ifdef _WIN32
    return NamePolicy::Windows;
#else
    return NamePolicy::Posix;
#endif
}

bool IsStorableName(std::string_view name, NamePolicy policy) {
    return policy == NamePolicy::Posix ? IsStorableOnPosix(name) : IsStorableOnWindows(name);
}

bool IsUsableDerivedName(std::string_view name, NamePolicy policy,
                         std::span<const std::string_view> reserved) {
    // Being storable guarantees the name is not empty, so front() is defined.
    if (!IsStorableName(name, policy) || name.front() == '.') {
        return false;
    }
    // Reserved names are compared in ASCII lower case on both sides, whatever the policy.
    const std::string folded = AsciiLowerCase(name);
    return std::none_of(reserved.begin(), reserved.end(),
                        [&folded](std::string_view own) { return folded == AsciiLowerCase(own); });
}

bool StoredNameSet::TakeKey(std::string key) {
    return taken_.insert(std::move(key)).second;
}

bool StoredNameSet::TakeAsItIs(std::string_view name) {
    // Because of the short circuit, a refused name takes no key, which leaves that key free for
    // safe names.
    return IsStorableName(name, policy_) && TakeKey(CollisionKey(name, policy_));
}

std::string StoredNameSet::TakeSafe(std::string_view name) {
    const std::string safe = Sanitized(name, policy_);
    std::string key = CollisionKey(safe, policy_);
    if (TakeKey(key)) {
        return safe;
    }
    // Numbers below the one kept for this safe name are taken already, so
    // the search goes on from there instead of starting again at 2.
    unsigned& number = nextNumber_.try_emplace(std::move(key), 2).first->second;
    for (;; ++number) {
        std::string candidate = Numbered(safe, number);
        if (TakeKey(CollisionKey(candidate, policy_))) {
            // The counter is left one past the number just taken, so three names that all sanitize
            // to "a_b" get "a_b", "a_b~2" and "a_b~3". A candidate that an as-is name already
            // holds is skipped by the loop.
            ++number;
            return candidate;
        }
    }
}

std::string StoredNameSet::Take(std::string_view name) {
    return TakeAsItIs(name) ? std::string(name) : TakeSafe(name);
}

std::vector<std::string> StoredNamesFor(const std::vector<std::string>& names, NamePolicy policy) {
    std::vector<std::string> stored(names.size());
    std::vector<bool> kept(names.size());
    StoredNameSet set(policy);
    // Names that can stay as they are keep them first, so a safe name never
    // takes the name of a later entry.
    for (std::size_t i = 0; i < names.size(); ++i) {
        // For example, under Windows with "A", "a" and "a~2", pass one keeps "A" and "a~2". Pass
        // two then gives "a" the name "a~3", because the keys of "a" and "a~2" are already taken.
        kept[i] = set.TakeAsItIs(names[i]);
        if (kept[i]) {
            stored[i] = names[i];
        }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!kept[i]) {
            stored[i] = set.TakeSafe(names[i]);
        }
    }
    return stored;
}

} // namespace tandrel::kit
