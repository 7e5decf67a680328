// What each platform's side of the file seam gives the portable side
// (file.cpp); not for use elsewhere.
#pragma once

#include <optional>
#include <string>

namespace tandrel::kit {

// Creates one folder whose parent exists; a real folder already there (made
// meanwhile) is accepted, anything else fails.
void MakeFolder(const std::string& path);
// Where `path` really is, as text to compare locations by (not to show): its
// parents resolved, and its last component too when `followLast`; nothing
// when it cannot be found.
std::optional<std::string> LocationKey(const std::string& path, bool followLast);

} // namespace tandrel::kit
