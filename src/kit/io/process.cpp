#include "io/process.h"

namespace tandrel::kit {

std::string QuotedArgument(std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(argument);
    }
    // Backslashes are literal except before a quote, where each one doubles.
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

std::string CommandLineText(std::string_view program, const std::vector<std::string>& arguments) {
    std::string line = QuotedArgument(program);
    for (const std::string& argument : arguments) {
        line += ' ';
        line += QuotedArgument(argument);
    }
    return line;
}

std::vector<std::string> SplitSearchPath(std::string_view list) {
    std::vector<std::string> folders;
    while (!list.empty()) {
        const std::size_t end = list.find(kSearchPathSeparator);
        const std::string_view folder = list.substr(0, end);
        if (!folder.empty()) {
            folders.emplace_back(folder);
        }
        if (end == std::string_view::npos) {
            break;
        }
        list.remove_prefix(end + 1);
    }
    return folders;
}

} // namespace tandrel::kit
