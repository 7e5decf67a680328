// Whether the tool kit has a job of this name (a button program's file name
// without ".exe"), for code that lays out a tool root.
#pragma once

#include <string_view>

namespace tandrel::kit {

bool HasJob(std::string_view name);

} // namespace tandrel::kit
