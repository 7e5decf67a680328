#include "core/failure.h"
#include "io/staged_output.h"
#include "kit_test_support.h"

#include <gtest/gtest.h>

namespace tandrel::kit {
namespace {

using namespace test;

TEST(StagedOutput, ReplacesTheOldResultOnlyWhenCommitted) {
    TempFolder folder;
    const std::string target = folder / "out.img";
    WriteBytes(target, {1, 2, 3});
    {
        StagedOutput staged(target);
        staged.Output().Write(Bytes{9, 9});
        EXPECT_EQ(ReadBytes(target), (Bytes{1, 2, 3})) << "the old result stays while writing";
    }
    EXPECT_EQ(ReadBytes(target), (Bytes{1, 2, 3}));
    EXPECT_EQ(FolderNames(folder.Path()), std::vector<std::string>{"out.img"});
    {
        StagedOutput staged(target);
        staged.Output().Write(Bytes{7});
        staged.Commit();
    }
    EXPECT_EQ(ReadBytes(target), Bytes{7});
    EXPECT_EQ(FolderNames(folder.Path()), std::vector<std::string>{"out.img"});
}

TEST(StagedOutput, AFailedJobLeavesNothing) {
    TempFolder folder;
    try {
        StagedOutput staged(folder / "new.img");
        staged.Output().Write(Bytes(1000, 1));
        throw Failure("stop");
    } catch (const Failure&) {
    }
    EXPECT_TRUE(FolderNames(folder.Path()).empty());
    EXPECT_THROW(StagedOutput(folder / "missing/x.img"), Failure);
}

} // namespace
} // namespace tandrel::kit
