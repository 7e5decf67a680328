// An EROFS image's parameters, as `erofs info` prints them: one "key: value"
// line each, with key names that stay the same from release to release.
#pragma once

#include "erofs/erofs_image.h"

#include <string>
#include <utility>
#include <vector>

namespace tandrel::kit {

std::vector<std::pair<std::string, std::string>> ErofsParameterLines(const ErofsImage& image);

} // namespace tandrel::kit
