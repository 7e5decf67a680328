// The release as a user gets it: the 64-bit zip unpacked into a fresh
// folder, the panel started from there and its buttons clicked in the order
// a user works, each job's results read back, and last the uninstaller.
#include "program_fixture.h"

#include "kit_test_files.h"

#include "convert/conversions.h"
#include "io/file.h"
#include "io/path.h"
#include "io/windows_text.h"
#include "zip/zip_archive.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <functional>
#include <map>
#include <vector>

namespace tandrel::testing {
namespace {

std::string FreshFolder() {
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    const std::string folder =
        kit::WideToUtf8(temp) + "tandrel-release-" + std::to_string(GetCurrentProcessId());
    kit::RemoveTree(folder);
    kit::CreateDirectories(folder);
    return folder;
}

// Every file and folder under `folder` with its size (-1 for a folder).
void ListTree(const std::string& folder, const std::string& prefix,
              std::map<std::string, std::int64_t>& tree) {
    for (const kit::DirectoryEntry& entry : kit::ListDirectory(folder)) {
        const std::string path = folder + "\\" + entry.name;
        if (entry.kind == kit::EntryKind::Directory) {
            tree[prefix + entry.name] = -1;
            ListTree(path, prefix + entry.name + "\\", tree);
        } else {
            tree[prefix + entry.name] = static_cast<std::int64_t>(kit::File::OpenRead(path).Size());
        }
    }
}

std::map<std::string, std::int64_t> TreeOf(const std::string& folder) {
    std::map<std::string, std::int64_t> tree;
    ListTree(folder, "", tree);
    return tree;
}

bool IsFile(const std::string& path) {
    return kit::PathKind(path) == kit::EntryKind::File;
}

// Whether a job of the tool kit is still running (its program has not ended).
bool KitRunning() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return true;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool running = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !running;
         more = Process32NextW(snapshot, &entry)) {
        running = lstrcmpiW(entry.szExeFile, L"tandrel-kit.exe") == 0;
    }
    CloseHandle(snapshot);
    return running;
}

class Release : public ::testing::Test {
  protected:
    void SetUp() override {
        // No console waits for a key, and every confirmation is answered yes.
        SetEnvironmentVariableW(L"TANDREL_NO_PAUSE", L"1");
        SetEnvironmentVariableW(L"TANDREL_YES", L"1");
        folder_ = FreshFolder();
        QuietConsole console;
        kit::ExtractZip(kit::WideToUtf8(driver::Widened(TANDREL_RELEASE_ZIP)), folder_ + "\\zip",
                        console);
        for (const kit::DirectoryEntry& entry : kit::ListDirectory(folder_ + "\\zip")) {
            root_ = folder_ + "\\zip\\" + entry.name;
        }
        scratch_ = folder_ + "\\scratch";
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"TANDREL_NO_PAUSE", nullptr);
        SetEnvironmentVariableW(L"TANDREL_YES", nullptr);
        SetEnvironmentVariableW(L"JAVA_HOME", nullptr);
        kit::RemoveTree(folder_);
    }

    // Clicks `button` of `window` and waits until `done` says its job has done
    // its work and the job's program has run to its end.
    static bool ClickAndWait(HWND window, WindowId id, const char* button,
                             const std::function<bool()>& done) {
        RunningProgram::Click(window, id, button);
        return WaitFor(done, 120000) && WaitFor([] { return !KitRunning(); }, 60000);
    }
    static bool ClickAndWait(RunningProgram& program, const char* button,
                             const std::function<bool()>& done) {
        return ClickAndWait(program.MainWindow(), WindowId::Main, button, done);
    }

    std::string folder_;
    std::string root_;
    std::string scratch_;
};

// A value of HKCU\\Environment, kept by a test that changes it and put back
// (or removed) when the test ends.
class SavedUserVariable {
  public:
    explicit SavedUserVariable(const wchar_t* name) : name_(name) {
        DWORD type = 0;
        DWORD size = 0;
        if (RegGetValueW(HKEY_CURRENT_USER, L"Environment", name, RRF_RT_ANY | RRF_NOEXPAND, &type,
                         nullptr, &size) == ERROR_SUCCESS) {
            value_.resize(size);
            type_ = type;
            RegGetValueW(HKEY_CURRENT_USER, L"Environment", name, RRF_RT_ANY | RRF_NOEXPAND, &type,
                         value_.data(), &size);
            saved_ = true;
        }
    }
    ~SavedUserVariable() {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Environment", 0, KEY_SET_VALUE, &key) !=
            ERROR_SUCCESS) {
            return;
        }
        if (saved_) {
            RegSetValueExW(key, name_, 0, type_, value_.data(), static_cast<DWORD>(value_.size()));
        } else {
            RegDeleteValueW(key, name_);
        }
        RegCloseKey(key);
    }
    SavedUserVariable(const SavedUserVariable&) = delete;
    SavedUserVariable& operator=(const SavedUserVariable&) = delete;

  private:
    const wchar_t* name_;
    bool saved_ = false;
    DWORD type_ = REG_SZ;
    std::vector<BYTE> value_;
};

