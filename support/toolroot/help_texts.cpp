#include "tool_root.h"

#include "shell/wide.h"

#include <windows.h>

#include <string>

namespace tandrel {
namespace {

// The release's own copies of the texts: UTF-8 with LF line ends.
std::string ReadReleaseText(std::string_view path) {
    const std::wstring file = Widen(TANDREL_RELEASE_TEXTS) + L"\\" + Widen(path);
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        bytes.append(buffer, got);
    }
    CloseHandle(handle);
    return bytes;
}

std::string WithCrLf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

} // namespace

std::string HelpText(std::string_view path) {
    return WithCrLf(FromUtf16(ToUtf16(ReadReleaseText(path), CP_UTF8), 936));
}

} // namespace tandrel
