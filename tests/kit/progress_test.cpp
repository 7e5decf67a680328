/*
 * Checks the progress text helpers against fixed strings, and checks that Progress::Advance throws
 * Failure once the console reports an interrupt.
 */
#include "console/progress.h"
#include "core/failure.h"
#include "kit_test_support.h"

#include <gtest/gtest.h>

namespace tandrel::kit {
namespace {

TEST(Progress, FormatsSizesDurationsAndTheLine) {
    const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {1536, "1.50 KiB"},
        {std::uint64_t{3} << 30, "3.00 GiB"},
        {~std::uint64_t{0}, "16.00 EiB"},
    };
    for (const auto& [bytes, text] : sizes) {
        EXPECT_EQ(FormatSize(bytes), text);
    }
    EXPECT_EQ(FormatDuration(0), "0:00");
    EXPECT_EQ(FormatDuration(65.4), "1:05");
    EXPECT_EQ(FormatDuration(3723), "1:02:03");
    EXPECT_EQ(FormatDuration(-5), "0:00");
    // 512 MiB of 1 GiB after 2 seconds gives 50% and a rate of 256 MiB/s. The 512 MiB still left
    // takes 2 seconds at that rate, shown as "0:02".
    EXPECT_EQ(FormatProgressLine("解压", 512 << 20, 1 << 30, 2),
              "解压   50%  512.00 MiB / 1.00 GiB  256.00 MiB/s  剩余 0:02");
    // With a zero total the line reads 100%, and with zero elapsed seconds neither a rate nor a
    // remaining time is shown.
    EXPECT_EQ(FormatProgressLine("x", 10, 0, 0), "x  100%  10 B / 0 B");
    // A done count past the total is held at 100%. Since nothing is left, only the rate follows.
    EXPECT_EQ(FormatProgressLine("x", 20, 10, 1), "x  100%  20 B / 10 B  20 B/s");
}

TEST(Progress, StopsTheWorkWhenTheUserAsks) {
    test::ScriptedConsole console;
    Progress progress(console, "x", 100);
    EXPECT_NO_THROW(progress.Advance(10));
    console.interrupted = true;
    EXPECT_THROW(progress.Advance(10), Failure);
}

} // namespace
} // namespace tandrel::kit
