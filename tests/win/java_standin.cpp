// Stands in for java.exe in the tool kit's Java job tests. Each start is
// appended to calls.jsonl in its Java home (the folder above bin) as one JSON
// line: the command line as given, its arguments as the C runtime parses them,
// and the working folder. "-version" prints the home's version.txt on
// standard error, as Java prints its version. For apktool's "d" and "b" it
// makes the output folder or file, and fails after writing part of it when
// the input says FAIL: the APK's first bytes, or a file named "fail" in the
// folder.
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
    return bytes;
}

std::string Json(const std::wstring& text) {
    std::string quoted = "\"";
    for (const char c : Utf8(text)) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            wsprintfA(escaped, "\\u%04x", c);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::wstring Parent(const std::wstring& path) {
    return path.substr(0, path.find_last_of(L"\\/"));
}

std::wstring BaseName(const std::wstring& path) {
    return path.substr(path.find_last_of(L"\\/") + 1);
}

std::wstring JavaHome() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return Parent(Parent(path));
}

bool WriteWhole(const std::wstring& path, DWORD disposition, const std::string& bytes) {
    HANDLE file =
        CreateFileW(path.c_str(), disposition == OPEN_ALWAYS ? FILE_APPEND_DATA : GENERIC_WRITE,
                    FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == bytes.size();
}

std::string ReadWhole(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::string bytes(65536, '\0');
    DWORD got = 0;
    ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
    CloseHandle(file);
    bytes.resize(got);
    return bytes;
}

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void Record(const std::wstring& home, const std::vector<std::wstring>& args) {
    std::wstring cwd(32768, L'\0');
    cwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
    std::string line = "{\"line\": " + Json(GetCommandLineW()) + ", \"args\": [";
    for (std::size_t i = 0; i < args.size(); ++i) {
        line += (i == 0 ? "" : ", ") + Json(args[i]);
    }
    line += "], \"cwd\": " + Json(cwd) + "}\n";
    WriteWhole(home + L"\\calls.jsonl", OPEN_ALWAYS, line);
}

// The argument after "-o"; empty when there is none.
std::wstring OutputOf(const std::vector<std::wstring>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == L"-o") {
            return args[i + 1];
        }
    }
    return {};
}

int Apktool(const std::vector<std::wstring>& args) {
    const std::wstring output = OutputOf(args);
    if (args.size() < 5 || output.empty()) {
        return 0;
    }
    if (args[2] == L"d") {
        CreateDirectoryW(output.c_str(), nullptr);
        WriteWhole(output + L"\\apktool.yml", CREATE_ALWAYS,
                   "apkFileName: " + Utf8(BaseName(args[4])) + "\n");
        return ReadWhole(args[4]).rfind("FAIL", 0) == 0 ? 1 : 0;
    }
    if (args[2] == L"b") {
        WriteWhole(output, CREATE_ALWAYS, "built from " + Utf8(BaseName(args[3])));
        return Exists(args[3] + L"\\fail") ? 1 : 0;
    }
    return 0;
}

} // namespace

int wmain() {
    int count = 0;
    wchar_t** parsed = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> args(parsed + 1, parsed + count);
    LocalFree(parsed);
    const std::wstring home = JavaHome();
    Record(home, args);
    if (args.size() == 1 && args[0] == L"-version") {
        const std::string version = ReadWhole(home + L"\\version.txt");
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), version.data(),
                  static_cast<DWORD>(version.size()), &written, nullptr);
        return 0;
    }
    return args.size() >= 3 && args[0] == L"-jar" ? Apktool(args) : 0;
}
