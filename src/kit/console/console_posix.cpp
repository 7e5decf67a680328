// The console seam on POSIX systems: UTF-8 throughout.
#include "console/console.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace tandrel::kit {
namespace {

extern "C" void OnInterrupt(int) {
    RequestStop();
}

int DescriptorOf(StandardStream stream) {
    return stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
}

} // namespace

void WriteText(StandardStream stream, std::string_view text) {
    const int fd = DescriptorOf(stream);
    while (!text.empty()) {
        const ssize_t put = ::write(fd, text.data(), text.size());
        if (put <= 0) {
            return; // a closed stream loses the message, nothing more
        }
        text.remove_prefix(static_cast<std::size_t>(put));
    }
}

bool IsInteractive(StandardStream stream) {
    return ::isatty(DescriptorOf(stream)) != 0;
}

std::optional<std::string> ReadInputLine() {
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got <= 0) {
            return line.empty() ? std::nullopt : std::optional(line);
        }
        if (c == '\n') {
            break;
        }
        line += c;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

bool StartedWithOwnConsoleWindow() {
    return false;
}

// A terminal's font is its user's to choose.
void PrepareOwnConsoleWindow() {}

void WaitForAnyKey() {
    ReadInputLine();
}

void WatchForInterrupt() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // SIGHUP: the terminal window the program runs in was closed.
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(number, &action, nullptr);
    }
}

} // namespace tandrel::kit
