// The output seam: staged files and folders, and what it does with links
// planted at the names it writes or on the way to them.
#include "core/failure.h"
#include "io/file.h"
#include "io/path.h"
#include "io/staged_folder.h"
#include "io/staged_output.h"
#include "kit_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tandrel::kit {
namespace {

using namespace test;

// Writing goes to a separate staging file, so the target keeps its old bytes until Commit.
// Destroying the StagedOutput without Commit removes that file and leaves only out.img. Commit
// puts the new bytes at the target name.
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
    // No staging file is left behind after the uncommitted scope ends.
    EXPECT_EQ(FolderNames(folder.Path()), std::vector<std::string>{"out.img"});
    {
        StagedOutput staged(target);
        staged.Output().Write(Bytes{7});
        staged.Commit();
    }
    EXPECT_EQ(ReadBytes(target), Bytes{7});
    EXPECT_EQ(FolderNames(folder.Path()), std::vector<std::string>{"out.img"});
}

// A Failure thrown while writing unwinds the StagedOutput, and its destructor leaves no file in
// the folder. Staging inside a missing folder fails already at construction.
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
        // The staging names used in the tests below carry a partial suffix, and the error must not
        // expose it.
        EXPECT_EQ(std::string(failure.what()).find("partial"), std::string::npos) << failure.what();
    }
}

