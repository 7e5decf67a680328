// ext4 images made by Ext4Builder, held against Debian's e2fsprogs: every
// image passes e2fsck -fn, and debugfs and dumpe2fs read back what was put in.
#include "ext4/ext4_builder.h"
#include "ext4/ext4_image.h"
#include "ext4/ext4_info.h"
#include "ext4/libext2fs.h"
#include "image_tools.h"
#include "kit_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tandrel::kit {
namespace {

using namespace test;

// Both constants are byte counts: kMiB is 1,048,576 and kGiB is 1,073,741,824. They give the image
// sizes and the offset of the sparse file's second piece.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Each label keeps its terminating NUL inside the string: 25 characters plus NUL make 26, and 20
// plus NUL make 21. The stored attribute and the bytes debugfs returns are therefore compared with
// that NUL included.
const std::string kSelinuxLabel("u:object_r:system_file:s0\0", 26);
const std::string kRootLabel("u:object_r:rootfs:s0\0", 21);
// A capability attribute (revision 2) granting CAP_NET_RAW.
const std::string kCapability("\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00"
                              "\x00\x00\x00\x00\x00\x00\x00\x00",
                              20);

// Copies the bytes one for one into a std::string, so file contents can be compared directly with
// captured command output.
std::string Text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Times that need the extra fields: nanoseconds, and an access time past 2106.
Ext4Metadata Meta(std::uint32_t mode, std::uint32_t uid = 0, std::uint32_t gid = 0,
                  std::vector<std::pair<std::string, std::string>> xattrs = {}) {
    // Only the mode, owner and attributes vary between callers. The four times are the same for
    // every entry, so the checks can look for fixed values.
    Ext4Metadata meta;
    meta.mode = mode;
    meta.uid = uid;
    meta.gid = gid;
    // 2^32 + 5 seconds does not fit in 32 bits. ext4 keeps the low 32 bits (5) in the inode and
    // the overflow in the low two bits of the extra field, so the check expects 5 with an extra
    // word of (5 << 2) | 1.
    meta.atime = {std::int64_t{1} << 32 | 5, 5};
    // The nanoseconds 123456789 are stored shifted left by two, which gives 0x1d6f3454, the extra
    // word shown in TimeLine's example.
    meta.mtime = {1700000000, 123456789};
    meta.ctime = {1700000001, 0};
    meta.crtime = {1600000000, 42};
    meta.xattrs = std::move(xattrs);
    return meta;
}

// The request and the image path are both wrapped in single quotes for the shell. Requests
// therefore quote paths with double quotes and must not contain a single quote.
std::string Debugfs(const std::string& image, const std::string& request) {
    return Capture("debugfs -R '" + request + "' '" + image + "'");
}

// e2fsck -fn's report, ending in its exit status.
std::string Fsck(const std::string& image) {
    // stderr is merged into the report and the echo prints whatever e2fsck returned, so the status
    // is the report's last line. With -f the check runs even on a clean image, and -n answers no
    // to every fix, so the image is never changed.
    return Capture("e2fsck -fn '" + image + "' 2>&1; echo \"exit $?\"");
}

// e2fsck exits 0 only when it found nothing to fix. Any other status leaves this false.
bool FsckClean(const std::string& report) {
    return report.ends_with("exit 0\n");
}

// The word after `label` in debugfs's stat output, or "" when it is missing.
std::string StatField(const std::string& stat, const std::string& label) {
    // Only the first occurrence is used. For example, "Inode:" matches the opening line of stat's
    // output.
    const auto at = stat.find(label);
    if (at == std::string::npos) {
        return "";
    }
    // Skips the padding after the label and stops at the next space or end of line, so "Mode:
    // 04755" gives "04755". A label absent from the output, such as the device field for a FIFO,
    // gives "", which the specials table expects.
    const auto start = stat.find_first_not_of(' ', at + label.size());
    const auto end = stat.find_first_of(" \n", start);
    return stat.substr(start, end - start);
}

// An attribute's bytes as debugfs reads them.
std::string XattrOf(const TempFolder& folder, const std::string& image, const std::string& path,
                    const std::string& name) {
    const std::string out = folder / "xattr.bin";
    // Removing the previous output first means a failed ea_get leaves no file. The "(missing)"
    // marker then fails the comparison, rather than stale bytes from an earlier attribute passing
    // it.
    std::filesystem::remove(out);
    Debugfs(image, "ea_get -f " + out + " \"" + path + "\" " + name);
    return std::filesystem::exists(out) ? Text(ReadBytes(out)) : "(missing)";
}

// Bytes of a file in the image, read through libext2fs from `offset`.
Bytes ReadFromImage(const std::string& image, const std::string& path, std::uint64_t offset,
                    std::size_t length) {
    // Opens the image through libext2fs rather than debugfs, so reads can start at any offset,
    // including inside the 1 GiB hole.
    const Ext4Image opened = Ext4Image::OpenRead(image);
    ext2_filsys fs = opened.Fs();
    ext2_ino_t ino = 0;
    // The path is resolved with the root inode as both root and current directory, so every path
    // is taken from "/".
    opened.Check(ext2fs_namei(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, path.c_str(), &ino), path);
    ext2_file_t file = nullptr;
    opened.Check(ext2fs_file_open(fs, ino, 0, &file), path);
    Bytes bytes(length);
    unsigned int got = 0;
    // Reads only if the seek succeeded. Whichever error code came first is kept for the single
    // check after closing.
    errcode_t code = ext2fs_file_llseek(file, offset, EXT2_SEEK_SET, nullptr);
    if (code == 0) {
        code = ext2fs_file_read(file, bytes.data(), static_cast<unsigned int>(length), &got);
    }
    // The file is closed before the code is checked, so the handle is released on the failure path
    // as well as on success.
    ext2fs_file_close(file);
    opened.Check(code, path);
    // A read running past the end of the file returns fewer bytes. Trimming to `got` makes such a
    // short read show up as a size mismatch in the comparison.
    bytes.resize(got);
    return bytes;
}

// One image configuration, together with the feature list and journal presence that dumpe2fs
// should report for it.
struct Layout {
    const char* name;
    Ext4BuildParameters params;
    // dumpe2fs prints features in its own order, not the order given, and the string is compared
    // whole. For example, 64bit was given last but is expected right after extent.
    const char* features; // as dumpe2fs prints them
    bool journal;
};

std::vector<Layout> Layouts() {
    // The Android defaults carry no journal, as both this feature string and the false flag
    // record.
    Layout android{"Android defaults", AndroidDefaultParameters(16 * kMiB),
                   "ext_attr dir_index filetype extent sparse_super large_file huge_file "
                   "dir_nlink extra_isize",
                   false};

    // Every parameter is set explicitly so each one is checked. 16 MiB of 1 KiB blocks gives a
    // block count of 16384, and the volume name is six bytes of non-ASCII UTF-8.
    Ext4BuildParameters checked;
    checked.sizeBytes = 16 * kMiB;
    checked.blockSize = 1024;
    checked.inodeSize = 256;
    checked.inodeCount = 2048;
    checked.reservedBlocks = 100;
    checked.features =
        "has_journal ext_attr resize_inode dir_index filetype extent flex_bg "
        "sparse_super large_file huge_file dir_nlink extra_isize metadata_csum 64bit";
    checked.uuid = "0f3c2a1e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
    checked.hashSeed = "a1b2c3d4-e5f6-4789-9abc-def012345678";
    checked.defaultHash = "tea";
    checked.volumeName = "系统";
    checked.lastMounted = "/system";
    checked.created = 1600000000;
    checked.lastWrite = 1700000000;
    Layout withJournal{"1 KiB blocks, journal, checksums, 64bit", checked,
                       "has_journal ext_attr resize_inode dir_index filetype extent 64bit flex_bg "
                       "sparse_super large_file huge_file dir_nlink extra_isize metadata_csum",
                       true};

    // 128-byte inodes leave no room for extra time fields, so this layout expects plain 32-bit
    // times and no crtime. Its 16-byte volume name is the longest accepted; the refusal test
    // rejects 17 bytes.
    Ext4BuildParameters old;
    old.sizeBytes = 16 * kMiB;
    old.blockSize = 2048;
    old.inodeSize = 128;
    old.features = "ext_attr filetype sparse_super large_file";
    old.journal = true;
    old.uuid = "11111111-2222-4333-8444-555555555555";
    old.hashSeed = "66666666-7777-4888-9999-aaaaaaaaaaaa";
    old.volumeName = "sixteen-bytes-xx";
    // 2^32 + 100 needs more than 32 bits. CheckParameters reads it back through ReadExt4Parameters
    // and expects the same number.
    old.created = old.lastWrite = (std::uint64_t{1} << 32) + 100; // past 2106
    Layout blockMapped{"2 KiB blocks, block-mapped files, 128-byte inodes", old,
                       "has_journal ext_attr filetype sparse_super large_file", true};
    // This layout adds inline_data, orphan_file and metadata_csum_seed. The symlink check branches
    // on inline_data.
    Ext4BuildParameters modern;
    modern.sizeBytes = 16 * kMiB;
    modern.features = "has_journal ext_attr resize_inode dir_index filetype extent 64bit flex_bg "
                      "inline_data metadata_csum_seed sparse_super large_file huge_file dir_nlink "
                      "extra_isize metadata_csum orphan_file";
    modern.uuid = "0a0b0c0d-1111-4222-8333-444455556666";
    modern.hashSeed = "77778888-9999-4aaa-bbbb-ccccddddeeee";
    modern.created = modern.lastWrite = 1700000000;
    Layout inlineData{"4 KiB, inline data, orphan file, checksum seed", modern,
                      "has_journal ext_attr resize_inode dir_index orphan_file filetype extent "
                      "64bit flex_bg metadata_csum_seed inline_data sparse_super large_file "
                      "huge_file dir_nlink extra_isize metadata_csum",
                      true};
    // Order matters: the directory-index test picks these layouts by position.
    return {android, withJournal, blockMapped, inlineData};
}

// What the sample tree holds, for the checks.
struct SampleTree {
    Bytes big;
    Bytes sparseHead;
    Bytes sparseTail;
    // 8 + 100 + 7 = 115 bytes, more than the 60 bytes an inode's block pointers can hold. Without
    // inline data, the target must go into a data block.
    std::string longTarget;
};

SampleTree AddSampleTree(Ext4Builder& builder, const TempFolder& folder) {
    SampleTree tree;
    // 2 MiB plus 123 bytes, so the file's last block is only partly used and the copy must stop at
    // the exact size.
    tree.big = RandomBytes(2 * kMiB + 123, 1);
    tree.sparseHead = RandomBytes(4096, 2);
    tree.sparseTail = RandomBytes(4096, 3);
    tree.longTarget = "/system/" + std::string(100, 'x') + "/target";
    WriteBytes(folder / "hello", Bytes(kSelinuxLabel.begin(), kSelinuxLabel.end()));
    WriteBytes(folder / "big", tree.big);
    WriteBytes(folder / "empty", {});
    {
        // 4 KiB of data, a hole of 1 GiB, 4 KiB more.
        File sparse = File::CreateFresh(folder / "sparse");
        sparse.MarkSparse();
        sparse.WriteAt(0, tree.sparseHead);
        // Writing at 1 GiB makes the file 1 GiB + 4096 bytes long, with a hole between the two
        // pieces. The checks expect both that size and zeros from the middle.
        sparse.WriteAt(kGiB, tree.sparseTail);
        sparse.Close();
    }

    // The root exists from Create on, so its mode and label are set rather than added.
    builder.SetDirectoryMetadata(
        builder.Root(), Meta(LINUX_S_IFDIR | 0755, 0, 0, {{"security.selinux", kRootLabel}}));
    builder.AddDirectory(builder.Root(), "lost+found", Meta(LINUX_S_IFDIR | 0700));
    const auto system = builder.AddDirectory(
        builder.Root(), "system",
        Meta(LINUX_S_IFDIR | 0750, 1000, 2000, {{"security.selinux", kSelinuxLabel}}));
    const auto bin = builder.AddDirectory(system, "bin", Meta(LINUX_S_IFDIR | 0755));
    // Owner 70000 exceeds 16 bits and so needs the high half of ext4's split uid. Mode 04755
    // carries the setuid bit.
    const auto sh = builder.AddFile(bin, "sh",
                                    Meta(LINUX_S_IFREG | 04755, 70000, 2000,
                                         {{"security.capability", kCapability},
                                          {"security.selinux", kSelinuxLabel},
                                          {"user.comment", "hello"}}),
                                    folder / "big");
    // A second name for the same inode. The checks expect Links: 2 and the same inode number from
    // both paths.
    builder.AddHardLink(system, "sh-again", sh);
    // A space, a colon and non-ASCII bytes in one name exercise quoting in requests and escaping
    // in debugfs listings.
    builder.AddFile(system, "空 格:名.txt", Meta(LINUX_S_IFREG | 0644), folder / "hello");
    builder.AddFile(system, "empty", Meta(LINUX_S_IFREG | 0600), folder / "empty");
    builder.AddFile(system, "sparse", Meta(LINUX_S_IFREG | 0644), folder / "sparse");
    // "bin/sh" is short enough to be stored in the inode itself as a fast link.
    builder.AddSymlink(system, "fast", Meta(LINUX_S_IFLNK | 0777), "bin/sh");
    builder.AddSymlink(system, "slow", Meta(LINUX_S_IFLNK | 0777, 0, 2000), tree.longTarget);
    const auto dev = builder.AddDirectory(builder.Root(), "dev", Meta(LINUX_S_IFDIR | 0755));
    builder.AddSpecial(dev, "null", Meta(LINUX_S_IFCHR | 0666), 1, 3);
    // Minor 65536 needs more than the 8 bits of the old device encoding. The check expects it back
    // as 259:65536.
    builder.AddSpecial(dev, "nvme", Meta(LINUX_S_IFBLK | 0660, 0, 6), 259, 65536);
    builder.AddSpecial(dev, "pipe", Meta(LINUX_S_IFIFO | 0620), 0, 0);
    builder.AddSpecial(dev, "socket", Meta(LINUX_S_IFSOCK | 0700, 1000, 1000), 0, 0);
    return tree;
}

// "mtime: 0x6553f100:1d6f3454" with the extra field, "mtime: 0x6553f100 " without.
std::string TimeLine(const char* name, std::uint32_t seconds, std::uint32_t extra,
                     bool extraFields) {
    char text[64];
    // With extra fields, debugfs joins the seconds and the extra word with a colon. Without them,
    // the trailing space makes the pattern end at the seconds word.
    if (extraFields) {
        std::snprintf(text, sizeof text, "%s: 0x%08x:%08x", name, seconds, extra);
    } else {
        std::snprintf(text, sizeof text, "%s: 0x%08x ", name, seconds);
    }
    return text;
}

// `name` as debugfs lists it: bytes past ASCII as "\\xNN".
std::string DebugfsName(const std::string& name) {
    std::string listed;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // ASCII bytes pass through unchanged. Each byte of a multi-byte UTF-8 character is escaped
        // on its own, so one three-byte character becomes twelve characters of text.
        if (byte < 0x80) {
            listed += c;
            continue;
        }
        // Room for four characters plus the NUL; for example, byte 0xe7 becomes "\xe7".
        char escape[5];
        std::snprintf(escape, sizeof escape, "\\x%02x", byte);
        listed += escape;
    }
    return listed;
}

