// SELinux file_contexts: "regex [type] context" lines, and the label a path
// gets, matched as the SELinux library does: "^regex$" against the whole
// path, tried only where the path starts with the rule's plain first
// component (when it has one); the file type when the rule names one; and
// the last matching rule wins after rules without regex characters have
// been moved to the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::kit {

// File types as file_contexts names them, by their S_IFMT values.
inline constexpr std::uint32_t kFileTypeRegular = 0100000;
inline constexpr std::uint32_t kFileTypeDirectory = 0040000;
inline constexpr std::uint32_t kFileTypeCharacter = 0020000;
inline constexpr std::uint32_t kFileTypeBlock = 0060000;
inline constexpr std::uint32_t kFileTypeFifo = 0010000;
inline constexpr std::uint32_t kFileTypeLink = 0120000;
inline constexpr std::uint32_t kFileTypeSocket = 0140000;
inline constexpr std::uint32_t kFileTypeMask = 0170000;

struct FileContextRule {
    std::string regex;
    std::uint32_t fileType = 0; // an S_IFMT value; 0 for any type
    std::string context;        // "<<none>>" means: no label
    std::size_t line = 0;
};

// The file_contexts name of a file type ("--", "-d", ...); empty for 0 (any
// type) and for values that are no file type.
std::string_view FileContextsTypeName(std::uint32_t fileType);

// Throws a Failure naming the line of a malformed rule. Blank lines and
// comments (#) are skipped.
std::vector<FileContextRule> ParseFileContexts(std::string_view text);

class FileContextMatcher {
  public:
    // Compiles every rule; throws a Failure naming the line of a bad regex.
    explicit FileContextMatcher(std::vector<FileContextRule> rules);
    FileContextMatcher(FileContextMatcher&&) noexcept;
    FileContextMatcher& operator=(FileContextMatcher&&) noexcept;
    ~FileContextMatcher();

    // The label of `path` for a file of type `mode & S_IFMT` (0: any type);
    // nothing when no rule matches or the rule says "<<none>>".
    std::optional<std::string> Lookup(std::string_view path, std::uint32_t mode) const;

  private:
    struct Compiled;
    std::vector<Compiled> rules_;
};

// `path` as a file_contexts regex matching exactly that path: regex
// characters escaped with a backslash; spaces, control bytes and every byte
// above 0x7E as "\xHH" (the SELinux library refuses non-ASCII rules). In the
// first component such a byte becomes a class of one byte, "[\x20]": the
// SELinux library compares that component (the rule's stem) literally with
// a path's unless it holds a regex character, and an escape never compares
// equal, whereas '[' makes it run the regex on the whole path.
std::string EscapeFileContextsPath(std::string_view path);

} // namespace tandrel::kit
