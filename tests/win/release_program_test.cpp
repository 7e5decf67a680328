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
        kit::RemoveTree(folder_);
    }

    // Clicks `button` and waits until `done` says its job has done its work
    // and the job's program has run to its end.
    static bool ClickAndWait(RunningProgram& program, const char* button,
                             const std::function<bool()>& done) {
        RunningProgram::Click(program.MainWindow(), WindowId::Main, button);
        return WaitFor(done, 120000) && WaitFor([] { return !KitRunning(); }, 60000);
    }

    std::string folder_;
    std::string root_;
    std::string scratch_;
};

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
