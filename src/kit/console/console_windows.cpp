// The console seam on Windows: UTF-16 to a console, UTF-8 to files and pipes.
#include "console/console.h"
#include "console/console_font_windows.h"
#include "io/windows_text.h"

#include <windows.h>

namespace tandrel::kit {
namespace {

// Asks the work to stop on every console event. Returning TRUE marks the event handled, so Ctrl+C
// and Ctrl+Break do not end the process at once and the work can stop by itself.
BOOL WINAPI OnControlEvent(DWORD event) {
    RequestStop();
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process when this returns: give the job time
        // to remove its partial output first.
        Sleep(4000);
    }
    return TRUE;
}

HANDLE HandleOf(StandardStream stream) {
    return GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// GetConsoleMode fails on file and pipe handles, so this tells a console from redirection.
bool IsConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

} // namespace

void WriteText(StandardStream stream, std::string_view text) {
    const HANDLE handle = HandleOf(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || text.empty()) {
        return;
    }
    // A console gets UTF-16 through WriteConsoleW, which shows the characters whatever the console
    // code page. Files and pipes get the UTF-8 bytes unchanged.
    if (IsConsole(handle)) {
        const std::wstring wide = Utf8ToWide(text);
        DWORD written = 0;
        WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    // WriteFile may write fewer bytes than asked, so the rest is written again until none is left.
    while (!text.empty()) {
        DWORD written = 0;
        if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
            written == 0) {
            return; // a closed stream loses the message, nothing more
        }
        text.remove_prefix(written);
    }
}

bool IsInteractive(StandardStream stream) {
    return IsConsole(HandleOf(stream));
}

// Console input is read one UTF-16 unit at a time and converted to UTF-8 only once the line is
// whole; redirected input is kept as raw bytes. End of input before any character gives nullopt,
// and a last line without a newline is still returned.
std::optional<std::string> ReadInputLine() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    if (IsConsole(input)) {
        std::wstring line;
        wchar_t c = 0;
        DWORD got = 0;
        while (ReadConsoleW(input, &c, 1, &got, nullptr) && got == 1) {
            if (c == L'\n') {
                if (!line.empty() && line.back() == L'\r') {
                    line.pop_back();
                }
                return WideToUtf8(line);
            }
            line += c;
        }
        return line.empty() ? std::nullopt : std::optional(WideToUtf8(line));
    }
    std::string line;
    char c = 0;
    DWORD got = 0;
    while (ReadFile(input, &c, 1, &got, nullptr) && got == 1) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        line += c;
    }
    return line.empty() ? std::nullopt : std::optional(line);
}

bool StartedWithOwnConsoleWindow() {
    DWORD processes[2] = {};
    // A count of one means this program is the only process on the console, which is not shared
    // with a prompt.
    return GetConsoleProcessList(processes, 2) == 1;
}

void PrepareOwnConsoleWindow() {
    SwitchConsoleToChineseFont();
}

void WaitForAnyKey() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (!IsConsole(input)) {
        return;
    }
    // Keys typed before the call are discarded. Only a key press ends the wait, so a leftover key
    // release or a mouse or resize event does not.
    FlushConsoleInputBuffer(input);
    INPUT_RECORD record{};
    DWORD got = 0;
    while (ReadConsoleInputW(input, &record, 1, &got) && got == 1) {
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) {
            return;
        }
    }
}

void WatchForInterrupt() {
    SetConsoleCtrlHandler(OnControlEvent, TRUE);
}

} // namespace tandrel::kit
