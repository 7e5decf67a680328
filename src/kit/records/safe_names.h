// Names a folder on this system can hold. An ext4 name may be any bytes but
// '/' and NUL; a Windows folder refuses : * ? " < > | \ and control
// characters, trailing dots and spaces, device names (CON, NUL, COM1, ...),
// bytes that are not UTF-8, and two names that differ only in letter case.
// Such a name is stored under a safe name and its real name goes to the
// names record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tandrel::kit {

enum class NamePolicy { Posix, Windows };

// The policy of the system this program runs on.
NamePolicy HostNamePolicy();

// True when `name` can be stored as it is (leaving case collisions aside).
bool IsStorableName(std::string_view name, NamePolicy policy);

// The names to store one directory's entries under, in the order given: the
// name itself where possible, otherwise a safe name unique in the directory
// (letter case ignored under the Windows policy). Of names that differ only
// in case, the first keeps its name.
std::vector<std::string> StoredNamesFor(const std::vector<std::string>& names, NamePolicy policy);

} // namespace tandrel::kit
