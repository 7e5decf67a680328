// The panel's buttons running the real tool kit, clicked as a user would.
#include "program_fixture.h"

#include "kit_test_files.h"

#include "compress/brotli.h"
#include "convert/conversions.h"
#include "io/file.h"
#include "io/path.h"
#include "io/windows_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace tandrel::testing {
namespace {

void WriteCompressed(const std::string& path, const Bytes& plain) {
    kit::File file = kit::File::CreateFresh(path);
    kit::BrotliEncodingWriter encoder(file);
    encoder.Write(plain);
    encoder.Finish();
    file.Close();
}

TEST(ToolKitProgram, ConvertButtonTurnsEveryNewDatBrIntoNewDat) {
    // The job's console would otherwise wait for a key at the end.
    SetEnvironmentVariableW(L"TANDREL_NO_PAUSE", L"1");
    RunningProgram program(WithToolKit());
    ASSERT_TRUE(program.Started());
    const std::string files = kit::WideToUtf8(program.ToolRoot()) + "\\system_files\\";
    const Bytes system = SomeData(300000, 1);
    const Bytes vendor = SomeData(70000, 2);
    WriteCompressed(files + "system.new.dat.br", system);
    WriteCompressed(files + "vendor.new.dat.br", vendor);

    RunningProgram::Click(program.MainWindow(), WindowId::Main, "按钮24");
    EXPECT_TRUE(WaitFor(
        [&] {
            return HasContents(files + "system.new.dat", system) &&
                   HasContents(files + "vendor.new.dat", vendor);
        },
        60000));
    std::vector<std::string> names;
    for (const kit::DirectoryEntry& entry : kit::ListDirectory(files)) {
        names.push_back(entry.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"system.new.dat", "system.new.dat.br",
                                               "vendor.new.dat", "vendor.new.dat.br"}));
    SetEnvironmentVariableW(L"TANDREL_NO_PAUSE", nullptr);
}

class ToolKitButtons : public ::testing::Test {
  protected:
    void SetUp() override {
        // No console waits for a key, and every replacement is confirmed.
        SetEnvironmentVariableW(L"TANDREL_NO_PAUSE", L"1");
        SetEnvironmentVariableW(L"TANDREL_YES", L"1");
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"TANDREL_NO_PAUSE", nullptr);
        SetEnvironmentVariableW(L"TANDREL_YES", nullptr);
    }

    // Clicks `button` and waits until `done` says its job has finished.
    static bool ClickAndWait(RunningProgram& program, const char* button,
                             const std::function<bool()>& done) {
        RunningProgram::Click(program.MainWindow(), WindowId::Main, button);
        return WaitFor(done, 60000);
    }
};

TEST_F(ToolKitButtons, BothGroupsUnpackAndRepack) {
    RunningProgram program(WithToolKit());
    ASSERT_TRUE(program.Started());
    const std::string root = kit::WideToUtf8(program.ToolRoot());
    const std::string files = root + "\\system_files";
    const std::string done = root + "\\done";
    const std::string scratch = root + "\\scratch";
    const Bytes tool = SomeData(90000, 3);
    const std::string inner = Utf8(u8"系统\\bin\\工具");

    // The original partition, built from a small tree with the kit itself.
    BuildImageHolding(files + "\\system.img", scratch, inner, tool);

    // The system.img group: unpack, repack as an image and as a .new.dat.
    EXPECT_TRUE(ClickAndWait(program, "按钮6", [&] {
        return HasContents(files + "\\system\\" + inner, tool) &&
               kit::PathKind(files + "\\config\\system_fs_config") == kit::EntryKind::File;
    }));
    EXPECT_TRUE(ClickAndWait(program, "按钮5", [&] {
        return kit::PathKind(done + "\\system.img") == kit::EntryKind::File;
    }));
    EXPECT_EQ(FileInImage(done + "\\system.img", scratch + "\\check", inner), tool);
    EXPECT_TRUE(ClickAndWait(program, "按钮17", [&] {
        return kit::PathKind(done + "\\system.patch.dat") == kit::EntryKind::File;
    }));

    // The system.new.dat group, from that .new.dat: unpack, repack both ways.
    for (const char* name : {"system.img", "system.new.dat", "system.transfer.list"}) {
        kit::RemoveFile(files + "\\" + name);
    }
    kit::RemoveTree(files + "\\system");
    kit::RemoveTree(files + "\\config");
    for (const char* name : {"system.new.dat", "system.transfer.list"}) {
        kit::RenameReplacing(done + "\\" + name, files + "\\" + name);
    }
    kit::RemoveTree(done);
    EXPECT_TRUE(ClickAndWait(program, "按钮3", [&] {
        return HasContents(files + "\\system\\" + inner, tool) &&
               kit::PathKind(files + "\\config\\system_fs_config") == kit::EntryKind::File;
    }));
    EXPECT_TRUE(ClickAndWait(program, "按钮15", [&] {
        return kit::PathKind(done + "\\system.img") == kit::EntryKind::File;
    }));
    EXPECT_EQ(FileInImage(done + "\\system.img", scratch + "\\check", inner), tool);
    EXPECT_TRUE(ClickAndWait(program, "按钮4", [&] {
        return kit::PathKind(done + "\\system.patch.dat") == kit::EntryKind::File;
    }));
    QuietConsole quiet;
    kit::SdatToImage(done + "\\system.transfer.list", done + "\\system.new.dat",
                     scratch + "\\from-dat.img", quiet);
    EXPECT_EQ(FileInImage(scratch + "\\from-dat.img", scratch + "\\check", inner), tool);
}

TEST_F(ToolKitButtons, BootAndFileContextsButtons) {
    RunningProgram program(WithToolKit());
    ASSERT_TRUE(program.Started());
    const std::string root = kit::WideToUtf8(program.ToolRoot());
    const std::string bootFiles = root + "\\boot_files";
    const std::string files = root + "\\system_files";
    const std::string done = root + "\\done";
    CopyFixture("boot.img", bootFiles + "\\boot.img");
    CopyFixture("file_contexts.bin", files + "\\file_contexts.bin");

    // 解压BOOT.IMG, then 打包为BOOT.IMG: the unchanged image comes back as it was.
    EXPECT_TRUE(ClickAndWait(program, "按钮8", [&] {
        return kit::PathKind(bootFiles + "\\boot\\header.txt") == kit::EntryKind::File;
    }));
    EXPECT_TRUE(ClickAndWait(program, "按钮7", [&] {
        return kit::PathKind(done + "\\boot.img") == kit::EntryKind::File;
    }));
    EXPECT_EQ(ReadWhole(done + "\\boot.img"), ReadWhole(bootFiles + "\\boot.img"));

    // file_contexts.bin转换工具: the text beside the .bin.
    const std::string text = files + "\\file_contexts";
    const auto holds = [&](std::string_view part) { return HoldsText(text, part); };
    EXPECT_TRUE(ClickAndWait(program, "按钮13", [&] { return holds("u:object_r:shell_exec:s0"); }));

    // 一键提取file_contexts文件: the partition's rules merged into system_files.
    kit::CreateDirectories(files + "\\vendor\\etc\\selinux");
    const std::string rule = "/vendor/bin/hw(/.*)? u:object_r:vendor_hal_file:s0\n";
    WriteWhole(files + "\\vendor\\etc\\selinux\\vendor_file_contexts",
               Bytes(rule.begin(), rule.end()));
    EXPECT_TRUE(ClickAndWait(program, "按钮22", [&] { return holds("vendor_hal_file"); }));
}

} // namespace
} // namespace tandrel::testing