// StagedPath only lends a path for another writer to fill. Without Commit the file is removed;
// with Commit it is renamed to the target name.
TEST(StagedPath, AFileMadeByAnotherWriterIsRenamedOrRemoved) {
    TempFolder folder;
    {
        StagedPath staged(folder / "built.img");
        WriteBytes(staged.Path(), Bytes(10, 7));
        // The staging file lives in the same folder as the target.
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

// A folder outside the output with a file the kit must never touch.
struct Outside {
    // The mode is set to 0640 explicitly so that State records a known mode and would reveal a
    // chmod made through a link.
    explicit Outside(const TempFolder& folder) : path(folder / "outside") {
        CreateDirectories(path);
        WriteBytes(victim, Bytes{5, 5, 5});
        ::chmod(victim.c_str(), 0640);
    }
    // Every name under the folder with its bytes and mode.
    std::vector<std::string> State() const {
        std::vector<std::string> state;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
            // lstat reports a link as itself rather than its target. Directory iteration order is
            // unspecified, so the entries are sorted before comparing.
            struct stat info {};
            ::lstat(entry.path().c_str(), &info);
            const Bytes bytes = entry.is_regular_file() ? ReadBytes(entry.path()) : Bytes{};
            state.push_back(entry.path().string() + " " + std::to_string(info.st_mode) + " " +
                            std::string(bytes.begin(), bytes.end()));
        }
        std::sort(state.begin(), state.end());
        return state;
    }

    std::string path;
    // Initialised from path, so path must stay declared first, because members are initialised in
    // declaration order.
    std::string victim = JoinPath(path, "victim");
};

// What a stranger plants at a name the kit is about to write.
struct Planted {
    const char* what;
    // Creates the planted entry at the name at, pointing at or into outside.
    void (*plant)(const Outside& outside, const std::string& at);
};

// The rows cover a symlink to an existing file, a symlink to a missing name in an existing folder,
// a symlink to a name whose folder is missing, and a symlink to a folder. The last row is a hard
// link that shares the victim's inode, so writing to it in place would change the victim's bytes.
const Planted kPlanted[] = {
    {"symlink to an outside file",
     [](const Outside& o, const std::string& at) { CreateSymlink(o.victim, at); }},
    {"symlink to a missing outside file",
     [](const Outside& o, const std::string& at) { CreateSymlink(JoinPath(o.path, "new"), at); }},
    {"dangling symlink",
     [](const Outside& o, const std::string& at) { CreateSymlink(o.path + "/gone/new", at); }},
    {"symlink to an outside folder",
     [](const Outside& o, const std::string& at) { CreateSymlink(o.path, at); }},
    {"hard link to an outside file",
     [](const Outside& o, const std::string& at) {
         ASSERT_EQ(::link(o.victim.c_str(), at.c_str()), 0);
     }},
};

TEST(StagedOutput, NeverWritesThroughALinkAtItsNames) {
    for (const Planted& row : kPlanted) {
        // The first name is the staging name StagedOutput uses for result.img, and the second is
        // the target itself.
        for (const std::string name : {".result.img.tandrel-partial", "result.img"}) {
            SCOPED_TRACE(std::string(row.what) + " at " + name);
            TempFolder folder;
            const Outside outside(folder);
            const std::vector<std::string> before = outside.State();
            const std::string out = folder / "out";
            CreateDirectories(out);
            row.plant(outside, JoinPath(out, name));
            {
                StagedOutput staged(JoinPath(out, "result.img"));
                staged.Output().Write(Bytes{7, 7});
                staged.Commit();
            }
            EXPECT_EQ(outside.State(), before);
            // A plain file at result.img shows the planted link was replaced, not written through
            // and not left in place.
            EXPECT_EQ(PathKind(JoinPath(out, "result.img")), EntryKind::File);
            EXPECT_EQ(ReadBytes(JoinPath(out, "result.img")), (Bytes{7, 7}));
            EXPECT_EQ(FolderNames(out), std::vector<std::string>{"result.img"});
        }
    }
}

// Without Commit, the destructor must still remove the link at the staging name as a link. Writing
// through it would have changed the victim, and afterwards only outside remains.
TEST(StagedOutput, ALinkAtTheStagingNameGoesEvenWhenNothingIsCommitted) {
    TempFolder folder;
    const Outside outside(folder);
    const std::vector<std::string> before = outside.State();
    CreateSymlink(outside.victim, folder / ".result.img.tandrel-partial");
    {
        StagedPath staged(folder / "result.img");
        File::CreateFresh(staged.Path()).Write(Bytes{1});
    }
    EXPECT_EQ(outside.State(), before);
    EXPECT_EQ(FolderNames(folder.Path()), std::vector<std::string>{"outside"});
}

// Each path crosses a live or dangling symlink, or uses a regular file as a folder.
// CreateDirectories and StagedFolder must both refuse it without touching what lies outside.
TEST(FolderSeam, NeverPassesThroughALinkWhereAFolderIsExpected) {
    TempFolder folder;
    const Outside outside(folder);
    const std::vector<std::string> before = outside.State();
    const std::string out = folder / "out";
    CreateDirectories(out);
    CreateSymlink(outside.path, JoinPath(out, "link"));
    CreateSymlink(JoinPath(outside.path, "gone"), JoinPath(out, "dangling"));
    WriteBytes(JoinPath(out, "file"), Bytes{1});
    for (const std::string path :
         {"link", "link/sub", "link/sub/deeper", "dangling", "dangling/sub", "file", "file/sub"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(CreateDirectories(JoinPath(out, path)), Failure);
        EXPECT_THROW(StagedFolder(JoinPath(out, path + "/new")), Failure);
    }
    EXPECT_EQ(outside.State(), before);
    // A path made only of real folders still works, and the refused calls left nothing beside the
    // planted entries.
    CreateDirectories(JoinPath(out, "real/sub"));
    EXPECT_EQ(PathKind(JoinPath(out, "real/sub")), EntryKind::Directory);
    EXPECT_EQ(FolderNames(out), (std::vector<std::string>{"dangling", "file", "link", "real"}));
}

TEST(StagedFolder, ALinkAtItsTemporaryNamesIsRemovedAsItself) {
    for (const std::string suffix : {".tandrel-partial", ".tandrel-old"}) {
        SCOPED_TRACE(suffix);
        TempFolder folder;
        const Outside outside(folder);
        const std::vector<std::string> before = outside.State();
        const std::string out = folder / "out";
        CreateDirectories(JoinPath(out, "unpacked"));
        // The link sits at one of the two temporary names StagedFolder uses beside unpacked.
        CreateSymlink(outside.path, JoinPath(out, ".unpacked" + suffix));
        {
            ScriptedConsole console;
            StagedFolder staged(JoinPath(out, "unpacked"));
            // The written file is named victim, like the outside file, so following the link would
            // overwrite it. Commit must also replace the existing unpacked folder and leave no
            // temporary name behind.
            WriteBytes(JoinPath(staged.Path(), "victim"), Bytes{8});
            staged.Commit(console);
        }
        EXPECT_EQ(outside.State(), before);
        EXPECT_EQ(ReadBytes(JoinPath(out, "unpacked/victim")), Bytes{8});
        EXPECT_EQ(FolderNames(out), std::vector<std::string>{"unpacked"});
    }
}

// RequireNoLinkBelow(root, path) accepts components below root that are real folders, a real final
// file or missing names. It throws on a symlink, on a file used as a folder, and on a . or ..
// component.
TEST(FolderSeam, RequireNoLinkBelowRefusesEveryPathThatPassesALink) {
    TempFolder folder;
    const Outside outside(folder);
    const std::string root = folder / "system_files";
    CreateDirectories(JoinPath(root, "system/etc/selinux"));
    WriteBytes(JoinPath(root, "system/etc/file"), Bytes{1});
    CreateSymlink(outside.path, JoinPath(root, "system/linked"));
    CreateSymlink(outside.victim, JoinPath(root, "system/etc/file-link"));
    CreateSymlink(root, folder / "root-link");
    struct Row {
        std::string path;
        bool refused;
    };
    const Row rows[] = {
        {"system/etc/selinux/file_contexts", false},
        {"system/etc/selinux", false},
        {"system/etc/file", false},
        {"system/new/deeper/file", false},
        {"system/linked", true},
        {"system/linked/file_contexts", true},
        {"system/linked/missing/file", true},
        {"system/etc/file-link", true},
        {"system/etc/file/x", true},
        {"system/../system/etc/x", true},
        {"system/etc/./x", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const std::string path = JoinPath(root, row.path);
        if (row.refused) {
            EXPECT_THROW(RequireNoLinkBelow(root, path), Failure);
        } else {
            EXPECT_NO_THROW(RequireNoLinkBelow(root, path));
        }
    }
    // The working folder itself may be a link; what lies below it may not.
    const std::string linkedRoot = folder / "root-link";
    EXPECT_NO_THROW(RequireNoLinkBelow(linkedRoot, JoinPath(linkedRoot, "system/etc/x")));
    EXPECT_THROW(RequireNoLinkBelow(linkedRoot, JoinPath(linkedRoot, "system/linked/x")), Failure);
    // The message must name the first link on the path, system/linked, not only the full path
    // asked for.
    try {
        RequireNoLinkBelow(root, JoinPath(root, "system/linked/file_contexts"));
    } catch (const Failure& failure) {
        EXPECT_NE(std::string(failure.what()).find(JoinPath(root, "system/linked")),
                  std::string::npos)
            << failure.what();
    }
}

// LiesWithin compares resolved locations. A path lies within itself, and a link counts as within
// both the folder it sits in and the folder its target is in. A missing path or a missing folder
// gives false.
TEST(FolderSeam, LiesWithinComparesRealLocations) {
    TempFolder folder;
    const std::string base = folder.Path().string();
    for (const char* path : {"d/sub/deep.img", "other/x.img", "d2/y.img"}) {
        CreateDirectories(ParentPath(JoinPath(base, path)));
        WriteBytes(JoinPath(base, path), Bytes{1});
    }
    WriteBytes(JoinPath(base, "d/in.img"), Bytes{2});
    // alias is a second name for d; pointer.img and into.img cross between d and other in opposite
    // directions.
    CreateSymlink(JoinPath(base, "d"), JoinPath(base, "alias"));
    CreateSymlink(JoinPath(base, "other/x.img"), JoinPath(base, "d/pointer.img"));
    CreateSymlink(JoinPath(base, "d/in.img"), JoinPath(base, "other/into.img"));
    struct Row {
        const char* path;
        const char* folder;
        bool within;
    };
    const Row rows[] = {
        {"d/in.img", "d", true},
        {"d/sub/deep.img", "d", true},
        {"d/in.img", "d/in.img", true},
        {"d/sub", "d", true},
        {"d", "d", true},
        {"d/sub/../in.img", "d", true},
        {"other/../d/in.img", "d/sub/..", true},
        {"alias/in.img", "d", true},
        {"d/in.img", "alias", true},
        {"d/pointer.img", "d", true},
        {"d/pointer.img", "other", true},
        {"other/into.img", "d", true},
        {"other/x.img", "d", false},
        {"d2/y.img", "d", false},
        {"d/in.img", "d/sub", false},
        {"d/in.img", "missing", false},
        {"missing.img", ".", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " in " + row.folder);
        EXPECT_EQ(LiesWithin(JoinPath(base, row.path), JoinPath(base, row.folder)), row.within);
    }
}

// An unpack named after its input (`boot unpack x.img x.img`, a job's
// "x.img.img") would put a folder in place of that file.
TEST(StagedFolder, NeverReplacesAFileOrALink) {
    TempFolder folder;
    WriteBytes(folder / "input.img", {1, 2, 3});
    std::filesystem::create_symlink(folder / "input.img", folder / "link");
    for (const std::string name : {"input.img", "link"}) {
        // An existing regular file or symlink at the target name is refused at construction, and
        // both stay as they were.
        EXPECT_THROW(StagedFolder staged(folder / name), Failure) << name;
    }
    EXPECT_EQ(ReadBytes(folder / "input.img"), (Bytes{1, 2, 3}));
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "link"));
    EXPECT_EQ(FolderNames(folder.Path()), (std::vector<std::string>{"input.img", "link"}));
}

} // namespace
} // namespace tandrel::kit
