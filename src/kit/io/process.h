// Starting the system's command interpreter for the user, on this program's
// console.
#pragma once

#include <string>

namespace tandrel::kit {

// Runs the command interpreter (cmd.exe on Windows, $SHELL or /bin/sh
// elsewhere) interactively in `folder`, with `firstOnPath` first on its
// PATH, and waits for the user to leave it; returns its exit code. Throws a
// Failure when it cannot be started.
int RunCommandPrompt(const std::string& folder, const std::string& firstOnPath);

} // namespace tandrel::kit
