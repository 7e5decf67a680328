/*
 * Parses file_contexts text into rules and finds the label a path gets. ParseFileContexts turns
 * each non-comment line into a regex, an optional file type and a context. FileContextMatcher
 * reorders those rules, compiles each one anchored with PCRE2 and records its literal stem. Lookup
 * then tries the rules from the back, skipping those whose type or stem cannot fit.
 * EscapeFileContextsPath goes the other way, making a path into a regex that matches only that
 * path.
 */
#include "selinux/file_contexts.h"

#include "core/failure.h"

#include <pcre2.h>

#include <algorithm>
#include <cstdio>

namespace tandrel::kit {
namespace {

constexpr std::pair<std::string_view, std::uint32_t> kTypeNames[] = {
    {"--", kFileTypeRegular}, {"-d", kFileTypeDirectory}, {"-c", kFileTypeCharacter},
    {"-b", kFileTypeBlock},   {"-p", kFileTypeFifo},      {"-l", kFileTypeLink},
    {"-s", kFileTypeSocket},
};

std::string LineName(std::size_t line) {
    return "file_contexts 第 " + std::to_string(line) + " 行：";
}

// Spaces and tabs separate fields, and runs of them make no empty field: "/a" followed by a space,
// a tab and "b" gives "/a" and "b".
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
            ++at;
        }
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') {
            ++at;
        }
        if (at > start) {
            fields.push_back(line.substr(start, at - start));
        }
    }
    return fields;
}

std::optional<std::uint32_t> FileTypeOf(std::string_view field) {
    for (const auto& [name, type] : kTypeNames) {
        if (field == name) {
            return type;
        }
    }
    return std::nullopt;
}

// Whether the regex has characters that make it more than a plain path; an
// escaped character does not count.
bool HasRegexCharacters(std::string_view regex) {
    for (std::size_t i = 0; i < regex.size(); ++i) {
        switch (regex[i]) {
        case '.':
        case '^':
        case '$':
        case '?':
        case '*':
        case '+':
        case '|':
        case '[':
        case '(':
        case '{':
            return true;
        case '\\':
            ++i;
            break;
        default:
            break;
        }
    }
    return false;
}

// The SELinux library runs a rule's regex only on paths whose first component
// equals the rule's (its stem, when that part holds no regex characters):
// "/system/bin/sh" has the stem "/system".
std::size_t StemLength(std::string_view regex) {
    // Example: "/(vendor|system)/bin" has a '(' in its stem and gets 0, as does "/data" with no
    // second slash. A result of 0 means Lookup runs the regex without a stem check.
    const std::size_t slash = regex.find('/', 1);
    if (regex.empty() || slash == std::string_view::npos) {
        return 0;
    }
    const std::string_view stem = regex.substr(0, slash);
    return stem.find_first_of(".^$?*+|[({") == std::string_view::npos ? slash : 0;
}

std::size_t PathStemLength(std::string_view path) {
    // A path with no second slash, such as "/system", has an empty stem, so rules that have a stem
    // never reach their regex for it.
    const std::size_t slash = path.empty() ? std::string_view::npos : path.find('/', 1);
    return slash == std::string_view::npos ? 0 : slash;
}

// "\xHH", a byte as a regex matches it.
std::string HexEscape(unsigned char byte) {
    char code[8];
    std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned>(byte));
    return code;
}

} // namespace

std::string_view FileContextsTypeName(std::uint32_t fileType) {
    for (const auto& [name, type] : kTypeNames) {
        if (type == fileType) {
            return name;
        }
    }
    return {};
}

