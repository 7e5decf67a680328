// The panel's buttons running the real tool kit, clicked as a user would.
#include "program_fixture.h"

#include "compress/brotli.h"
#include "core/failure.h"
#include "io/file.h"
#include "io/windows_text.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace tandrel::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes SomeData(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Half random, half text-like, so brotli has something to do.
        bytes[i] = static_cast<std::uint8_t>(i % 2 == 0 ? generator() : 'a' + i % 7);
    }
    return bytes;
}

void WriteCompressed(const std::string& path, const Bytes& plain) {
    kit::File file = kit::File::CreateFresh(path);
    kit::BrotliEncodingWriter encoder(file);
    encoder.Write(plain);
    encoder.Finish();
    file.Close();
}

Bytes ReadWhole(const std::string& path) {
    kit::File file = kit::File::OpenRead(path);
    Bytes bytes(static_cast<std::size_t>(file.Size()));
    file.ReadExactAt(0, bytes);
    return bytes;
}

bool HasContents(const std::string& path, const Bytes& expected) {
    try {
        return ReadWhole(path) == expected;
    } catch (const kit::Failure&) {
        return false;
    }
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

} // namespace
} // namespace tandrel::testing
