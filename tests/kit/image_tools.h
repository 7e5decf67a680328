// Debian's image tools from the tests: commands run through the shell, their
// output captured, dumpe2fs's fields read.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

namespace tandrel::kit::test {

// Runs a shell command quietly; throws when it fails.
inline void RunQuietly(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("command failed: " + command);
    }
}

// Standard output of a shell command (standard error dropped).
inline std::string Capture(const std::string& command) {
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run: " + command);
    }
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        text.append(buffer, got);
    }
    pclose(pipe);
    return text;
}

inline std::string Trim(std::string text) {
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// `dumpe2fs -h`'s "Name: value" lines.
inline std::map<std::string, std::string> Dumpe2fs(const std::string& image) {
    std::map<std::string, std::string> fields;
    const std::string text = Capture("dumpe2fs -h '" + image + "'");
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(start, end - start);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            fields.emplace(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
        }
        start = end + 1;
    }
    return fields;
}

} // namespace tandrel::kit::test
