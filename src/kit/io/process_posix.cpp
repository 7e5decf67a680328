#include "io/process.h"

#include "core/failure.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace tandrel::kit {

int RunCommandPrompt(const std::string& folder, const std::string& firstOnPath) {
    const char* configured = std::getenv("SHELL");
    const std::string shell = configured != nullptr && *configured != '\0' ? configured : "/bin/sh";
    const char* path = std::getenv("PATH");
    const std::string searchPath = firstOnPath + (path != nullptr ? ":" + std::string(path) : "");
    const pid_t child = ::fork();
    if (child < 0) {
        throw Failure("无法启动命令行（" + std::string(std::strerror(errno)) + "）");
    }
    if (child == 0) {
        if (::chdir(folder.c_str()) != 0 || ::setenv("PATH", searchPath.c_str(), 1) != 0) {
            ::_exit(127);
        }
        ::execl(shell.c_str(), shell.c_str(), "-i", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Ctrl+C belongs to the interpreter while it runs.
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &saved);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ::sigaction(SIGINT, &saved, nullptr);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        throw Failure("无法在 " + folder + " 中启动命令行 " + shell);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace tandrel::kit
