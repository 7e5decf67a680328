#include "io/process.h"

#include "core/failure.h"
#include "io/file.h"
#include "io/path.h"
#include "io/staged_output.h"
#include "io/windows_text.h"

#include <windows.h>

#include <string>

namespace tandrel::kit {
namespace {

std::wstring WideEnvironmentValue(const wchar_t* name) {
    const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) {
        return {};
    }
    std::wstring value(needed, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), needed));
    return value;
}

// Waits for a started process and closes its handles; returns its exit code.
int WaitForExit(PROCESS_INFORMATION& process) {
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

} // namespace

int RunCommandPrompt(const std::string& folder, const std::string& firstOnPath) {
    std::wstring interpreter = WideEnvironmentValue(L"ComSpec");
    if (interpreter.empty()) {
        interpreter = L"cmd.exe";
    }
    // The interpreter inherits our environment, with the tools first on PATH.
    const std::wstring path = WideEnvironmentValue(L"PATH");
    SetEnvironmentVariableW(L"PATH", (Utf8ToWide(firstOnPath) + L";" + path).c_str());
    std::wstring commandLine = L"\"" + interpreter + L"\" /K";
    const std::wstring workingFolder = Utf8ToWide(folder);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessW(interpreter.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       workingFolder.c_str(), &startup, &process);
    const DWORD error = GetLastError();
    SetEnvironmentVariableW(L"PATH", path.c_str());
    if (!started) {
        throw Failure("无法在 " + folder + " 中启动命令行（" + SystemMessage(error) + "）");
    }
    return WaitForExit(process);
}

int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& folder) {
    std::wstring commandLine = Utf8ToWide(CommandLineText(program, arguments));
    const std::wstring workingFolder = Utf8ToWide(folder);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        workingFolder.c_str(), &startup, &process)) {
        throw Failure("无法在 " + folder + " 中启动 " + program + "（" +
                      SystemMessage(GetLastError()) + "）");
    }
    return WaitForExit(process);
}

std::string WriteJarLauncher(const std::string& folder, std::string_view stem,
                             std::string_view jarName) {
    const std::string script = "@java -jar \"%~dp0" + std::string(jarName) + "\" %*\r\n";
    const std::string path = JoinPath(folder, std::string(stem) + ".bat");
    if (PathKind(path)) {
        return path;
    }
    StagedOutput output(path);
    output.Output().Write({reinterpret_cast<const std::uint8_t*>(script.data()), script.size()});
    output.Commit();
    return output.FinalPath();
}

std::string ProgramFileName(std::string_view stem) {
    return std::string(stem) + ".exe";
}

bool IsRunnableFile(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(LongPath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<std::string> EnvironmentValue(const std::string& name) {
    const std::wstring wideName = Utf8ToWide(name);
    if (GetEnvironmentVariableW(wideName.c_str(), nullptr, 0) == 0) {
        return std::nullopt;
    }
    return WideToUtf8(WideEnvironmentValue(wideName.c_str()));
}

} // namespace tandrel::kit
