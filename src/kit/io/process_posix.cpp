#include "io/process.h"

#include "core/failure.h"
#include "io/file.h"
#include "io/path.h"
#include "io/staged_output.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tandrel::kit {
namespace {

// Waits for `child` with Ctrl+C left to it; returns its wait status.
int WaitForChild(pid_t child) {
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &saved);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ::sigaction(SIGINT, &saved, nullptr);
    return status;
}

} // namespace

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
    const int status = WaitForChild(child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        throw Failure("无法在 " + folder + " 中启动命令行 " + shell);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& folder) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    // The child reports a failed start through this pipe; it closes on exec.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        throw Failure("无法启动 " + program + "（" + std::string(std::strerror(errno)) + "）");
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        if (::chdir(folder.c_str()) == 0) {
            ::execvp(argv[0], argv.data());
        }
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    const int forkError = errno;
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        throw Failure("无法启动 " + program + "（" + std::string(std::strerror(forkError)) + "）");
    }
    int startError = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &startError, sizeof startError);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    const int status = WaitForChild(child);
    if (got == static_cast<ssize_t>(sizeof startError)) {
        throw Failure("无法在 " + folder + " 中启动 " + program + "（" +
                      std::string(std::strerror(startError)) + "）");
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

std::string WriteJarLauncher(const std::string& folder, std::string_view stem,
                             std::string_view jarName) {
    const std::string script =
        "#!/bin/sh\nexec java -jar \"$(dirname \"$0\")/" + std::string(jarName) + "\" \"$@\"\n";
    const std::string path = JoinPath(folder, stem);
    if (PathKind(path)) {
        return path;
    }
    StagedOutput output(path);
    output.Output().Write({reinterpret_cast<const std::uint8_t*>(script.data()), script.size()});
    if (::chmod(output.Output().Path().c_str(), 0755) != 0) {
        throw Failure("无法把 " + output.FinalPath() + " 设为可执行（" +
                      std::string(std::strerror(errno)) + "）");
    }
    output.Commit();
    return output.FinalPath();
}

std::string ProgramFileName(std::string_view stem) {
    return std::string(stem);
}

bool IsRunnableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> EnvironmentValue(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

} // namespace tandrel::kit
