// ZIP archives (such as a JDK's zip download): the central directory read and
// every entry unpacked into a folder, nothing written outside it.
#pragma once

#include "console/console.h"

#include <string>

namespace tandrel::kit {

// Unpacks every entry of the archive at `zipPath` into `folder`, which must
// not exist yet; the folder appears only when everything was unpacked and
// checked. Throws a Failure naming the archive on a damaged or unsupported
// archive.
void ExtractZip(const std::string& zipPath, const std::string& folder, Console& console);

} // namespace tandrel::kit