// dumpe2fs shows a placeholder instead of an empty value, and the placeholder differs from field
// to field.
std::string OrNone(const std::string& value, const std::string& none) {
    return value.empty() ? none : value;
}

void CheckParameters(const Layout& layout, const std::string& image) {
    const Ext4BuildParameters& params = layout.params;
    // Dumpe2fs returns a map from each field name to its printed value.
    auto dump = Dumpe2fs(image);
    EXPECT_EQ(dump["Filesystem features"], layout.features);
    EXPECT_EQ(dump["Block size"], std::to_string(params.blockSize));
    EXPECT_EQ(dump["Inode size"], std::to_string(params.inodeSize));
    EXPECT_EQ(dump["Block count"], std::to_string(params.sizeBytes / params.blockSize));
    // Compared with at least, not equal, because the inode count can end up larger than requested;
    // a requested count of 0 always passes.
    EXPECT_GE(std::stoull(dump["Inode count"]), params.inodeCount);
    EXPECT_EQ(dump["Reserved block count"], std::to_string(params.reservedBlocks));
    EXPECT_EQ(dump["Filesystem UUID"], params.uuid);
    EXPECT_EQ(dump["Directory Hash Seed"], params.hashSeed);
    EXPECT_EQ(dump["Default directory hash"], params.defaultHash);
    EXPECT_EQ(dump["Filesystem volume name"], OrNone(params.volumeName, "<none>"));
    EXPECT_EQ(dump["Last mounted on"], OrNone(params.lastMounted, "<not available>"));
    EXPECT_EQ(dump["Filesystem OS type"], "Linux");
    EXPECT_EQ(dump["Filesystem state"], "clean");
    // The "Total journal size" field is expected exactly when the layout has a journal.
    EXPECT_EQ(dump.contains("Total journal size"), layout.journal);
    // The image file must be exactly the requested size, neither trimmed nor padded.
    EXPECT_EQ(std::filesystem::file_size(image), params.sizeBytes);

    // Times are compared as numbers read through the library, so values beyond 32 bits, such as
    // 2^32 + 100, are checked exactly.
    const Ext4Parameters read = ReadExt4Parameters(Ext4Image::OpenRead(image));
    EXPECT_EQ(read.created, params.created);
    EXPECT_EQ(read.lastWrite, params.lastWrite);
}