std::vector<FileContextRule> ParseFileContexts(std::string_view text) {
    std::vector<FileContextRule> rules;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    // The <= also reads a last line with no newline. Empty text or a final newline gives one more
    // empty line, which has no fields and is skipped.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::vector<std::string_view> fields = Fields(line);
        // Fields are never empty, so front() is defined. Only a '#' at the start of the first
        // field makes a comment.
        if (fields.empty() || fields[0].front() == '#') {
            continue;
        }
        FileContextRule rule;
        rule.line = lineNumber;
        rule.regex = fields[0];
        if (fields.size() == 2) {
            rule.context = fields[1];
        } else if (fields.size() == 3) {
            const std::optional<std::uint32_t> type = FileTypeOf(fields[1]);
            if (!type) {
                throw Failure(LineName(lineNumber) + "未知的文件类型 " + std::string(fields[1]));
            }
            rule.fileType = *type;
            rule.context = fields[2];
        } else {
            throw Failure(LineName(lineNumber) + "应为“路径正则 [类型] 标签”，实际有 " +
                          std::to_string(fields.size()) + " 项");
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

struct FileContextMatcher::Compiled {
    FileContextRule rule;
    std::size_t stemLength;
    std::shared_ptr<pcre2_code> code;
    std::shared_ptr<pcre2_match_data> match;
};

FileContextMatcher::FileContextMatcher(std::vector<FileContextRule> rules) {
    // Rules with regex characters first, plain paths after them, each in file order.
    std::stable_partition(rules.begin(), rules.end(), [](const FileContextRule& rule) {
        return HasRegexCharacters(rule.regex);
    });
    for (FileContextRule& rule : rules) {
        const std::size_t stemLength = StemLength(rule.regex);
        // Anchoring makes the regex match the whole path, so "/system" does not match
        // "/system/bin". PCRE2_DOTALL lets '.' match a newline inside a name.
        const std::string anchored = "^" + rule.regex + "$";
        int error = 0;
        PCRE2_SIZE errorOffset = 0;
        pcre2_code* code =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(anchored.data()), anchored.size(),
                          PCRE2_DOTALL, &error, &errorOffset, nullptr);
        if (code == nullptr) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(error, message, sizeof message);
            throw Failure(LineName(rule.line) + "正则表达式有误（" +
                          reinterpret_cast<const char*>(message) + "）：" + rule.regex);
        }
        std::shared_ptr<pcre2_code> owned(code, pcre2_code_free);
        std::shared_ptr<pcre2_match_data> match(pcre2_match_data_create_from_pattern(code, nullptr),
                                                pcre2_match_data_free);
        if (!match) {
            throw Failure("内存不足，无法编译 file_contexts");
        }
        rules_.push_back({std::move(rule), stemLength, std::move(owned), std::move(match)});
    }
}

FileContextMatcher::FileContextMatcher(FileContextMatcher&&) noexcept = default;
FileContextMatcher& FileContextMatcher::operator=(FileContextMatcher&&) noexcept = default;
FileContextMatcher::~FileContextMatcher() = default;

std::optional<std::string> FileContextMatcher::Lookup(std::string_view path,
                                                      std::uint32_t mode) const {
    // A mode with no type bits, or a rule with none, lets the type check pass.
    const std::uint32_t type = mode & kFileTypeMask;
    const std::string_view pathStem = path.substr(0, PathStemLength(path));
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        if (type != 0 && it->rule.fileType != 0 && it->rule.fileType != type) {
            continue;
        }
        // Example: a rule with the stem "/vendor" is skipped for "/system/lib" without running its
        // regex.
        if (it->stemLength != 0 &&
            pathStem != std::string_view(it->rule.regex).substr(0, it->stemLength)) {
            continue;
        }
        const int result = pcre2_match(it->code.get(), reinterpret_cast<PCRE2_SPTR>(path.data()),
                                       path.size(), 0, 0, it->match.get(), nullptr);
        // A negative result, whether no match or a matching error, moves on to the next rule.
        if (result >= 0) {
            if (it->rule.context == "<<none>>") {
                return std::nullopt;
            }
            return it->rule.context;
        }
    }
    return std::nullopt;
}

std::string EscapeFileContextsPath(std::string_view path) {
    static constexpr std::string_view kRegexCharacters = ".^$?*+|[](){}\\";
    // The stem runs up to the second slash, or covers the whole path when it has none, matching
    // the stems StemLength and PathStemLength measure.
    const std::size_t stemEnd = std::min(path.find('/', 1), path.size());
    std::string escaped;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        const auto byte = static_cast<unsigned char>(c);
        const bool unprintable = byte <= 0x20 || byte >= 0x7F;
        const bool regex = kRegexCharacters.find(c) != std::string_view::npos;
        // In the stem, a special byte becomes a one-character class, such as "[\x2E]" for '.'. The
        // '[' makes StemLength give 0 for the escaped regex, so Lookup never compares the escaped
        // stem with a raw path's stem.
        if (i < stemEnd && (unprintable || regex)) {
            escaped += "[" + HexEscape(byte) + "]";
        } else if (unprintable) {
            escaped += HexEscape(byte);
        } else if (regex) {
            escaped += '\\';
            escaped += c;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

} // namespace tandrel::kit
