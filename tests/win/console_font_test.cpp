// Chinese in the tool kit's console windows whatever font the user's consoles
// have: which faces show it, decided on real GDI fonts, and the programs
// started in a console of their own or in a prompt's, read from outside by
// attaching to their console.
#include "console/console_font_windows.h"

#include "kit_test_files.h"
#include "program_fixture.h"
#include "tool_root.h"

#include "convert/conversions.h"
#include "io/file.h"
#include "io/windows_text.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tandrel::testing {
namespace {

// Faces Wine finds through fontconfig: DejaVu (fonts-dejavu-core) has no
// Chinese glyphs, WenQuanYi (fonts-wqy-zenhei) has them, and NSimSun is
// WenQuanYi under another name (scripts/wine.sh).
constexpr std::wstring_view kLatinFace = L"DejaVu Sans Mono";
constexpr std::wstring_view kChineseFace = L"WenQuanYi Zen Hei Mono";
// GDI puts another face in the place of one it does not have.
constexpr std::wstring_view kMissingFace = L"Tandrel No Such Face";

std::string Shown(std::wstring_view text) {
    return kit::WideToUtf8(text);
}

void CloseIfOpen(HANDLE& handle) {
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
}

TEST(ConsoleFont, FaceShowsTextOnlyWhenThatFaceHasEveryGlyph) {
    struct Row {
        std::wstring_view face;
        std::wstring_view text;
        bool shows;
    };
    const Row rows[] = {
        {kLatinFace, L"Tandrel 2.0 …", true},
        {kLatinFace, kit::kChineseSample, false},
        {kLatinFace, L"Tandrel 错", false},
        {kChineseFace, kit::kChineseSample, true},
        {L"NSimSun", kit::kChineseSample, true},
        {L"nsimsun", kit::kChineseSample, true},
        {kMissingFace, kit::kChineseSample, false},
        {L"", kit::kChineseSample, false},
        {L"DejaVu Sans Mono, and a name longer than a face's", L"Tandrel", false},
        {L"DejaVu", L"Tandrel", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(kit::FaceShowsText(row.face, row.text), row.shows)
            << Shown(row.face) << " / " << Shown(row.text);
    }
}

TEST(ConsoleFont, FacesToTryAreTheCandidatesShowingTheTextWhenTheCurrentFaceDoesNot) {
    const std::wstring_view candidates[] = {kMissingFace, kLatinFace, L"NSimSun", kChineseFace};
    const std::vector<std::wstring> chinese = {L"NSimSun", std::wstring(kChineseFace)};
    struct Row {
        std::wstring_view current;
        std::vector<std::wstring> faces;
    };
    const Row rows[] = {
        {kLatinFace, chinese}, {kMissingFace, chinese}, {L"", chinese},
        {kChineseFace, {}},    {L"NSimSun", {}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(kit::FacesToTry(row.current, kit::kChineseSample, candidates), row.faces)
            << Shown(row.current);
    }
    EXPECT_EQ(kit::FacesToTry(kLatinFace, kit::kChineseSample, {}), std::vector<std::wstring>{});
    EXPECT_EQ(kit::FacesToTry(kLatinFace, L"Tandrel", candidates), std::vector<std::wstring>{});
}

// HKCU\Console FaceName for the consoles made while it lives; the value it
// had (or none) comes back afterwards.
class ConsoleFaceSetting {
  public:
    explicit ConsoleFaceSetting(std::wstring_view face) {
        if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Console", 0, nullptr, 0, KEY_READ | KEY_WRITE,
                            nullptr, &key_, nullptr) != ERROR_SUCCESS) {
            key_ = nullptr;
            return;
        }
        wchar_t old[LF_FACESIZE] = {};
        DWORD size = sizeof old;
        if (RegGetValueW(key_, nullptr, L"FaceName", RRF_RT_REG_SZ, nullptr, old, &size) ==
            ERROR_SUCCESS) {
            old_ = old;
        }
        Set(face);
    }
    ~ConsoleFaceSetting() {
        if (key_ == nullptr) {
            return;
        }
        if (old_) {
            Set(*old_);
        } else {
            RegDeleteValueW(key_, L"FaceName");
        }
        RegCloseKey(key_);
    }
    ConsoleFaceSetting(const ConsoleFaceSetting&) = delete;
    ConsoleFaceSetting& operator=(const ConsoleFaceSetting&) = delete;

    bool Made() const { return key_ != nullptr; }

  private:
    void Set(std::wstring_view face) {
        const std::wstring value(face);
        RegSetValueExW(key_, L"FaceName", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }

    HKEY key_ = nullptr;
    std::optional<std::wstring> old_;
};

// The console of another process, for as long as this process is attached
// to it. The tests run with no console of their own (as under CTest).
class AttachedConsole {
  public:
    explicit AttachedConsole(DWORD process) {
        FreeConsole();
        if (!AttachConsole(process)) {
            return;
        }
        attached_ = true;
        output_ = Open(L"CONOUT$");
        input_ = Open(L"CONIN$");
    }
    ~AttachedConsole() {
        CloseIfOpen(output_);
        CloseIfOpen(input_);
        if (attached_) {
            FreeConsole();
        }
    }
    AttachedConsole(const AttachedConsole&) = delete;
    AttachedConsole& operator=(const AttachedConsole&) = delete;

    // The face of the console's font; empty when it cannot be read.
    std::wstring Face() const {
        CONSOLE_FONT_INFOEX font{};
        font.cbSize = sizeof font;
        if (!GetCurrentConsoleFontEx(output_, FALSE, &font)) {
            return {};
        }
        return font.FaceName;
    }

    // Types `text` on the console's keyboard, a key press for each character.
    bool Type(std::wstring_view text) const {
        std::vector<INPUT_RECORD> keys;
        for (const wchar_t c : text) {
            for (const BOOL down : {TRUE, FALSE}) {
                INPUT_RECORD key{};
                key.EventType = KEY_EVENT;
                key.Event.KeyEvent.bKeyDown = down;
                key.Event.KeyEvent.wRepeatCount = 1;
                key.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : LOBYTE(VkKeyScanW(c));
                key.Event.KeyEvent.uChar.UnicodeChar = c;
                keys.push_back(key);
            }
        }
        DWORD written = 0;
        return WriteConsoleInputW(input_, keys.data(), static_cast<DWORD>(keys.size()), &written) &&
               written == keys.size();
    }

  private:
    static HANDLE Open(const wchar_t* name) {
        return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    }

    bool attached_ = false;
    HANDLE output_ = INVALID_HANDLE_VALUE;
    HANDLE input_ = INVALID_HANDLE_VALUE;
};

enum class Program { Kit, Button };
enum class Host {
    OwnConsole,           // a console window of its own, as from the panel or a double click
    OwnConsoleRedirected, // the same, with its output to a file and its input from a pipe
    Prompt,               // the console of a command prompt (cmd.exe) it was started from
};

// A program started in a new console, with the console's first process (the
// program, or the prompt holding it) ended when the test ends.
class StartedProgram {
  public:
    StartedProgram(std::wstring commandLine, Host host, const std::wstring& log) {
        if (host == Host::Prompt) {
            commandLine = L"cmd.exe /c \"" + commandLine + L"\"";
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (host == Host::OwnConsoleRedirected && !Redirect(startup, log)) {
            return;
        }
        if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE,
                            nullptr, nullptr, &startup, &process_)) {
            process_ = {};
        }
        CloseIfOpen(input_);
        CloseIfOpen(output_);
    }
    ~StartedProgram() {
        CloseIfOpen(keyboard_);
        if (process_.hProcess == nullptr) {
            return;
        }
        if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(process_.hProcess, 99);
            WaitForSingleObject(process_.hProcess, 5000);
        }
        CloseHandle(process_.hThread);
        CloseHandle(process_.hProcess);
    }
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    bool Started() const { return process_.hProcess != nullptr; }
    DWORD Id() const { return process_.dwProcessId; }
    // Ends the input of a program whose input is the pipe: every question is answered no.
    void CloseInput() { CloseIfOpen(keyboard_); }
    bool Ended() const { return WaitForSingleObject(process_.hProcess, 60000) == WAIT_OBJECT_0; }

