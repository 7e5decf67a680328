#include "io/process.h"

#include "core/failure.h"
#include "io/windows_text.h"

#include <windows.h>

#include <string>

namespace tandrel::kit {
namespace {

std::wstring EnvironmentValue(const wchar_t* name) {
    const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) {
        return {};
    }
    std::wstring value(needed, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), needed));
    return value;
}

} // namespace

int RunCommandPrompt(const std::string& folder, const std::string& firstOnPath) {
    std::wstring interpreter = EnvironmentValue(L"ComSpec");
    if (interpreter.empty()) {
        interpreter = L"cmd.exe";
    }
    // The interpreter inherits our environment, with the tools first on PATH.
    const std::wstring path = EnvironmentValue(L"PATH");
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
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

} // namespace tandrel::kit
