// Starting other programs on this program's console: the system's command
// interpreter for the user, and programs such as Java that a job runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::kit {

#ifdef _WIN32
inline constexpr char kSearchPathSeparator = ';';
#else
inline constexpr char kSearchPathSeparator = ':';
#endif

// Runs the command interpreter (cmd.exe on Windows, $SHELL or /bin/sh
// elsewhere) interactively in `folder`, with `firstOnPath` (one folder, or
// several joined by kSearchPathSeparator) first on its PATH, and waits for
// the user to leave it; returns its exit code. Throws a Failure when it
// cannot be started.
int RunCommandPrompt(const std::string& folder, const std::string& firstOnPath);

// One argument as a Windows command line carries it: as it is when it holds
// no blank or quote, otherwise quoted so that the C runtime's parsing (and
// CommandLineToArgvW) gives it back unchanged.
std::string QuotedArgument(std::string_view argument);
// `program` and `arguments` as one command line, each quoted when needed.
std::string CommandLineText(std::string_view program, const std::vector<std::string>& arguments);

// Runs `program` (a path, or a name looked up on PATH) with `arguments` in
// `folder`, on this console, and waits for it; returns its exit code. On
// Windows the command line is exactly CommandLineText(program, arguments).
// Throws a Failure when the program cannot be started.
int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& folder);

// Writes a command named `stem` into `folder` (stem.bat on Windows, an
// executable shell script elsewhere) that runs `java -jar` on the jar
// `jarName` beside it with the command's own arguments, java being found on
// PATH, unless it is there already. Returns its path.
std::string WriteJarLauncher(const std::string& folder, std::string_view stem,
                             std::string_view jarName);

// A program's file name: "java" is "java.exe" on Windows.
std::string ProgramFileName(std::string_view stem);
// Whether `path` is a file this system can run (links followed).
bool IsRunnableFile(const std::string& path);
// A variable of this process's environment, in UTF-8; nothing when unset.
std::optional<std::string> EnvironmentValue(const std::string& name);
// The folders of a PATH-like list, empty ones left out.
std::vector<std::string> SplitSearchPath(std::string_view list);

} // namespace tandrel::kit