  private:
    // Output and errors to `log`, input from a pipe that this side holds.
    bool Redirect(STARTUPINFOW& startup, const std::wstring& log) {
        SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
        output_ = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                              CREATE_ALWAYS, 0, nullptr);
        if (output_ == INVALID_HANDLE_VALUE || !CreatePipe(&input_, &keyboard_, &inherited, 0) ||
            !SetHandleInformation(keyboard_, HANDLE_FLAG_INHERIT, 0)) {
            return false;
        }
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input_;
        startup.hStdOutput = output_;
        startup.hStdError = output_;
        return true;
    }

    PROCESS_INFORMATION process_{};
    HANDLE input_ = INVALID_HANDLE_VALUE;
    HANDLE output_ = INVALID_HANDLE_VALUE;
    HANDLE keyboard_ = INVALID_HANDLE_VALUE;
};

struct ConsoleCase {
    const char* name;
    Program program;
    Host host;
    std::wstring_view configuredFace; // HKCU\Console FaceName
    std::wstring_view faceAfter;
};

void PrintTo(const ConsoleCase& row, std::ostream* out) {
    *out << row.name;
}

const ConsoleCase kConsoleCases[] = {
    {"KitInOwnConsole", Program::Kit, Host::OwnConsole, kLatinFace, L"NSimSun"},
    {"ButtonInOwnConsole", Program::Button, Host::OwnConsole, kLatinFace, L"NSimSun"},
    {"KitWithFontShowingChinese", Program::Kit, Host::OwnConsole, kChineseFace, kChineseFace},
    {"ButtonWithFontShowingChinese", Program::Button, Host::OwnConsole, kChineseFace, kChineseFace},
    {"KitRedirected", Program::Kit, Host::OwnConsoleRedirected, kLatinFace, kLatinFace},
    {"ButtonRedirected", Program::Button, Host::OwnConsoleRedirected, kLatinFace, kLatinFace},
    {"KitInPrompt", Program::Kit, Host::Prompt, kLatinFace, kLatinFace},
    {"ButtonInPrompt", Program::Button, Host::Prompt, kLatinFace, kLatinFace},
};