void CheckSampleTree(const Layout& layout, const SampleTree& tree, const TempFolder& folder,
                     const std::string& image) {
    // The path is double-quoted inside the request, so names with spaces reach debugfs as one
    // argument.
    const auto stat = [&](const std::string& path) {
        return Debugfs(image, "stat \"" + path + "\"");
    };

    const std::string sh = stat("/system/bin/sh");
    EXPECT_EQ(StatField(sh, "Type:"), "regular");
    EXPECT_EQ(StatField(sh, "Mode:"), "04755");
    EXPECT_EQ(StatField(sh, "User:"), "70000");
    EXPECT_EQ(StatField(sh, "Group:"), "2000");
    EXPECT_EQ(StatField(sh, "Links:"), "2");
    EXPECT_EQ(StatField(stat("/system/sh-again"), "Inode:"), StatField(sh, "Inode:"));
    // Only inodes larger than 128 bytes hold the extra time fields and crtime. For the
    // block-mapped layout, the times are plain 32-bit seconds.
    const bool extraFields = layout.params.inodeSize > 128;
    EXPECT_NE(sh.find(TimeLine("mtime", 1700000000, 123456789u << 2, extraFields)),
              std::string::npos)
        << sh;
    // The atime of 2^32 + 5 shows as 5 with an extra word of 0x15, where the low 1 is the epoch
    // bit holding the 33rd bit. With 128-byte inodes, only the 5 is left.
    EXPECT_NE(sh.find(TimeLine("atime", 5, 5u << 2 | 1, extraFields)), std::string::npos) << sh;
    EXPECT_NE(sh.find(TimeLine("ctime", 1700000001, 0, extraFields)), std::string::npos) << sh;
    if (extraFields) {
        EXPECT_NE(sh.find(TimeLine("crtime", 1600000000, 42u << 2, true)), std::string::npos) << sh;
    }
    // cat writes the whole file to stdout, which is compared byte for byte with the random source,
    // partial last block included.
    EXPECT_EQ(Capture("debugfs -R 'cat /system/bin/sh' '" + image + "'"), Text(tree.big));
    EXPECT_EQ(XattrOf(folder, image, "/system/bin/sh", "security.capability"), kCapability);
    EXPECT_EQ(XattrOf(folder, image, "/system/bin/sh", "security.selinux"), kSelinuxLabel);
    EXPECT_EQ(XattrOf(folder, image, "/system/bin/sh", "user.comment"), "hello");
    // Only extent-mapped layouts have an extent tree for ex to print.
    if (layout.params.features.find("extent") != std::string::npos) {
        // 2 MiB in one piece: at most a few extents.
        const std::string extents = Debugfs(image, "ex /system/bin/sh");
        EXPECT_LE(std::count(extents.begin(), extents.end(), '\n'), 3) << extents;
    }

    const std::string system = stat("/system");
    EXPECT_EQ(StatField(system, "Type:"), "directory");
    EXPECT_EQ(StatField(system, "Mode:"), "0750");
    EXPECT_EQ(StatField(system, "User:"), "1000");
    // Set before its entries were added, and kept.
    EXPECT_NE(system.find(TimeLine("mtime", 1700000000, 123456789u << 2, extraFields)),
              std::string::npos)
        << system;
    EXPECT_EQ(XattrOf(folder, image, "/system", "security.selinux"), kSelinuxLabel);
    EXPECT_EQ(XattrOf(folder, image, "/", "security.selinux"), kRootLabel);
    // lost+found keeps the 0700 given to AddDirectory rather than a default mode.
    EXPECT_EQ(StatField(stat("/lost+found"), "Mode:"), "0700");

    // The trailing newline makes the match end exactly at the name, which ls -l prints last on its
    // line.
    EXPECT_NE(Debugfs(image, "ls -l /system").find(DebugfsName("空 格:名.txt") + "\n"),
              std::string::npos);
    EXPECT_EQ(Capture("debugfs -R 'cat \"/system/空 格:名.txt\"' '" + image + "'"), kSelinuxLabel);
    EXPECT_EQ(StatField(stat("/system/empty"), "Size:"), "0");

    const std::string sparse = stat("/system/sparse");
    EXPECT_EQ(StatField(sparse, "Size:"), std::to_string(kGiB + 4096));
    // Blockcount counts 512-byte units. The two 4 KiB pieces plus their mapping blocks stay small,
    // while a hole written out as zeros would count about two million units.
    EXPECT_LE(std::stoull(StatField(sparse, "Blockcount:")), 64u) << sparse;
    EXPECT_EQ(ReadFromImage(image, "/system/sparse", 0, 4096), tree.sparseHead);
    EXPECT_EQ(ReadFromImage(image, "/system/sparse", kGiB, 4096), tree.sparseTail);
    // Nothing was written halfway through the hole, so a full 4096-byte read of zeros shows the
    // hole reads back as empty.
    EXPECT_EQ(ReadFromImage(image, "/system/sparse", kGiB / 2, 4096), Bytes(4096, 0));

    const std::string fast = stat("/system/fast");
    EXPECT_EQ(StatField(fast, "Type:"), "symlink");
    EXPECT_NE(fast.find("Fast link dest: \"bin/sh\""), std::string::npos) << fast;
    const std::string slow = stat("/system/slow");
    EXPECT_EQ(StatField(slow, "Type:"), "symlink");
    EXPECT_EQ(StatField(slow, "Group:"), "2000");
    // Without inline data, the 115-byte target is too long for the inode. stat must not report a
    // fast link, and cat must print the target from its data block.
    if (layout.params.features.find("inline_data") == std::string::npos) {
        EXPECT_EQ(slow.find("Fast link dest"), std::string::npos) << slow;
        EXPECT_EQ(Capture("debugfs -R 'cat /system/slow' '" + image + "'"), tree.longTarget);
    } else { // kept in the inode's inline data
        EXPECT_NE(slow.find("Fast link dest: \"" + tree.longTarget + "\""), std::string::npos)
            << slow;
    }

    // Expected stat fields for each special file. FIFOs and sockets have no device line, so
    // StatField returns "" for them.
    const struct {
        const char* path;
        const char* type;
        const char* mode;
        const char* device;
    } specials[] = {
        {"/dev/null", "character", "0666", "01:03"},
        {"/dev/nvme", "block", "0660", "259:65536"},
        {"/dev/pipe", "FIFO", "0620", ""},
        {"/dev/socket", "socket", "0700", ""},
    };
    for (const auto& special : specials) {
        SCOPED_TRACE(special.path);
        const std::string text = stat(special.path);
        EXPECT_EQ(StatField(text, "Type:"), special.type);
        EXPECT_EQ(StatField(text, "Mode:"), special.mode);
        EXPECT_EQ(StatField(text, "Device major/minor number:"), special.device);
    }
}

