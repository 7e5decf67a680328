// Lays out a tool root for running and testing the program: the working
// folders and the help texts, and optionally a stand-in for every program.
#pragma once

#include <string>
#include <string_view>

namespace tandrel {

// Creates the folders and the four help texts (GBK, CR LF) under `root`.
bool LayOutToolRoot(const std::wstring& root);

// Copies `stubProgram` to every program path of the tool kit and to
// explorer.exe and cmd.exe in `root`.
bool PlaceStubPrograms(const std::wstring& root, const std::wstring& stubProgram);

// Puts the real tool kit in `root`: `kitProgram` as bin\tools\tandrel-kit.exe and
// `buttonProgram` at the path of every program whose job the tool kit has.
bool PlaceToolKit(const std::wstring& root, const std::wstring& kitProgram,
                  const std::wstring& buttonProgram);

// The contents of a help text (GBK, CR LF), by its path in the tool kit;
// empty when the release has no such text.
std::string HelpText(std::string_view path);

} // namespace tandrel
