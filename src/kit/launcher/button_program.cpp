// A button program. Copies of it stand at the panel's program paths; each
// finds bin\tools\tandrel-kit.exe in the nearest folder above it and runs the
// job named by its own file name there, in the same console, so the tool kit
// itself is one executable. It passes on any arguments it was given.
#include "console/console_font_windows.h"

#include <windows.h>

#include <string>

namespace {

std::wstring OwnPath() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length < path.size() ? length : 0);
    return path;
}

// "C:\a\b" -> "C:\a"; "C:\a" -> "C:\"; a root stays as it is.
std::wstring Parent(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) {
        return path;
    }
    std::wstring parent = path.substr(0, slash);
    if (parent.empty() || parent.back() == L':') {
        parent += L'\\';
    }
    return parent;
}

// The file name without ".exe".
std::wstring JobName(const std::wstring& path) {
    std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
    if (name.size() > 4 &&
        CompareStringOrdinal(name.c_str() + name.size() - 4, 4, L".exe", 4, TRUE) == CSTR_EQUAL) {
        name.resize(name.size() - 4);
    }
    return name;
}

std::wstring Join(const std::wstring& folder, const wchar_t* name) {
    return folder.back() == L'\\' ? folder + name : folder + L"\\" + name;
}

bool IsFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// One argument quoted so that CommandLineToArgvW gives it back unchanged.
std::wstring Quote(const std::wstring& argument) {
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

// What follows the program's own name on its command line.
std::wstring OwnArguments() {
    const wchar_t* line = GetCommandLineW();
    bool quoted = false;
    for (; *line != L'\0'; ++line) {
        if (*line == L'"') {
            quoted = !quoted;
        } else if ((*line == L' ' || *line == L'\t') && !quoted) {
            break;
        }
    }
    return line;
}

void Say(const std::wstring& text) {
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    DWORD written = 0;
    if (GetConsoleMode(error, &mode)) {
        WriteConsoleW(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), length,
                        nullptr, nullptr);
    WriteFile(error, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

bool OwnsConsoleWindow() {
    DWORD processes[2] = {};
    return GetConsoleProcessList(processes, 2) == 1;
}

int Fail(const std::wstring& message, bool pause) {
    Say(message + L"\r\n");
    if (pause) {
        Say(L"按任意键退出……");
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        FlushConsoleInputBuffer(input);
        INPUT_RECORD record{};
        DWORD got = 0;
        while (ReadConsoleInputW(input, &record, 1, &got) && got == 1 &&
               !(record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown)) {
        }
    }
    return 1;
}

// Ctrl+C and closing the window are for the job to handle; this program
// only waits for it.
BOOL WINAPI IgnoreControlEvent(DWORD) {
    return TRUE;
}

} // namespace

int wmain() {
    const bool ownsConsole = OwnsConsoleWindow();
    if (ownsConsole) {
        tandrel::kit::SwitchConsoleToChineseFont();
    }
    const std::wstring self = OwnPath();
    std::wstring root = Parent(self);
    std::wstring kit = Join(root, L"bin\\tools\\tandrel-kit.exe");
    while (!IsFile(kit)) {
        const std::wstring up = Parent(root);
        if (up == root) {
            return Fail(L"找不到工具包程序 bin\\tools\\tandrel-kit.exe（从 " + Parent(self) +
                            L" 向上查找）。请重新解压完整的 Tandrel。",
                        ownsConsole);
        }
        root = up;
        kit = Join(root, L"bin\\tools\\tandrel-kit.exe");
    }
    std::wstring command = Quote(kit) + L" job " + Quote(JobName(self)) + L" --root " + Quote(root);
    if (ownsConsole) {
        command += L" --pause";
    }
    command += OwnArguments();

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(kit.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return Fail(L"无法启动 " + kit, ownsConsole);
    }
    SetConsoleCtrlHandler(IgnoreControlEvent, TRUE);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}