// Each layout gets its own folder and image, so no layout sees another's files.
TEST(Ext4Builder, EveryKindOfEntryReadsBackWithDebugfsInEveryLayout) {
    for (const Layout& layout : Layouts()) {
        SCOPED_TRACE(layout.name);
        TempFolder folder;
        const std::string image = folder / "built.img";
        Ext4Builder builder = Ext4Builder::Create(image, layout.params);
        const SampleTree tree = AddSampleTree(builder, folder);
        // Finish must come before e2fsck and debugfs read the image.
        builder.Finish();

        const std::string report = Fsck(image);
        EXPECT_TRUE(FsckClean(report)) << report;
        CheckParameters(layout, image);
        CheckSampleTree(layout, tree, folder, image);
    }
}

TEST(Ext4Builder, FiveThousandFilesInOneDirectoryGetAHashedIndexWhenDirIndexIsOn) {
    constexpr int kFiles = 5000;
    // 0x1000 is ext4's hashed-index flag among the inode flags.
    constexpr unsigned long kIndexFlag = 0x1000;
    const auto layouts = Layouts();
    const struct {
        const Layout& layout;
        bool indexed;
        const char* levels; // of the index below its root
    } cases[] = {
        {layouts[0], true, "0"},
        {layouts[1], true, "1"}, // 1 KiB blocks: the index grows a level
        {layouts[2], false, ""},
        {layouts[3], true, "0"}, // from inline data to a block to an index
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout.name);
        TempFolder folder;
        // A copy, so the shared layouts stay unchanged for the later cases.
        Ext4BuildParameters params = c.layout.params;
        params.sizeBytes = 32 * kMiB;
        params.inodeCount = 64; // grown to hold the entries
        const std::string image = folder / "many.img";
        // The third argument tells Create how many entries to expect, which lets the inode count
        // grow past the 64 asked for.
        Ext4Builder builder = Ext4Builder::Create(image, params, kFiles + 4);
        const auto many = builder.AddDirectory(builder.Root(), "many", Meta(LINUX_S_IFDIR | 0755));
        const auto few = builder.AddDirectory(builder.Root(), "few", Meta(LINUX_S_IFDIR | 0755));
        std::filesystem::create_directories(folder / "src");
        // Files 0 to 2 go into few and the rest into many. many thus holds 4997 entries, while few
        // stays small enough to need no index.
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "file-" + std::to_string(i);
            const std::string text = std::to_string(i) + "\n";
            WriteBytes(folder / ("src/" + name), Bytes(text.begin(), text.end()));
            builder.AddFile(i < 3 ? few : many, name, Meta(LINUX_S_IFREG | 0644),
                            folder / ("src/" + name));
        }
        builder.Finish();

        const std::string report = Fsck(image);
        EXPECT_TRUE(FsckClean(report)) << report;
        // Inodes 1 to 10 are reserved. 5000 files plus two directories therefore need inode
        // numbers up to 5012, which is kFiles + 12.
        EXPECT_GE(std::stoull(Dumpe2fs(image)["Inode count"]), kFiles + 12u);
        const std::string listing = Debugfs(image, "ls /many");
        // The spaces on both sides keep "file-3" from matching a longer name such as "file-3000".
        // 3 and 4999 are the first and last names in many.
        for (const int i : {3, 4, 2499, 4998, 4999}) {
            EXPECT_NE(listing.find(" file-" + std::to_string(i) + " "), std::string::npos) << i;
        }
        EXPECT_EQ(Capture("debugfs -R 'cat /many/file-4321' '" + image + "'"), "4321\n");
        const std::string stat = Debugfs(image, "stat /many");
        // Two links mean no subdirectories: the root's entry for it plus its own ".".
        EXPECT_EQ(StatField(stat, "Links:"), "2");
        // debugfs prints Flags in hexadecimal, so the value is parsed in base 16.
        const unsigned long flags = std::stoul(StatField(stat, "Flags:"), nullptr, 16);
        EXPECT_EQ((flags & kIndexFlag) != 0, c.indexed) << stat;
        const unsigned long fewFlags =
            std::stoul(StatField(Debugfs(image, "stat /few"), "Flags:"), nullptr, 16);
        EXPECT_EQ(fewFlags & kIndexFlag, 0u);
        if (c.indexed) {
            const std::string tree = Debugfs(image, "htree /many");
            EXPECT_EQ(StatField(tree, "Indirect levels:"), c.levels) << tree.substr(0, 300);
        }
    }
}