// The text of HKCU\\Environment's value, as stored (variables not expanded).
std::wstring UserVariable(const wchar_t* name) {
    std::wstring value(4096, L'\0');
    DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegGetValueW(HKEY_CURRENT_USER, L"Environment", name,
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, value.data(),
                     &size) != ERROR_SUCCESS) {
        return {};
    }
    value.resize(size / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') {
        value.pop_back();
    }
    return value;
}

TEST_F(Release, ApkAndJavaButtonsRunApktoolThroughJava) {
    ASSERT_FALSE(root_.empty());
    // A stand-in Java that records how it is started, found through JAVA_HOME.
    const std::string home = folder_ + "\\jdk 17";
    kit::CreateDirectories(home + "\\bin");
    WriteWhole(home + "\\bin\\java.exe",
               ReadWhole(kit::WideToUtf8(driver::Widened(TANDREL_JAVA_STANDIN_EXE))));
    const std::string version = "openjdk version \"17.0.9\" 2023-10-17\n";
    WriteWhole(home + "\\version.txt", Bytes(version.begin(), version.end()));
    SetEnvironmentVariableW(L"JAVA_HOME", kit::Utf8ToWide(home).c_str());
    const SavedUserVariable savedHome(L"JAVA_HOME");
    const SavedUserVariable savedPath(L"Path");

    const std::string apktool = root_ + "\\g-apktool";
    const std::string done = root_ + "\\done";
    WriteWhole(root_ + "\\bin\\apktool\\apktool.jar", SomeData(1000, 7));
    WriteWhole(apktool + "\\app.apk", SomeData(2000, 8));
    WriteWhole(apktool + "\\framework-res.apk", SomeData(3000, 9));

    ProgramOptions options;
    options.toolRoot = kit::Utf8ToWide(root_);
    options.helpTexts = false;
    RunningProgram program(options);
    ASSERT_TRUE(program.Started());
    const std::string calls = home + "\\calls.jsonl";

    // 反编译APK opens its window; there 反编译APK, 回编译APK and 添加构架.
    RunningProgram::Click(program.MainWindow(), WindowId::Main, "按钮16");
    HWND tools = program.WaitForWindow("反编译");
    ASSERT_NE(tools, nullptr);
    EXPECT_TRUE(ClickAndWait(tools, WindowId::ApkTools, "按钮2", [&] {
        return IsFile(apktool + "\\app\\apktool.yml") &&
               IsFile(apktool + "\\framework-res\\apktool.yml");
    }));
    EXPECT_TRUE(ClickAndWait(tools, WindowId::ApkTools, "按钮3", [&] {
        return IsFile(done + "\\app.apk") && IsFile(done + "\\framework-res.apk");
    }));
    EXPECT_TRUE(ClickAndWait(tools, WindowId::ApkTools, "按钮4",
                             [&] { return HoldsText(calls, "\"if\""); }));
    const Bytes log = ReadWhole(calls);
    const std::string text(log.begin(), log.end());
    for (const char* part : {"\"-jar\"", "apktool.jar", "\"d\", \"-f\"", "app.apk", "\"b\"",
                             "\"if\"", "framework-res.apk"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    }
    PostMessageW(tools, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_TRUE(program.WaitUntilGone(tools));

    // 一键安装配置JAVA环境: the user's JAVA_HOME and Path name that Java.
    RunningProgram::Click(program.MainWindow(), WindowId::Main, "按钮26");
    EXPECT_TRUE(
        WaitFor([&] { return UserVariable(L"JAVA_HOME") == kit::Utf8ToWide(home); }, 120000));
    EXPECT_TRUE(WaitFor([] { return !KitRunning(); }, 60000));
    EXPECT_EQ(UserVariable(L"Path").rfind(L"%JAVA_HOME%\\bin", 0), 0u) << UserVariable(L"Path");
    EXPECT_TRUE(HoldsText(calls, "\"-version\""));
}

TEST_F(Release, EveryImageButtonThenTheCleanUpAndTheUninstaller) {
    ASSERT_FALSE(root_.empty());
    const std::string files = root_ + "\\system_files";
    const std::string bootFiles = root_ + "\\boot_files";
    const std::string done = root_ + "\\done";
    const std::string inner = Utf8(u8"系统\\bin\\工具");
    const Bytes systemData = SomeData(120000, 5);
    const Bytes vendorData = SomeData(50000, 6);
    QuietConsole console;

    // What the user copies in: a system.new.dat.br with its list, a vendor.img,
    // a boot.img and a file_contexts.bin.
    BuildImageHolding(scratch_ + "\\system.img", scratch_, inner, systemData);
    kit::ImageToSdat(scratch_ + "\\system.img", files, {"system", true}, console);
    kit::ImageToSdat(scratch_ + "\\system.img", scratch_ + "\\plain", {"system", false}, console);
    const Bytes newDat = ReadWhole(scratch_ + "\\plain\\system.new.dat");
    BuildImageHolding(files + "\\vendor.img", scratch_, inner, vendorData);
    CopyFixture("boot.img", bootFiles + "\\boot.img");
    CopyFixture("file_contexts.bin", files + "\\file_contexts.bin");
    const std::map<std::string, std::int64_t> binBefore = TreeOf(root_ + "\\bin");

    ProgramOptions options;
    options.toolRoot = kit::Utf8ToWide(root_);
    options.helpTexts = false;
    RunningProgram program(options);
    ASSERT_TRUE(program.Started());

    // 转换SYSTEM.NEW.DAT.BR
    EXPECT_TRUE(ClickAndWait(program, "按钮24",
                             [&] { return HasContents(files + "\\system.new.dat", newDat); }));
    // 解压SYSTEM.NEW.DAT, 打包为SYSTEM.NEW.DAT, 打包为SYSTEM.IMG
    EXPECT_TRUE(ClickAndWait(program, "按钮3", [&] {
        return HasContents(files + "\\system\\" + inner, systemData) &&
               IsFile(files + "\\config\\system_fs_config");
    }));
    EXPECT_TRUE(
        ClickAndWait(program, "按钮4", [&] { return IsFile(done + "\\system.patch.dat"); }));
    kit::SdatToImage(done + "\\system.transfer.list", done + "\\system.new.dat",
                     scratch_ + "\\from-dat.img", console);
    EXPECT_EQ(FileInImage(scratch_ + "\\from-dat.img", scratch_ + "\\check", inner), systemData);
    EXPECT_TRUE(ClickAndWait(program, "按钮15", [&] { return IsFile(done + "\\system.img"); }));
    EXPECT_EQ(FileInImage(done + "\\system.img", scratch_ + "\\check", inner), systemData);

    // 解压SYSTEM.IMG, 打包为SYSTEM.IMG, 打包为SYSTEM.NEW.DAT
    EXPECT_TRUE(ClickAndWait(program, "按钮6", [&] {
        return HasContents(files + "\\vendor\\" + inner, vendorData) &&
               IsFile(files + "\\config\\vendor_fs_config");
    }));
    EXPECT_TRUE(ClickAndWait(program, "按钮5", [&] { return IsFile(done + "\\vendor.img"); }));
    EXPECT_EQ(FileInImage(done + "\\vendor.img", scratch_ + "\\check", inner), vendorData);
    EXPECT_TRUE(
        ClickAndWait(program, "按钮17", [&] { return IsFile(done + "\\vendor.patch.dat"); }));
    kit::SdatToImage(done + "\\vendor.transfer.list", done + "\\vendor.new.dat",
                     scratch_ + "\\from-dat.img", console);
    EXPECT_EQ(FileInImage(scratch_ + "\\from-dat.img", scratch_ + "\\check", inner), vendorData);

    // 解压BOOT.IMG, 打包为BOOT.IMG: the unchanged image comes back as it was.
    EXPECT_TRUE(
        ClickAndWait(program, "按钮8", [&] { return IsFile(bootFiles + "\\boot\\header.txt"); }));
    EXPECT_TRUE(ClickAndWait(program, "按钮7", [&] { return IsFile(done + "\\boot.img"); }));
    EXPECT_EQ(ReadWhole(done + "\\boot.img"), ReadWhole(bootFiles + "\\boot.img"));

    // file_contexts.bin转换工具, then 一键提取file_contexts文件 with a vendor rule.
    const std::string contexts = files + "\\file_contexts";
    EXPECT_TRUE(ClickAndWait(program, "按钮13",
                             [&] { return HoldsText(contexts, "u:object_r:shell_exec:s0"); }));
    const std::string rule = "/vendor/bin/hw(/.*)? u:object_r:vendor_hal_file:s0\n";
    kit::CreateDirectories(files + "\\vendor\\etc\\selinux");
    WriteWhole(files + "\\vendor\\etc\\selinux\\vendor_file_contexts",
               Bytes(rule.begin(), rule.end()));
    EXPECT_TRUE(
        ClickAndWait(program, "按钮22", [&] { return HoldsText(contexts, "vendor_hal_file"); }));

    // 清除所有工作目录: the working folders stay, empty; bin is as it came.
    const auto allEmpty = [&] {
        for (const char* name : {"system_files", "boot_files", "done", "g-apktool"}) {
            const std::string path = root_ + "\\" + name;
            if (kit::PathKind(path) != kit::EntryKind::Directory ||
                !kit::ListDirectory(path).empty()) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(ClickAndWait(program, "按钮2", allEmpty));
    EXPECT_EQ(TreeOf(root_ + "\\bin"), binBefore);

    // 工具卸载, then the panel closed: the whole tool root goes, the running
    // programs' files last.
    EXPECT_TRUE(
        ClickAndWait(program, "按钮21", [&] { return !kit::PathKind(root_ + "\\README.md"); }));
    PostMessageW(program.MainWindow(), WM_CLOSE, 0, 0);
    DWORD exitCode = 1;
    EXPECT_TRUE(program.WaitForExit(10000, exitCode));
    EXPECT_TRUE(WaitFor([&] { return !kit::PathKind(root_); }, 120000));
}

} // namespace
} // namespace tandrel::testing
