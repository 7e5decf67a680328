// Names a folder on this system can hold. An ext4 name may be any bytes but
// '/' and NUL; a Windows folder refuses : * ? " < > | \ and control
// characters, trailing dots and spaces, device names (CON, NUL, COM1, ...),
// bytes that are not UTF-8, and two names that differ only in letter case.
// Such a name is stored under a safe name and its real name goes to the
// names record.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tandrel::kit {

enum class NamePolicy { Posix, Windows };

// The policy of the system this program runs on.
NamePolicy HostNamePolicy();

// True when `name` can be stored as it is (leaving case collisions aside).
bool IsStorableName(std::string_view name, NamePolicy policy);

// True when `name`, taken from a file's name or an image's contents, may
// name a file or folder the kit writes: storable as it is, not hidden (the
// kit's temporary names begin with '.'), and none of `reserved`, the names
// the kit writes there itself (letter case aside, as Windows compares them).
bool IsUsableDerivedName(std::string_view name, NamePolicy policy,
                         std::span<const std::string_view> reserved = {});

// The stored names of one directory's entries, handed out one at a time,
// each unique in the directory (letter case ignored under the Windows
// policy). Each name costs time in proportion to its length, however many
// came before it.
class StoredNameSet {
  public:
    explicit StoredNameSet(NamePolicy policy) : policy_(policy) {}

    // Takes `name` itself when it is storable and free.
    bool TakeAsItIs(std::string_view name);
    // Takes a safe name for `name`: everything the policy refuses replaced,
    // numbered ("name~2.ext") until it is free.
    std::string TakeSafe(std::string_view name);
    // The name itself where possible, otherwise a safe name.
    std::string Take(std::string_view name);

  private:
    bool TakeKey(std::string key);

    NamePolicy policy_;
    std::unordered_set<std::string> taken_; // collision keys
    // The collision key of a safe name -> the next number to try for it.
    std::unordered_map<std::string, unsigned> nextNumber_;
};

// The names to store one directory's entries under, in the order given: the
// name itself where possible, otherwise a safe name unique in the directory
// (letter case ignored under the Windows policy). Of names that differ only
// in case, the first keeps its name.
std::vector<std::string> StoredNamesFor(const std::vector<std::string>& names, NamePolicy policy);

} // namespace tandrel::kit