// A tree of `files` copies of one file in a folder, with or without labels.
struct TreeSpec {
    std::uint64_t files;
    std::uint64_t bytesEach;
    bool labelled;
};

// One source file is written once and shared by every entry. TotalsOf must mirror the names and
// counts made here.
void AddTree(Ext4Builder& builder, const TempFolder& folder, const TreeSpec& spec) {
    WriteBytes(folder / "source", RandomBytes(spec.bytesEach, 4));
    const auto dir = builder.AddDirectory(builder.Root(), "d", Meta(LINUX_S_IFDIR | 0755));
    for (std::uint64_t i = 0; i < spec.files; ++i) {
        Ext4Metadata meta = Meta(LINUX_S_IFREG | 0644);
        if (spec.labelled) {
            meta.xattrs = {{"security.selinux", kSelinuxLabel}};
        }
        builder.AddFile(dir, "f" + std::to_string(i), meta, folder / "source");
    }
}

// Mirrors AddTree for EstimateMinimumSize. Inodes are the files plus d and the root, and data
// blocks round each file up: 3000 bytes in 1 KiB blocks take 3 blocks, so 700 files need 2100.
Ext4Totals TotalsOf(const TreeSpec& spec, std::uint32_t blockSize) {
    Ext4Totals totals;
    totals.inodes = spec.files + 2;
    totals.directories = 2;
    totals.dataBlocks = spec.files * ((spec.bytesEach + blockSize - 1) / blockSize);
    for (std::uint64_t i = 0; i < spec.files; ++i) {
        // Each entry counts an 8-byte header plus its name, so "f0" gives 10 and "f123" gives 12.
        totals.directoryEntryBytes += 8 + ("f" + std::to_string(i)).size();
    }
    totals.directoryEntryBytes += 8 + 1; // "d"
    // Each labelled file adds the 16-byte attribute name plus the 26-byte label with its NUL, 42
    // bytes in all. 2000 files give 84000.
    totals.xattrBytes =
        spec.labelled ? spec.files * (std::string("security.selinux").size() + kSelinuxLabel.size())
                      : 0;
    return totals;
}

