// Compiled SELinux file contexts (file_contexts.bin) as the SELinux library
// writes them: versions 1 to 5 little-endian (a list of rules with PCRE or
// PCRE2 regex blobs), version 6 big-endian (rules in a tree of path stems).
// Only the rules' texts are read; the compiled regex blobs are skipped.
#pragma once

#include "io/file.h"
#include "selinux/file_contexts.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tandrel::kit {

// Whether `file` starts with the compiled file_contexts magic (either byte order).
bool IsCompiledFileContexts(File& file);

// Calls `rule` for every rule, in the file's order (version 6: rules with
// regex characters by their source line, then plain paths). `line` of each
// rule is its number in that order. Throws a Failure naming what is damaged
// or unsupported.
void ReadCompiledFileContexts(File& file, const std::function<void(FileContextRule)>& rule);

// "regex [type] context", the type as "--", "-d", ... or left out.
std::string FileContextsLine(const FileContextRule& rule);

// The rules of a file_contexts, text or compiled.
std::vector<FileContextRule> ReadFileContextsFile(const std::string& path);

// IN (compiled, or text that parses) as text at OUT, written staged; returns
// the size written.
std::uint64_t ConvertFileContextsFile(const std::string& input, const std::string& output);

// Writes `rules` as text at `output`, staged; returns the size written.
std::uint64_t WriteFileContextsFile(const std::vector<FileContextRule>& rules,
                                    const std::string& output);

} // namespace tandrel::kit
