/*
 * Drives the job found as "convert_(system.new.dat.br).dat" through RunJob, over a fresh root that
 * holds a system_files folder. The tests cover several cases. Every *.new.dat.br there is turned
 * into its *.new.dat, in name order. An existing result is replaced only after consent or with
 * yes. A damaged partition gives exit code 1 while the others are still converted. The job fails
 * when there is nothing to convert or no folder. ScriptedConsole records what the job said, asked
 * and warned, and the tests check those records.
 */
#include "jobs/job.h"
#include "kit_test_support.h"

#include <gtest/gtest.h>

namespace tandrel::kit {
namespace {

using namespace test;

class ConvertJob : public ::testing::Test {
  protected:
    // Each test starts with an empty system_files under the root that Run hands to the job.
    ConvertJob() { std::filesystem::create_directory(root.Path() / "system_files"); }

    std::string Files(const std::string& name) const { return root / ("system_files/" + name); }

    // Passes the root path and the yes flag. FindJob's result is dereferenced, so a job of this
    // name must exist.
    int Run(ScriptedConsole& console, bool yes = false) {
        return RunJob(*FindJob("convert_(system.new.dat.br).dat"), {root.Path().string(), yes},
                      console);
    }

    TempFolder root;
    const Bytes system = RandomBytes(50000, 30);
    const Bytes vendor = RandomBytes(20000, 31);
};

TEST_F(ConvertJob, ConvertsEveryPartitionInNameOrder) {
    WriteBytes(Files("vendor.new.dat.br"), Compressed(vendor));
    WriteBytes(Files("system.new.dat.br"), Compressed(system));
    // A transfer list lying beside the data doesn't stop the conversion; only the .new.dat results
    // are compared.
    WriteBytes(Files("system.transfer.list"), {'4'});
    ScriptedConsole console;
    EXPECT_EQ(Run(console), 0);
    EXPECT_EQ(ReadBytes(Files("system.new.dat")), system);
    EXPECT_EQ(ReadBytes(Files("vendor.new.dat")), vendor);
    EXPECT_TRUE(console.asked.empty());
    // Counts the said lines that contain a fragment. Each fragment checked below must appear in
    // exactly one line.
    const auto said = [&](const std::string& piece) {
        return std::count_if(
            console.said.begin(), console.said.end(),
            [&](const std::string& line) { return line.find(piece) != std::string::npos; });
    };
    EXPECT_EQ(said("已生成 system_files/system.new.dat"), 1);
    EXPECT_EQ(said("用时"), 1);
    const auto systemLine =
        std::find(console.said.begin(), console.said.end(), "  system.new.dat.br");
    const auto vendorLine =
        std::find(console.said.begin(), console.said.end(), "  vendor.new.dat.br");
    // Vendor's file was written first, yet system's listing line comes before it, so the order
    // follows the names.
    EXPECT_LT(systemLine, vendorLine);
}

TEST_F(ConvertJob, AnExistingResultIsReplacedOnlyWhenConfirmed) {
    struct Row {
        std::deque<std::string> answers;
        bool yes;
        bool replaced;
    };
    // Only "y", "YES" and "是" count as consent. End of input, Enter, "n" and a longer phrase all
    // keep the old file.
    const std::vector<Row> rows = {
        {{}, false, false},    // end of input
        {{""}, false, false},  // Enter
        {{"n"}, false, false}, //
        {{"yes please"}, false, false},
        {{"y"}, false, true},
        {{"YES"}, false, true},
        {{"是"}, false, true},
        {{}, true, true}, // --yes
    };
    WriteBytes(Files("system.new.dat.br"), Compressed(system));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The old result is written again before each row, so every row starts with a file to
        // replace.
        WriteBytes(Files("system.new.dat"), {1, 2, 3});
        ScriptedConsole console(rows[i].answers);
        EXPECT_EQ(Run(console, rows[i].yes), 0) << "row " << i;
        const Bytes old = {1, 2, 3};
        EXPECT_EQ(ReadBytes(Files("system.new.dat")), rows[i].replaced ? system : old)
            << "row " << i;
        // With yes the job never asks. Without it, the job asks exactly once, whatever the answer.
        EXPECT_EQ(console.asked.size(), rows[i].yes ? 0u : 1u) << "row " << i;
    }
}

TEST_F(ConvertJob, ADamagedPartitionFailsAloneAndTheJobSaysSo) {
    // odm's data is random bytes, so its decompression fails while system still converts.
    WriteBytes(Files("odm.new.dat.br"), RandomBytes(3000, 32));
    WriteBytes(Files("system.new.dat.br"), Compressed(system));
    ScriptedConsole console;
    EXPECT_EQ(Run(console), 1);
    EXPECT_EQ(ReadBytes(Files("system.new.dat")), system);
    // No odm.new.dat or partial file is left, and there is exactly one warning, naming the damaged
    // input.
    EXPECT_EQ(FolderNames(root.Path() / "system_files"),
              (std::vector<std::string>{"odm.new.dat.br", "system.new.dat", "system.new.dat.br"}));
    ASSERT_EQ(console.warned.size(), 1u);
    EXPECT_NE(console.warned[0].find("odm.new.dat.br"), std::string::npos);
}

TEST_F(ConvertJob, NothingToDoOrNoFolderFails) {
    ScriptedConsole empty;
    // Exit code 1 with a warning when the folder has no input. Below, the same happens when the
    // folder itself is gone, and the first warning then names the folder.
    EXPECT_EQ(Run(empty), 1);
    EXPECT_TRUE(std::any_of(empty.warned.begin(), empty.warned.end(), [](const std::string& line) {
        return line.find("没有 *.new.dat.br") != std::string::npos;
    }));
    std::filesystem::remove(root.Path() / "system_files");
    ScriptedConsole missing;
    EXPECT_EQ(Run(missing), 1);
    ASSERT_FALSE(missing.warned.empty());
    EXPECT_NE(missing.warned[0].find("system_files"), std::string::npos);
}

} // namespace
} // namespace tandrel::kit