TEST(Ext4Builder, RunningOutOfSpaceSaysSoAndTheEstimateFits) {
    // Starts from the Android defaults and overrides only the size, block and inode size, inode
    // count and journal.
    const auto params = [](std::uint64_t size, std::uint32_t blockSize, std::uint32_t inodeSize,
                           std::uint32_t inodeCount, bool journal) {
        Ext4BuildParameters p = AndroidDefaultParameters(size);
        p.blockSize = blockSize;
        p.inodeSize = inodeSize;
        p.inodeCount = inodeCount;
        p.journal = journal;
        return p;
    };
    // Each case must first fail with Ext4NoSpace at its given size, then fit at the estimated
    // size. "no room for a file system" has 32 KiB, only eight 4 KiB blocks.
    const struct {
        const char* name;
        Ext4BuildParameters params;
        TreeSpec tree;
        bool tellEntries;
    } cases[] = {
        {"data larger than the image",
         params(4 * kMiB, 4096, 256, 0, false),
         {1, 6 * kMiB, false},
         true},
        {"more entries than inodes",
         params(8 * kMiB, 4096, 256, 16, false),
         {300, 10, false},
         false},
        {"no room for a file system", params(32 * 1024, 4096, 256, 0, false), {1, 10, false}, true},
        {"no room for a journal", params(kMiB, 4096, 256, 0, true), {1, 10, false}, true},
        {"labels outside 128-byte inodes",
         params(2 * kMiB, 1024, 128, 0, false),
         {2000, 10, true},
         true},
        {"many small files", params(3 * kMiB, 1024, 256, 0, true), {700, 3000, true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string image = folder / "full.img";
        // With tellEntries false the builder is given 0, so its 16 inodes are not grown and 300
        // files run out of them. The +1 counts d.
        const std::uint64_t entries = c.tellEntries ? c.tree.files + 1 : 0;
        // Create, AddTree or Finish may throw; any of them passes, as long as what is thrown is
        // Ext4NoSpace.
        EXPECT_THROW(
            {
                Ext4Builder builder = Ext4Builder::Create(image, c.params, entries);
                AddTree(builder, folder, c.tree);
                builder.Finish();
            },
            Ext4NoSpace);

        Ext4BuildParameters grown = c.params;
        grown.sizeBytes = EstimateMinimumSize(c.params, TotalsOf(c.tree, c.params.blockSize));
        EXPECT_EQ(grown.sizeBytes % grown.blockSize, 0u);
        // Here the entry count is always given, so the inode count can grow to fit.
        Ext4Builder builder = Ext4Builder::Create(image, grown, c.tree.files + 1);
        AddTree(builder, folder, c.tree);
        builder.Finish();
        const std::string report = Fsck(image);
        EXPECT_TRUE(FsckClean(report)) << report;
        // Fitting with a margin, not wildly more (a journal needs 2048 blocks at least).
        const auto dump = Dumpe2fs(image);
        const std::uint64_t used =
            std::stoull(dump.at("Block count")) - std::stoull(dump.at("Free blocks"));
        // The image may exceed the used blocks by at most half plus 256: for example, 1000 used
        // blocks allow up to 1756. A journal case is allowed at least 2048 blocks regardless.
        const std::uint64_t bound =
            std::max<std::uint64_t>(used * 3 / 2 + 256, c.params.journal ? 2048 : 0);
        EXPECT_LE(grown.sizeBytes / grown.blockSize, bound) << "used " << used;
    }
}

// The message of the Failure `work` throws; "(no failure)" or "(out of space)"
// when it throws none or Ext4NoSpace.
template <class Work> std::string FailureOf(Work&& work) {
    // Ext4NoSpace is caught before Failure, so it keeps its tag even if it is also a Failure.
    try {
        work();
    } catch (const Ext4NoSpace& noSpace) {
        return std::string("(out of space) ") + noSpace.what();
    } catch (const Failure& failure) {
        return failure.what();
    }
    return "(no failure)";
}

TEST(Ext4Builder, RefusesWhatExt4CannotHoldWithAClearMessage) {
    TempFolder folder;
    WriteBytes(folder / "file", {'x'});
    const std::string source = folder / "file";
    const auto plain = Meta(LINUX_S_IFREG | 0644);
    const struct {
        const char* name;
        std::function<void(Ext4Builder&)> act;
        const char* says;
    } entryCases[] = {
        {"a name twice",
         [&](Ext4Builder& b) {
             b.AddDirectory(b.Root(), "a", Meta(LINUX_S_IFDIR | 0755));
             // The second entry named "a" clashes with the directory made just before it, although
             // the types differ.
             b.AddFile(b.Root(), "a", plain, source);
         },
         "已有同名"},
        {"a slash in a name", [&](Ext4Builder& b) { b.AddFile(b.Root(), "a/b", plain, source); },
         "不能有这样的名字"},
        {"a name of 256 bytes",
         [&](Ext4Builder& b) { b.AddFile(b.Root(), std::string(256, 'n'), plain, source); },
         "不能有这样的名字"},
        {"a dot name", [&](Ext4Builder& b) { b.AddFile(b.Root(), "..", plain, source); },
         "不能有这样的名字"},
        {"a file as parent",
         [&](Ext4Builder& b) {
             const auto file = b.AddFile(b.Root(), "f", plain, source);
             // A file's node is passed as the parent, but only directories can take entries.
             b.AddFile(file, "g", plain, source);
         },
         "不是已创建的目录"},
        {"a hard link to a directory",
         [&](Ext4Builder& b) {
             const auto dir = b.AddDirectory(b.Root(), "d", Meta(LINUX_S_IFDIR | 0755));
             // Hard links may point only at non-directories.
             b.AddHardLink(b.Root(), "again", dir);
         },
         "目录不能有硬链接"},
        {"a hard link to nothing", [&](Ext4Builder& b) { b.AddHardLink(b.Root(), "x", 4000); },
         "不存在"},
        {"a symlink target of a block",
         [&](Ext4Builder& b) {
             // 4096 bytes are at least one whole block for every block size accepted, since 8 KiB
             // blocks are refused below.
             b.AddSymlink(b.Root(), "l", Meta(LINUX_S_IFLNK | 0777), std::string(4096, 't'));
         },
         "短于一个块"},
        {"a special file of a regular type",
         [&](Ext4Builder& b) { b.AddSpecial(b.Root(), "s", plain, 1, 3); }, "类型应为"},
        {"a device number out of range",
         [&](Ext4Builder& b) { b.AddSpecial(b.Root(), "s", Meta(LINUX_S_IFCHR | 0600), 5000, 1); },
         "超出范围"},
        {"a missing source",
         [&](Ext4Builder& b) { b.AddFile(b.Root(), "f", plain, folder / "no"); },
         folder.Path().c_str()},
        {"an entry after finishing",
         [&](Ext4Builder& b) {
             // After Finish, every later addition must be refused.
             b.Finish();
             b.AddFile(b.Root(), "late", plain, source);
         },
         "已经写完"},
    };
    // Each case gets a freshly created builder on the same path, and only the listed fragment of
    // the message must appear.
    for (const auto& c : entryCases) {
        SCOPED_TRACE(c.name);
        const std::string image = folder / "refuse.img";
        Ext4Builder builder = Ext4Builder::Create(image, AndroidDefaultParameters(8 * kMiB));
        const std::string message = FailureOf([&] { c.act(builder); });
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }

    // Each parameter set is the 8 MiB Android defaults with one change, so a case tests only that
    // change.
    const auto with = [](std::function<void(Ext4BuildParameters&)> change) {
        Ext4BuildParameters params = AndroidDefaultParameters(8 * kMiB);
        change(params);
        return params;
    };
    const struct {
        const char* name;
        Ext4BuildParameters params;
        const char* says;
    } parameterCases[] = {
        {"an unknown feature", with([](auto& p) { p.features += " no_such_feature"; }),
         "不认识的名字"},
        {"bigalloc", with([](auto& p) { p.features += " bigalloc"; }), "不支持"},
        {"orphan_file without a journal", with([](auto& p) { p.features += " orphan_file"; }),
         "orphan_file"},
        {"a short UUID", with([](auto& p) { p.uuid = "1234"; }), "格式不对"},
        {"a UUID with a letter past f",
         with([](auto& p) { p.uuid = "0f3c2a1e-5b6d-4e7f-8a9b-0c1d2e3f4a5g"; }), "格式不对"},
        {"an unknown hash", with([](auto& p) { p.defaultHash = "md5"; }), "目录哈希算法"},
        {"a label of 17 bytes", with([](auto& p) { p.volumeName = std::string(17, 'l'); }), "卷标"},
        {"8 KiB blocks", with([](auto& p) { p.blockSize = 8192; }), "块大小"},
        {"inodes larger than blocks", with([](auto& p) {
             // A 2048-byte inode cannot fit in a 1 KiB block.
             p.blockSize = 1024;
             p.inodeSize = 2048;
         }),
         "inode 大小"},
    };
    for (const auto& c : parameterCases) {
        SCOPED_TRACE(c.name);
        // Create alone must refuse these parameters; no entries are added.
        const std::string message =
            FailureOf([&] { Ext4Builder::Create(folder / "refuse.img", c.params); });
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
}

} // namespace
} // namespace tandrel::kit
