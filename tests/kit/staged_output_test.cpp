#include "core/failure.h"
#include "io/staged_folder.h"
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
    try {
        StagedOutput staged(folder / "missing/x.img");
        FAIL() << "created in a missing folder";
    } catch (const Failure& failure) {
        // The message names the file asked for, not the temporary one.
        EXPECT_NE(std::string(failure.what()).find(folder / "missing/x.img"), std::string::npos)
            << failure.what();
        EXPECT_EQ(std::string(failure.what()).find("partial"), std::string::npos) << failure.what();
    }
}

TEST(StagedPath, AFileMadeByAnotherWriterIsRenamedOrRemoved) {
    TempFolder folder;
    {
        StagedPath staged(folder / "built.img");
        WriteBytes(staged.Path(), Bytes(10, 7));
        EXPECT_EQ(FolderNames(folder.Path()).size(), 1u);
    }
    EXPECT_TRUE(FolderNames(folder.Path()).empty());
    {
        StagedPath staged(folder / "built.img");
        WriteBytes(staged.Path(), Bytes(10, 7));
        staged.Commit();
    }
    EXPECT_EQ(ReadBytes(folder / "built.img"), Bytes(10, 7));
}

// An unpack named after its input (`boot unpack x.img x.img`, a job's
// "x.img.img") would put a folder in place of that file.
TEST(StagedFolder, NeverReplacesAFileOrALink) {
    TempFolder folder;
    WriteBytes(folder / "input.img", {1, 2, 3});
    std::filesystem::create_symlink(folder / "input.img", folder / "link");
    for (const std::string name : {"input.img", "link"}) {
        EXPECT_THROW(StagedFolder staged(folder / name), Failure) << name;
    }
    EXPECT_EQ(ReadBytes(folder / "input.img"), (Bytes{1, 2, 3}));
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "link"));
    EXPECT_EQ(FolderNames(folder.Path()), (std::vector<std::string>{"input.img", "link"}));
}

} // namespace
} // namespace tandrel::kit