// One tool root with the real tool kit for every case; each case runs the
// conversion job, which converts a.new.dat.br and then asks before it
// replaces b.new.dat: the question holds the program while the test reads
// its console's font.
class ConsoleFontPrograms : public ::testing::TestWithParam<ConsoleCase> {
  protected:
    static constexpr const wchar_t* kJob = L"convert_(system.new.dat.br).dat";

    static void SetUpTestSuite() {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        root_ =
            std::wstring(temp) + L"Tandrel 控制台字体 " + std::to_wstring(GetCurrentProcessId());
        kit::RemoveTree(kit::WideToUtf8(root_));
        laidOut_ = LayOutToolRoot(root_) && PlaceToolKit(root_, driver::Widened(TANDREL_KIT_EXE),
                                                         driver::Widened(TANDREL_BUTTON_EXE));
    }
    static void TearDownTestSuite() { kit::RemoveTree(kit::WideToUtf8(root_)); }

    void SetUp() override {
        SetEnvironmentVariableW(L"TANDREL_NO_PAUSE", L"1");
        ASSERT_TRUE(laidOut_);
        const std::string files = SystemFiles();
        kit::RemoveTree(files);
        kit::CreateDirectories(files);
        const std::string plain = files + "\\plain";
        WriteWhole(plain, SomeData(5000, 7));
        QuietConsole quiet;
        kit::CompressBrotliFile(plain, files + "\\a.new.dat.br", quiet);
        kit::CompressBrotliFile(plain, files + "\\b.new.dat.br", quiet);
        kit::RenameReplacing(plain, files + "\\b.new.dat");
    }
    void TearDown() override { SetEnvironmentVariableW(L"TANDREL_NO_PAUSE", nullptr); }

    static std::string SystemFiles() { return kit::WideToUtf8(root_) + "\\system_files"; }
    static std::wstring Log() { return root_ + L"\\console.log"; }

    static std::wstring CommandLine(Program program) {
        if (program == Program::Button) {
            return L"\"" + root_ + L"\\bin\\tools\\" + kJob + L".exe\"";
        }
        return L"\"" + root_ + L"\\bin\\tools\\tandrel-kit.exe\" job \"" + kJob + L"\" --root \"" +
               root_ + L"\"";
    }

    static inline std::wstring root_;
    static inline bool laidOut_ = false;
};

TEST_P(ConsoleFontPrograms, OwnConsoleGetsAFaceShowingChineseAndNoOtherIsTouched) {
    const ConsoleCase& test = GetParam();
    const ConsoleFaceSetting setting(test.configuredFace);
    ASSERT_TRUE(setting.Made());
    StartedProgram program(CommandLine(test.program), test.host, Log());
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(
        WaitFor([] { return kit::PathKind(SystemFiles() + "\\a.new.dat") == kit::EntryKind::File; },
                60000));
    {
        const AttachedConsole console(program.Id());
        const std::wstring face = console.Face();
        EXPECT_EQ(Shown(face), Shown(test.faceAfter));
        EXPECT_EQ(kit::FaceShowsText(face, kit::kChineseSample), test.faceAfter != kLatinFace);
        if (test.host != Host::OwnConsoleRedirected) {
            EXPECT_TRUE(console.Type(L"n\r"));
        }
    }
    program.CloseInput();
    EXPECT_TRUE(program.Ended());
    if (test.host == Host::OwnConsoleRedirected) {
        EXPECT_TRUE(HoldsText(kit::WideToUtf8(Log()), "b.new.dat"));
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ConsoleFontPrograms, ::testing::ValuesIn(kConsoleCases),
                         [](const ::testing::TestParamInfo<ConsoleCase>& row) {
                             return std::string(row.param.name);
                         });

} // namespace
} // namespace tandrel::testing
