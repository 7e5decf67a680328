// The tandrel-kit command line: every format operation and every button job.
#pragma once

#include "console/console.h"

#include <string>
#include <vector>

namespace tandrel::kit {

enum ExitCode : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

// Runs one command (`args` without the program name); returns the exit code.
// TANDREL_YES and TANDREL_NO_PAUSE in the environment act as --yes and --no-pause.
int RunCommandLine(const std::vector<std::string>& args, SystemConsole& console);

} // namespace tandrel::kit
