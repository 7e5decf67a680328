// The records of an unpacked partition: escaping, writing and reading back,
// malformed lines, safe names and capability attributes.
#include "core/failure.h"
#include "io/file.h"
#include "io/path.h"
#include "kit_test_support.h"
#include "records/capabilities.h"
#include "records/partition_records.h"
#include "records/safe_names.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace tandrel::kit {
namespace {

using namespace test;

// Reads the file in binary so the test sees its bytes exactly as written, with no newline
// translation.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RecordField, EscapesWhatWouldBreakALineAndKeepsReadableText) {
    // Escaping writes \xHH in lower-case hex for space, backslash, control bytes, DEL and every
    // byte that is not part of valid UTF-8, which includes cut sequences, overlong forms and
    // surrogates. Valid multibyte UTF-8 stays readable. A leading # is escaped, but an inner one
    // is kept. An empty field is written as "-", so a literal "-" must itself be escaped, while
    // "--" is left alone.
    const struct {
        std::string bytes;
        std::string field;
    } cases[] = {
        {"system/bin/sh", "system/bin/sh"},
        {"a b", "a\\x20b"},
        {"back\\slash", "back\\x5cslash"},
        {"tab\tnew\nline", "tab\\x09new\\x0aline"},
        {"中文 名", "中文\\x20名"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\xff\xfe", "\\xff\\xfe"},          // not UTF-8
        {"\xe4\xb8", "\\xe4\\xb8"},          // a cut sequence
        {"\xc0\xaf", "\\xc0\\xaf"},          // an overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"}, // a surrogate
        {"del\x7f", "del\\x7f"},
        {"#comment", "\\x23comment"},
        {"a#b", "a#b"},
        {"", "-"},
        {"-", "\\x2d"},
        {"--", "--"},
    };
    // Each row is checked both ways, so unescaping every expected field must give back the
    // original bytes exactly.
    for (const auto& row : cases) {
        EXPECT_EQ(EscapeRecordField(row.bytes), row.field) << row.field;
        EXPECT_EQ(UnescapeRecordField(row.field), row.bytes) << row.field;
    }
}

TEST(RecordField, RefusesMalformedEscapes) {
    // A backslash must be followed by x and two hex digits. A lone or trailing backslash, a
    // one-digit escape, a non-hex digit or any other letter after it makes UnescapeRecordField
    // give a result that tests false.
    for (const std::string field : {"\\", "a\\", "\\x", "\\x4", "\\xg0", "\\n", "a\\y41"}) {
        EXPECT_FALSE(UnescapeRecordField(field)) << field;
    }
    // Upper-case hex digits are accepted when reading, even though escaping writes lower case.
    EXPECT_EQ(UnescapeRecordField("\\x41\\x4A"), "AJ");
}

// Builds one of each record kind with awkward content. It has an empty parameter value, a path
// with a space, a non-ASCII path, a uid above 65535 and a setuid mode with a capability mask. It
// also has symlinks with and without a time, a negative special-file time with the largest
// nanosecond count, and an empty xattr value.
PartitionRecords SampleRecords() {
    PartitionRecords records;
    records.parameters = {{"block_size", "4096"}, {"volume_name", ""}, {"mount_point", "/system"}};
    records.fsConfig = {{"system", 0, 0, 0755, 0},
                        {"system/bin/run as", 1000, 2000, 04755, 0x1000000000ULL | 0x400},
                        {"system/中文", 70000, 3003, 0640, 0}};
    records.labels = {{"system", "u:object_r:system_file:s0"},
                      {"system/bin/run as", "u:object_r:shell_exec:s0"}};
    records.symlinks = {{"system/bin/ls", "toybox", std::nullopt},
                        {"system/up", "../../etc", FileTime{1700000000, 5}}};
    records.hardLinks = {{"system/b", "system/a"}};
    records.specialFiles = {{"system/dev/null", 'c', 1, 3, FileTime{-5, 999999999}},
                            {"system/fifo", 'p', 0, 0, std::nullopt}};
    records.storedNames = {{"system/a:b", "a_b"}, {"system/File", "File~2"}};
    records.xattrs = {{"system/a", "user.comment", "hello world"}, {"system/a", "user.empty", ""}};
    return records;
}

TEST(PartitionRecordsFiles, RoundTripEveryRecord) {
    TempFolder folder;
    const std::string config = folder / "config";
    const PartitionRecords written = SampleRecords();
    WritePartitionRecords(config, "system", written);

    // Only the partition name that was written reports records; "vendor" does not.
    EXPECT_TRUE(HasPartitionRecords(config, "system"));
    EXPECT_FALSE(HasPartitionRecords(config, "vendor"));
    const PartitionRecords read = ReadPartitionRecords(config, "system");
    EXPECT_EQ(read.parameters, written.parameters);
    ASSERT_EQ(read.fsConfig.size(), written.fsConfig.size());
    for (std::size_t i = 0; i < read.fsConfig.size(); ++i) {
        EXPECT_EQ(read.fsConfig[i].path, written.fsConfig[i].path);
        EXPECT_EQ(read.fsConfig[i].uid, written.fsConfig[i].uid);
        EXPECT_EQ(read.fsConfig[i].gid, written.fsConfig[i].gid);
        EXPECT_EQ(read.fsConfig[i].mode, written.fsConfig[i].mode);
        EXPECT_EQ(read.fsConfig[i].capabilities, written.fsConfig[i].capabilities);
    }
    ASSERT_EQ(read.symlinks.size(), 2u);
    EXPECT_EQ(read.symlinks[1].target, "../../etc");
    // The symlink written with std::nullopt comes back without a time, and the other keeps both
    // its seconds and nanoseconds.
    EXPECT_FALSE(read.symlinks[0].time);
    ASSERT_TRUE(read.symlinks[1].time);
    EXPECT_EQ(read.symlinks[1].time->seconds, 1700000000);
    EXPECT_EQ(read.symlinks[1].time->nanoseconds, 5u);
    ASSERT_EQ(read.hardLinks.size(), 1u);
    EXPECT_EQ(read.hardLinks[0].firstPath, "system/a");
    ASSERT_EQ(read.specialFiles.size(), 2u);
    EXPECT_EQ(read.specialFiles[0].type, 'c');
    EXPECT_EQ(read.specialFiles[0].minor, 3u);
    ASSERT_TRUE(read.specialFiles[0].time);
    // -5 seconds with 999999999 nanoseconds is stored as "-5.999999999" and reads back to the same
    // pair.
    EXPECT_EQ(read.specialFiles[0].time->seconds, -5);
    EXPECT_EQ(read.specialFiles[0].time->nanoseconds, 999999999u);
    EXPECT_FALSE(read.specialFiles[1].time);
    ASSERT_EQ(read.storedNames.size(), 2u);
    EXPECT_EQ(read.storedNames[0].path, "system/a:b");
    EXPECT_EQ(read.storedNames[1].storedPath, "File~2");
    ASSERT_EQ(read.xattrs.size(), 2u);
    EXPECT_EQ(read.xattrs[0].value, "hello world");
    EXPECT_EQ(read.xattrs[1].value, "");
    EXPECT_EQ(read.Parameter("mount_point"), "/system");
    // Parameter tells a key present with an empty value (an empty string) apart from an absent key
    // (a result that tests false).
    EXPECT_EQ(read.Parameter("volume_name"), "");
    EXPECT_FALSE(read.Parameter("missing"));

    // The texts a user reads and other tools take.
    EXPECT_EQ(FileText(RecordFilePath(config, "system", "fs_config")),
              "system 0 0 0755\n"
              "system/bin/run\\x20as 1000 2000 04755 capabilities=0x1000000400\n"
              "system/中文 70000 3003 0640\n");
    // A special_files line holds path, type letter, major, minor and, when there is a time,
    // seconds.nanoseconds with nine digits. The fifo without a time has just four fields.
    EXPECT_EQ(FileText(RecordFilePath(config, "system", "special_files")),
              "system/dev/null c 1 3 -5.999999999\n"
              "system/fifo p 0 0\n");
    // file_contexts has one line per label, with a slash put before the record path, so "system"
    // becomes "/system".
    EXPECT_EQ(FileText(RecordFilePath(config, "system", "file_contexts")),
              "/system u:object_r:system_file:s0\n"
              "/system/bin/run\\x20as u:object_r:shell_exec:s0\n");
    // The labels read back as rules, and the matcher finds the label for the unescaped path with
    // its space. 0100755 is a regular-file mode.
    const std::vector<FileContextRule> rules = ReadLabelRules(config, "system");
    ASSERT_EQ(rules.size(), 2u);
    FileContextMatcher matcher(rules);
    EXPECT_EQ(matcher.Lookup("/system/bin/run as", 0100755), "u:object_r:shell_exec:s0");
}

TEST(PartitionRecordsFiles, AbsentRecordsReadAsEmptyAndRewritingDropsOldEntries) {
    TempFolder folder;
    const std::string config = folder / "config";
    // Reading a partition that was never written gives empty records and no rules rather than
    // throwing.
    const PartitionRecords none = ReadPartitionRecords(config, "vendor");
    EXPECT_TRUE(none.parameters.empty());
    EXPECT_TRUE(none.fsConfig.empty());
    EXPECT_TRUE(ReadLabelRules(config, "vendor").empty());

    WritePartitionRecords(config, "vendor", SampleRecords());
    // Writing empty records over full ones must leave nothing of the old ones: symlinks and xattrs
    // are gone and file_contexts is an empty file.
    WritePartitionRecords(config, "vendor", PartitionRecords{});
    const PartitionRecords rewritten = ReadPartitionRecords(config, "vendor");
    EXPECT_TRUE(rewritten.symlinks.empty());
    EXPECT_TRUE(rewritten.xattrs.empty());
    EXPECT_EQ(FileText(RecordFilePath(config, "vendor", "file_contexts")), "");
    // After the writes, no entry in the config folder may have ".tandrel-partial" in its name.
    for (const auto& entry : std::filesystem::directory_iterator(config)) {
        EXPECT_EQ(entry.path().filename().string().find(".tandrel-partial"), std::string::npos);
    }
}

// With config a symlink to another folder, writing throws Failure. The target folder stays empty
// and config is still a symlink, so nothing was written through the link and the link was not
// replaced.
TEST(PartitionRecordsFiles, AConfigFolderThatIsALinkIsRefused) {
    TempFolder folder;
    const std::string outside = folder / "outside";
    CreateDirectories(outside);
    const std::string config = folder / "config";
    CreateSymlink(outside, config);
    EXPECT_THROW(WritePartitionRecords(config, "system", SampleRecords()), Failure);
    EXPECT_TRUE(ListDirectory(outside).empty());
    EXPECT_EQ(PathKind(config), EntryKind::Symlink);
}

// Each case is one bad first line in one record file. The cases cover wrong field counts and a
// non-number uid. 0899 has non-octal digits, 017777 sets a bit above 07777, and 4294967296 is
// 2^32. The rest are bad capability hex, bad escapes, the unknown type q, times without a
// nine-digit fraction or with a non-numeric part, and a parameters line with no colon.
TEST(PartitionRecordsFiles, MalformedLinesNameFileAndLine) {
    const struct {
        std::string suffix;
        std::string text;
    } cases[] = {
        {"fs_config", "system 0 0\n"},
        {"fs_config", "system 0 0 0755 extra\n"},
        {"fs_config", "system x 0 0755\n"},
        {"fs_config", "system 0 0 0899\n"},
        {"fs_config", "system 0 0 017777\n"},
        {"fs_config", "system 4294967296 0 0755\n"},
        {"fs_config", "system 0 0 0755 capabilities=0xZZ\n"},
        {"fs_config", "bad\\q 0 0 0755\n"},
        {"symlinks", "only-one-field\n"},
        {"hardlinks", "a b c\n"},
        {"special_files", "dev/x q 1 2\n"},
        {"special_files", "dev/x c 1\n"},
        {"special_files", "dev/x c 1 2 1700000000\n"},
        {"special_files", "dev/x c 1 2 17.5\n"},
        {"symlinks", "a b 1.000000000 extra\n"},
        {"symlinks", "a b x.000000000\n"},
        {"names", "a\\x2 b\n"},
        {"xattrs", "a user.x\n"},
        {"parameters", "no colon here\n"},
    };
    for (const auto& row : cases) {
        TempFolder folder;
        const std::string config = folder / "config";
        std::filesystem::create_directories(config);
        const std::string path = RecordFilePath(config, "system", row.suffix);
        WriteBytes(path, Bytes(row.text.begin(), row.text.end()));
        try {
            ReadPartitionRecords(config, "system");
            // ADD_FAILURE records the miss but lets the loop go on to the remaining cases.
            ADD_FAILURE() << row.suffix << ": " << row.text;
        } catch (const Failure& failure) {
            EXPECT_NE(std::string(failure.what()).find(path), std::string::npos) << failure.what();
            EXPECT_NE(std::string(failure.what()).find("第 1 行"), std::string::npos)
                << failure.what();
        }
    }
}

TEST(PartitionRecordsFiles, CarriageReturnsAndBlankLinesAreAccepted) {
    TempFolder folder;
    const std::string config = folder / "config";
    std::filesystem::create_directories(config);
    // The \r before each newline is dropped, and empty or whitespace-only lines are skipped. The
    // path and mode of the second entry come out clean.
    const std::string text = "\r\nsystem 0 0 0755\r\n\n  \nsystem/x 1 2 0644\r\n";
    WriteBytes(RecordFilePath(config, "system", "fs_config"), Bytes(text.begin(), text.end()));
    const PartitionRecords records = ReadPartitionRecords(config, "system");
    ASSERT_EQ(records.fsConfig.size(), 2u);
    EXPECT_EQ(records.fsConfig[1].path, "system/x");
    EXPECT_EQ(records.fsConfig[1].mode, 0644u);
}

// Record paths drop the leading slash and any trailing slash of a mount point, while the root or
// an empty mount point stays "/". A child of "/" is just its name, and LabelPathOf puts the
// leading slash back.
TEST(RecordPaths, FollowAndroidConventions) {
    EXPECT_EQ(RecordRootPath("/system"), "system");
    EXPECT_EQ(RecordRootPath("/vendor/"), "vendor");
    EXPECT_EQ(RecordRootPath("/"), "/");
    EXPECT_EQ(RecordRootPath(""), "/");
    EXPECT_EQ(RecordChildPath("/", "system"), "system");
    EXPECT_EQ(RecordChildPath("system", "bin"), "system/bin");
    EXPECT_EQ(LabelPathOf("/"), "/");
    EXPECT_EQ(LabelPathOf("system/bin/sh"), "/system/bin/sh");
}

// Posix refuses only empty names, ".", ".." and names holding a slash or NUL. Windows also refuses
// the characters : ? * " < > | and backslash, control characters, a trailing dot or space, and
// invalid UTF-8. It refuses device names such as CON, NUL, COM1 and LPT9 in any letter case, with
// or without an extension. COM0 and CONSOLE pass.
TEST(SafeNames, StorableNamesPerPolicy) {
    const struct {
        std::string name;
        bool posix;
        bool windows;
    } cases[] = {
        {"build.prop", true, true},   {"中文 名.txt", true, true},
        {"a:b", true, false},         {"what?", true, false},
        {"star*", true, false},       {"quote\"", true, false},
        {"<angle>", true, false},     {"pipe|", true, false},
        {"back\\slash", true, false}, {"tab\t", true, false},
        {"dot.", true, false},        {"space ", true, false},
        {"CON", true, false},         {"nul.txt", true, false},
        {"com1", true, false},        {"LPT9.log", true, false},
        {"COM0", true, true},         {"CONSOLE", true, true},
        {"\xff", true, false},        {"", false, false},
        {".", false, false},          {"..", false, false},
        {"a/b", false, false},        {std::string("a\0b", 3), false, false},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(IsStorableName(row.name, NamePolicy::Posix), row.posix) << row.name;
        EXPECT_EQ(IsStorableName(row.name, NamePolicy::Windows), row.windows) << row.name;
    }
}

// Under Windows, names equal after case folding collide. That includes Ä/ä, Щ/щ and all three
// sigma forms, so later names get ~N before the extension. Unsafe characters become "_" and device
// names get a leading "_". The "a:b" row shows that a derived name yields to a later entry already
// called "a_b". Under Posix, only the slash and the dot names are changed.
TEST(SafeNames, OneDirectoryGetsUniqueStoredNames) {
    const struct {
        NamePolicy policy;
        std::vector<std::string> names;
        std::vector<std::string> stored;
    } cases[] = {
        {NamePolicy::Windows, {"a", "b"}, {"a", "b"}},
        {NamePolicy::Windows, {"File", "file", "FILE"}, {"File", "file~2", "FILE~3"}},
        {NamePolicy::Windows, {"Readme.txt", "README.TXT"}, {"Readme.txt", "README~2.TXT"}},
        // a safe name never takes the name of a later entry
        {NamePolicy::Windows, {"a:b", "a_b"}, {"a_b~2", "a_b"}},
        {NamePolicy::Windows, {"x*", "x?"}, {"x_", "x_~2"}},
        {NamePolicy::Windows, {"end.", "end "}, {"end_", "end_~2"}},
        {NamePolicy::Windows, {"con", "aux.txt"}, {"_con", "_aux.txt"}},
        {NamePolicy::Windows, {"\xff\xfe"}, {"__"}},
        {NamePolicy::Windows, {"Ä", "ä"}, {"Ä", "ä~2"}},
        {NamePolicy::Windows, {"Щ", "щ", "Σ", "ς", "σ"}, {"Щ", "щ~2", "Σ", "ς~2", "σ~3"}},
        {NamePolicy::Windows, {"中", "文"}, {"中", "文"}},
        {NamePolicy::Posix, {"File", "file", "a:b"}, {"File", "file", "a:b"}},
        {NamePolicy::Posix, {"..", "a/b"}, {".._", "a_b"}},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(StoredNamesFor(row.names, row.policy), row.stored) << row.names.front();
    }
}

// Take sees one name at a time and knows nothing of later names, so the first "b:" keeps "b_" and
// the real "b_" after it gets "b_~2". A requested "x~2" that is already taken becomes "x~2~2", and
// the next "x" skips to "x~3". The suffix goes before the last dot, so ".._" splits into "." and
// "._" and gives ".~2._".
TEST(SafeNames, HandedOutOneAtATimeEachIsUniqueInItsFolder) {
    const struct {
        NamePolicy policy;
        std::vector<std::string> names;
        std::vector<std::string> stored;
    } cases[] = {
        {NamePolicy::Posix, {"x", "x", "x~2", "x"}, {"x", "x~2", "x~2~2", "x~3"}},
        {NamePolicy::Posix,
         {"a.txt", "a.txt", "a~2.txt", "a.txt"},
         {"a.txt", "a~2.txt", "a~2~2.txt", "a~3.txt"}},
        {NamePolicy::Posix, {"..", ".._", ".."}, {".._", ".~2._", ".~3._"}},
        {NamePolicy::Windows, {"A", "a", "b:", "b_", "B?"}, {"A", "a~2", "b_", "b_~2", "B_~3"}},
        {NamePolicy::Windows, {"x\\y\\z", "x_y_z"}, {"x_y_z", "x_y_z~2"}},
    };
    for (const auto& row : cases) {
        StoredNameSet set(row.policy);
        std::vector<std::string> stored;
        for (const std::string& name : row.names) {
            stored.push_back(set.Take(name));
        }
        EXPECT_EQ(stored, row.stored) << row.names.front();
    }
}

// 20,000 names of one folder that all ask for the same safe name: a search
// for a free number that starts again at 2 each time takes minutes.
TEST(SafeNames, ManyNamesOfOneFolderTakeLinearTime) {
    constexpr std::size_t kCount = 20000;
    std::vector<std::string> sameLetters; // "abcdefghijklmnop" in 20,000 letter cases
    std::vector<std::string> sameName(kCount, "init.rc");
    // Each set bit of i upper-cases one of the 16 letters. That gives up to 65,536 distinct
    // spellings, enough for 20,000 names that all fold to the same lower-case name.
    for (std::size_t i = 0; i < kCount; ++i) {
        std::string name = "abcdefghijklmnop";
        for (std::size_t bit = 0; bit < name.size(); ++bit) {
            if ((i >> bit) & 1) {
                name[bit] = static_cast<char>(name[bit] - 'a' + 'A');
            }
        }
        sameLetters.push_back(name);
    }
    const std::vector<std::string> windows = StoredNamesFor(sameLetters, NamePolicy::Windows);
    const std::vector<std::string> posix = StoredNamesFor(sameName, NamePolicy::Posix);
    std::set<std::string> folded;
    for (const std::string& name : windows) {
        folded.insert(AsciiLowerCase(name));
    }
    // After ASCII lower-casing the stored names must still be 20,000 distinct names, numbered up
    // to ~20000 in input order.
    EXPECT_EQ(folded.size(), kCount);
    EXPECT_EQ(windows[0], "abcdefghijklmnop");
    EXPECT_EQ(windows[1], "Abcdefghijklmnop~2");
    EXPECT_EQ(windows.back(), sameLetters.back() + "~20000");
    // Under Posix the identical "init.rc" names are numbered before the extension, from init~2.rc
    // up to init~20000.rc.
    EXPECT_EQ(posix[1], "init~2.rc");
    EXPECT_EQ(posix.back(), "init~20000.rc");
    EXPECT_EQ(std::set<std::string>(posix.begin(), posix.end()).size(), kCount);
}

TEST(SafeNames, DerivedNamesKeepClearOfWhatTheKitWrites) {
    const std::string_view reserved[] = {"config", "file_contexts"};
    const struct {
        std::string name;
        bool posix;
        bool windows;
    } cases[] = {
        {"system", true, true},    {"vendor_dlkm", true, true},
        {"中文", true, true},      {"config", false, false},
        {"CONFIG", false, false},  {"File_Contexts", false, false},
        {"config2", true, true},   {"", false, false},
        {".", false, false},       {"..", false, false},
        {".hidden", false, false}, {".system.tandrel-partial", false, false},
        {"a\\b", true, false},     {"a/b", false, false},
        {"con", true, false},      {"trailing.", true, false},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(IsUsableDerivedName(row.name, NamePolicy::Posix, reserved), row.posix)
            << row.name;
        EXPECT_EQ(IsUsableDerivedName(row.name, NamePolicy::Windows, reserved), row.windows)
            << row.name;
    }
}

TEST(RecordPaths, RecordFilesRefuseNamesThatLeaveTheirFolder) {
    TempFolder folder;
    const std::string config = folder / "config";
    // Partition "system" with suffix "fs_config" gives the file "system_fs_config" inside the
    // config folder.
    EXPECT_EQ(RecordFilePath(config, "system", "fs_config"), JoinPath(config, "system_fs_config"));
    // Empty names, dot names, names starting with a dot and names with a slash make both
    // RecordFilePath and WritePartitionRecords throw.
    for (const std::string name : {"", ".", "..", "../x", "x/..", ".hidden", "a/b"}) {
        EXPECT_THROW(RecordFilePath(config, name, "parameters"), Failure) << name;
        EXPECT_THROW(WritePartitionRecords(config, name, SampleRecords()), Failure) << name;
    }
    // No refused name may create anything on the way, not even the config folder.
    EXPECT_FALSE(std::filesystem::exists(config));
    EXPECT_EQ(FolderNames(folder.Path()), std::vector<std::string>{});
}

TEST(Capabilities, EveryRevisionGivesItsPermittedMask) {
    // Packs each 32-bit word little-endian, four bytes per word, into the xattr value.
    const auto bytes = [](std::initializer_list<std::uint32_t> words) {
        std::string value;
        for (const std::uint32_t word : words) {
            for (int i = 0; i < 4; ++i) {
                value += static_cast<char>(word >> (8 * i));
            }
        }
        return value;
    };
    const struct {
        std::string value;
        std::optional<std::uint64_t> mask;
    } cases[] = {
        {bytes({0x01000000, 0x3000, 0}), 0x3000},
        {bytes({0x02000001, 0x400, 0, 0x10, 0}), 0x1000000400},
        {bytes({0x02000000, 0x1, 0xFFFF, 0, 0}), 0x1},
        {bytes({0x03000001, 0x400, 0, 0x10, 0, 1000}), 0x1000000400},
        {bytes({0x02000001, 0x400, 0, 0x10}), std::nullopt},  // short for revision 2
        {bytes({0x01000000, 0x3000, 0, 0, 0}), std::nullopt}, // long for revision 1
        {bytes({0x04000000, 0, 0, 0, 0}), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(CapabilityMaskFromXattr(row.value), row.mask) << row.value.size();
    }
    // The mask is written as revision 2 with the effective bit set, permitted words 0x400 and
    // 0x10, and zero inheritable words.
    const std::string written = CapabilityXattrFromMask(0x1000000400);
    EXPECT_EQ(written, bytes({0x02000001, 0x400, 0, 0x10, 0}));
    EXPECT_EQ(CapabilityMaskFromXattr(written), 0x1000000400u);
}

TEST(FileSeam, TreesTimesAndLinks) {
    TempFolder folder;
    const std::string root = folder / "tree";
    CreateDirectories(JoinPath(root, "a/b"));
    WriteBytes(JoinPath(root, "a/b/file"), Bytes{1, 2, 3});
    const std::string outside = folder / "outside";
    CreateDirectories(outside);
    WriteBytes(JoinPath(outside, "keep"), Bytes{9});
    CreateSymlink(outside, JoinPath(root, "link"));

    EXPECT_EQ(PathKind(JoinPath(root, "link")), EntryKind::Symlink);
    EXPECT_EQ(ReadSymlink(JoinPath(root, "link")), outside);
    const std::vector<DirectoryEntry> entries = ListDirectory(root);
    ASSERT_EQ(entries.size(), 2u);
    // The listing holds "a" and "link", and the test expects the link second.
    EXPECT_EQ(entries[1].kind, EntryKind::Symlink);

    SetModificationTime(JoinPath(root, "a/b/file"), {1234567890, 500});
    const FileTime time = ModificationTime(JoinPath(root, "a/b/file"));
    EXPECT_EQ(time.seconds, 1234567890);
    EXPECT_EQ(time.nanoseconds, 500u);
    // Setting the time on the link changes the link itself, as the unchanged time of the outside
    // folder shows.
    SetModificationTime(JoinPath(root, "link"), {1000, 0});
    EXPECT_EQ(ModificationTime(JoinPath(root, "link")).seconds, 1000);
    EXPECT_NE(ModificationTime(outside).seconds, 1000);

    // RemoveTree gives an empty result when it succeeds, removes the link without following it,
    // and treats a missing path as nothing to do.
    EXPECT_TRUE(RemoveTree(root).empty());
    EXPECT_FALSE(PathKind(root));
    EXPECT_EQ(PathKind(JoinPath(outside, "keep")), EntryKind::File); // the link was not followed
    EXPECT_TRUE(RemoveTree(folder / "never-there").empty());
}

} // namespace
} // namespace tandrel::kit
