// ext4 images opened through libext2fs over our own I/O, held against Debian's
// e2fsprogs: fixtures come from mke2fs -d, img2simg and debugfs, and the
// parameters we read must be those dumpe2fs prints.
#include "cli/command_line.h"
#include "core/failure.h"
#include "core/utc_time.h"
#include "core/utf8.h"
#include "ext4/ext4_image.h"
#include "ext4/ext4_info.h"
#include "image_tools.h"
#include "kit_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <stdexcept>
#include <unistd.h>

namespace tandrel::kit {
namespace {

using namespace test;

// A whole file, read in one go (the image fixtures are megabytes).
Bytes FileBytes(const std::string& path) {
    Bytes bytes(static_cast<std::size_t>(std::filesystem::file_size(path)));
    std::ifstream(path, std::ios::binary)
        .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

const Bytes kHello = {'h', 'e', 'l', 'l', 'o', ',', ' ', 'e', 'x', 't', '4', '\n'};

// The tree every fixture is made from: a small file, a file of many blocks in
// a folder with a Chinese name, and an empty file.
std::string MakeTree(const TempFolder& folder) {
    // The tree sits inside the same temporary folder as the images, so one TempFolder holds both
    // and removes both together.
    const std::string tree = folder / "tree";
    std::filesystem::create_directories(tree + "/目录");
    WriteBytes(tree + "/hello.txt", kHello);
    // At 300000 bytes this file spans 293 blocks at a 1 KiB block size (300000 / 1024, rounded up)
    // and 74 blocks at 4 KiB, so reading it back crosses many block boundaries.
    WriteBytes(tree + "/目录/big.bin", RandomBytes(300000, 9));
    // An empty file checks that reading an inode of size zero yields no bytes rather than failing.
    WriteBytes(tree + "/empty", {});
    return tree;
}

std::string MakeImage(const TempFolder& folder, const std::string& name, const std::string& options,
                      const std::string& size = "16M") {
    const std::string image = folder / name;
    // Every image gets the label 系统 and the last-mounted path /system, so non-ASCII text reaches
    // the parameter reader. Caller options follow the fixed ones, and the size goes last as
    // mke2fs's size argument. Paths are wrapped in single quotes for the shell.
    RunQuietly("mke2fs -q -F -t ext4 -L 系统 -M /system " + options + " -d '" + MakeTree(folder) +
               "' '" + image + "' " + size);
    return image;
}

// A file's bytes read through libext2fs.
Bytes ReadFileFromImage(const Ext4Image& image, const std::string& path) {
    ext2_filsys fs = image.Fs();
    ext2_ino_t inode = 0;
    // Resolves the path from the root inode, which serves as both the starting directory and the
    // root for absolute names. Check turns a nonzero code into a failure that names the path.
    image.Check(ext2fs_namei(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, path.c_str(), &inode), path);
    ext2_file_t file = nullptr;
    image.Check(ext2fs_file_open(fs, inode, 0, &file), path);
    // The buffer is sized from the inode's recorded size, and a single read asks for all of it.
    Bytes bytes(static_cast<std::size_t>(ext2fs_file_get_size(file)));
    unsigned int got = 0;
    const errcode_t code =
        ext2fs_file_read(file, bytes.data(), static_cast<unsigned int>(bytes.size()), &got);
    // The file is closed before the read's code is checked, so the handle is released even when
    // the read failed and Check throws.
    ext2fs_file_close(file);
    image.Check(code, path);
    // Trimming to the count actually read makes a short read show up as a mismatch in the
    // comparison, not as trailing zeros.
    bytes.resize(got);
    return bytes;
}

std::map<std::string, std::string> InfoOf(const std::string& path) {
    const Ext4Image image = Ext4Image::OpenRead(path);
    std::map<std::string, std::string> info;
    for (const auto& [key, value] : Ext4ParameterLines(ReadExt4Parameters(image))) {
        // Without this check, a map would silently keep the first value of a key listed twice;
        // emplace returning false exposes the duplicate.
        EXPECT_TRUE(info.emplace(key, value).second) << "key twice: " << key;
    }
    return info;
}

// What dumpe2fs prints for an empty text field.
std::string OrNone(const std::string& value, const std::string& none) {
    return value.empty() ? none : value;
}

TEST(Ext4Image, ParametersAgreeWithDumpe2fsAndFilesReadBackForEveryLayout) {
    // The layouts cover 1, 2 and 4 KiB blocks, with and without a journal, 64bit and
    // metadata_csum. The last one has no extents or flex_bg, so its files are mapped by block
    // lists instead of extents.
    const std::string layouts[] = {
        "-b 4096 -O ^64bit,^metadata_csum",
        "-b 1024",
        "-b 4096 -O ^has_journal",
        "-b 4096 -O 64bit,metadata_csum",
        "-b 2048 -O ^has_journal,^extent,^flex_bg,^64bit,^metadata_csum,^huge_file",
    };
    for (const std::string& layout : layouts) {
        SCOPED_TRACE(layout);
        TempFolder folder;
        const std::string raw = MakeImage(folder, "raw.img", layout);
        const Bytes big = FileBytes(folder / "tree/目录/big.bin");

        auto dump = Dumpe2fs(raw);
        const auto info = InfoOf(raw);
        ASSERT_FALSE(dump.empty());
        EXPECT_EQ(info.at("block_count"), dump["Block count"]);
        EXPECT_EQ(info.at("block_size"), dump["Block size"]);
        EXPECT_EQ(info.at("blocks_per_group"), dump["Blocks per group"]);
        EXPECT_EQ(info.at("inode_count"), dump["Inode count"]);
        EXPECT_EQ(info.at("inode_size"), dump["Inode size"]);
        EXPECT_EQ(info.at("inodes_per_group"), dump["Inodes per group"]);
        EXPECT_EQ(info.at("free_blocks"), dump["Free blocks"]);
        EXPECT_EQ(info.at("free_inodes"), dump["Free inodes"]);
        EXPECT_EQ(info.at("reserved_blocks"), dump["Reserved block count"]);
        EXPECT_EQ(info.at("features"), dump["Filesystem features"]);
        EXPECT_EQ(info.at("uuid"), dump["Filesystem UUID"]);
        EXPECT_EQ(OrNone(info.at("volume_name"), "<none>"), dump["Filesystem volume name"]);
        EXPECT_EQ(info.at("volume_name"), "系统");
        EXPECT_EQ(OrNone(info.at("last_mounted"), "<not available>"), dump["Last mounted on"]);
        EXPECT_EQ(info.at("hash_seed"), dump["Directory Hash Seed"]);
        EXPECT_EQ(info.at("default_hash"), dump["Default directory hash"]);
        EXPECT_EQ(info.at("creator_os"), dump["Filesystem OS type"]);
        // Here OrNone applies to the dumpe2fs side. Without flex_bg, dumpe2fs prints no flex group
        // size line, and the reader must then report 0.
        EXPECT_EQ(info.at("flex_bg_size"), OrNone(dump["Flex block group size"], "0"));
        EXPECT_EQ(info.at("journal"),
                  layout.find("^has_journal") == std::string::npos ? "yes" : "no");
        // File system size is block count times block size. For 16M at 4 KiB blocks that is 4096 ×
        // 4096 = 16777216.
        EXPECT_EQ(info.at("fs_size"), std::to_string(std::stoull(dump["Block count"]) *
                                                     std::stoull(dump["Block size"])));
        EXPECT_EQ(info.at("stored_format"), "raw");
        EXPECT_EQ(info.at("stored_size"), std::to_string(16 << 20));
        EXPECT_EQ(info.at("image_size"), info.at("stored_size"));

        // The same image as a sparse file, and with bytes after its file system.
        RunQuietly("img2simg '" + raw + "' '" + (folder / "sparse.simg") + "'");
        std::filesystem::copy_file(raw, folder / "tail.img");
        // These 12345 bytes lie past the end of the file system. The image size must grow by
        // exactly that much, while every file system parameter stays the same.
        const Bytes tail = RandomBytes(12345, 10);
        std::ofstream(folder / "tail.img", std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(tail.data()),
                   static_cast<std::streamsize>(tail.size()));
        for (const std::string copy : {"sparse.simg", "tail.img"}) {
            SCOPED_TRACE(copy);
            const std::string path = folder / copy;
            auto same = InfoOf(path);
            const bool sparse = copy == "sparse.simg";
            EXPECT_EQ(same.at("stored_format"), sparse ? "sparse" : "raw");
            EXPECT_EQ(same.at("stored_size"), std::to_string(std::filesystem::file_size(path)));
            // A sparse file's stored size is its own length, but its image size is the expanded 16
            // MiB. The tailed copy's image size is 16777216 + 12345 = 16789561.
            EXPECT_EQ(same.at("image_size"),
                      std::to_string((16 << 20) + (sparse ? 0 : tail.size())));
            // Only the three storage keys may differ between copies. Once they are erased from
            // both maps, everything else must match exactly.
            for (const char* key : {"stored_format", "stored_size", "image_size"}) {
                same.erase(key);
            }
            auto expected = info;
            for (const char* key : {"stored_format", "stored_size", "image_size"}) {
                expected.erase(key);
            }
            EXPECT_EQ(same, expected);
        }

        // Each copy must read back all three files identically. This exercises the sparse reader's
        // block mapping and shows that trailing bytes are ignored.
        for (const std::string copy : {"raw.img", "sparse.simg", "tail.img"}) {
            SCOPED_TRACE(copy);
            const Ext4Image image = Ext4Image::OpenRead(folder / copy);
            EXPECT_EQ(ReadFileFromImage(image, "/hello.txt"), kHello);
            EXPECT_EQ(ReadFileFromImage(image, "/目录/big.bin"), big);
            EXPECT_EQ(ReadFileFromImage(image, "/empty"), Bytes());
        }
    }
}

// Returns the failure's message, or "(opened)" when opening succeeded. That marker contains none
// of the expected fragments, so an image that wrongly opens fails the check.
std::string OpenFailure(const std::string& path) {
    try {
        Ext4Image::OpenRead(path);
    } catch (const Failure& failure) {
        return failure.what();
    }
    return "(opened)";
}

// Writes a 32-bit little-endian value, the byte order of ext4 on-disk fields and of the sparse
// header.
void Patch(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    PutLe32(&bytes[offset], value);
}

TEST(Ext4Image, RefusesDamagedImagesWithAClearMessage) {
    TempFolder folder;
    // No metadata checksums, so that a changed field is read rather than caught by its checksum.
    const Bytes plain = FileBytes(
        MakeImage(folder, "plain.img", "-b 4096 -O ^64bit,^metadata_csum,^has_journal", "8M"));
    const Bytes checked =
        FileBytes(MakeImage(folder, "csum.img", "-b 4096 -O metadata_csum", "8M"));
    RunQuietly("img2simg '" + (folder / "plain.img") + "' '" + (folder / "plain.simg") + "'");
    const Bytes sparse = FileBytes(folder / "plain.simg");
    // The primary superblock always starts at byte 1024 of an ext4 image.
    constexpr std::size_t kSuper = 1024;
    constexpr std::size_t kDescriptors = 4096; // block 1 of a 4 KiB file system

    struct Case {
        const char* name;
        std::function<Bytes()> make;
        const char* says;
    };
    // Each case builds bad image bytes and names a fragment its failure message must contain. The
    // lambdas capture the fixture buffers by reference but copy them before changing anything, so
    // one case cannot affect another.
    const Case cases[] = {
        {"empty file", [] { return Bytes(); }, "放不下超级块"},
        {"only a boot sector", [] { return Bytes(1500, 0); }, "放不下超级块"},
        {"random bytes", [] { return RandomBytes(1 << 20, 11); }, "超级块标识不符"},
        {"zeroed superblock",
         [&] {
             Bytes bytes = plain;
             std::fill_n(bytes.begin() + kSuper, 1024, 0);
             return bytes;
         },
         "超级块标识不符"},
        {"truncated to half",
         [&] { return Bytes(plain.begin(), plain.begin() + plain.size() / 2); }, "镜像不完整"},
        {"truncated inside the group descriptors",
         [&] { return Bytes(plain.begin(), plain.begin() + kDescriptors + 10); }, "镜像不完整"},
        {"absurd block size",
         [&] {
             Bytes bytes = plain;
             // A log block size of 30 would mean blocks of 1024 << 30 bytes, which must be refused
             // as damage.
             Patch(bytes, kSuper + 24, 30); // s_log_block_size
             return bytes;
         },
         "超级块已损坏"},
        {"no inodes per group",
         [&] {
             Bytes bytes = plain;
             Patch(bytes, kSuper + 40, 0); // s_inodes_per_group
             return bytes;
         },
         "超级块已损坏"},
        {"unknown incompatible feature",
         [&] {
             Bytes bytes = plain;
             // ORs in bit 31 while keeping the existing incompatible flags, so only that one bit
             // differs from a good image. The message names the bit by its number.
             Patch(bytes, kSuper + 0x60, Le32(&bytes[kSuper + 0x60]) | 0x80000000u);
             return bytes;
         },
         "不支持的特性：FEATURE_I31"},
        {"inode table outside the file system",
         [&] {
             Bytes bytes = plain;
             // Points group 0's inode table far beyond the 2048 blocks that an 8 MiB file system
             // with 4 KiB blocks has.
             Patch(bytes, kDescriptors + 8, 0xFFFFFF00u); // bg_inode_table of group 0
             return bytes;
         },
         "inode 表的位置不合理"},
        {"superblock checksum",
         [&] {
             Bytes bytes = checked;
             // Flipping one bit of the label leaves every field plausible, so only the metadata
             // checksum can reveal the change.
             bytes[kSuper + 0x78] ^= 1; // a letter of the label
             return bytes;
         },
         "校验和不符"},
        {"sparse chunks short of the header's count",
         [&] {
             Bytes bytes = sparse;
             // Raising the header's total block count by one leaves the chunks covering one block
             // fewer than the header claims.
             Patch(bytes, 16, Le32(&bytes[16]) + 1); // total_blks
             return bytes;
         },
         "sparse 镜像已损坏"},
        {"sparse file cut short",
         [&] { return Bytes(sparse.begin(), sparse.begin() + sparse.size() - 100); },
         "sparse 镜像不完整"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / "bad.img";
        // Every case overwrites the same bad.img. The message must name both the problem and the
        // path.
        WriteBytes(path, c.make());
        const std::string message = OpenFailure(path);
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        EXPECT_NE(message.find(path), std::string::npos) << message;
    }
}

TEST(Ext4Image, OpensAnImageOver4GiBAndReadsAFileAbove4GiB) {
    TempFolder folder;
    // The image is 5 GiB in size but mostly unwritten, so only 256 MiB of free space is required.
    if (std::filesystem::space(folder.Path()).available < (std::uint64_t{256} << 20)) {
        GTEST_SKIP() << "not enough free disk space for the image";
    }
    const std::string image = folder / "big.img";
    const Bytes far = RandomBytes(100000, 12);
    WriteBytes(folder / "far.bin", far);
    // Blocks up to about 4.2 GiB go to a file of unwritten extents (nothing is
    // written for them), so the next file lands above 4 GiB.
    RunQuietly("mke2fs -q -F -t ext4 -b 4096 -O ^has_journal '" + image + "' 5G");
    RunQuietly("debugfs -w -R 'write /dev/null /filler' '" + image + "'");
    // The filler starts empty, then reserves 1100000 blocks. At 4 KiB that is 4505600000 bytes,
    // more than 4 GiB (4294967296), so the next allocation lands above 4 GiB.
    RunQuietly("debugfs -w -R 'fallocate /filler 0 1100000' '" + image + "'");
    RunQuietly("debugfs -w -R 'write \"" + (folder / "far.bin") + "\" /far.bin' '" + image + "'");
    const std::string blocks = Capture("debugfs -R 'blocks /far.bin' '" + image + "'");
    // stoull parses the first block number debugfs prints. It must exceed 4 GiB / 4096 = 1048576,
    // which proves the file's data starts above 4 GiB.
    ASSERT_GT(std::stoull(blocks), (std::uint64_t{4} << 30) / 4096) << blocks;

    const Ext4Image opened = Ext4Image::OpenRead(image);
    const Ext4Parameters params = ReadExt4Parameters(opened);
    // The image is raw with nothing after the file system, so both sizes equal the 5 GiB given to
    // mke2fs.
    EXPECT_EQ(params.fsSize, std::uint64_t{5} << 30);
    EXPECT_EQ(params.imageSize, std::uint64_t{5} << 30);
    EXPECT_EQ(ReadFileFromImage(opened, "/far.bin"), far);
}

// The text of standard output while `work` runs.
template <class Work> std::string StandardOutputOf(const TempFolder& folder, Work&& work) {
    const std::string path = folder / "stdout.txt";
    // Standard output is duplicated first so it can be restored. dup2 then points descriptor 1 at
    // the file, and the extra file descriptor is closed because descriptor 1 now refers to it.
    const int saved = dup(STDOUT_FILENO);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, STDOUT_FILENO);
    close(file);
    work();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // The file is read only after descriptor 1 has been restored, so nothing more is written into
    // it.
    const Bytes bytes = FileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

TEST(Ext4Image, InfoCommandPrintsOneKeyValueLineEach) {
    TempFolder folder;
    const std::string image = MakeImage(folder, "x.img", "-b 4096", "8M");
    SystemConsole console;
    int code = -1;
    const std::string out = StandardOutputOf(folder, [&] {
        code = RunCommandLine({"ext4", "info", image, "--no-pause"}, console);
    });
    EXPECT_EQ(code, kExitOk);
    std::string expected;
    for (const auto& [key, value] :
         Ext4ParameterLines(ReadExt4Parameters(Ext4Image::OpenRead(image)))) {
        // The expected text is built from the same parameter lines: "key: value" on each line, or
        // "key:" with no trailing space when the value is empty.
        expected += value.empty() ? key + ":\n" : key + ": " + value + "\n";
    }
    EXPECT_EQ(out, expected);
    EXPECT_NE(out.find("block_size: 4096\n"), std::string::npos);

    // An unknown subcommand and a missing image path both give the usage code. An unreadable image
    // gives the separate failure code.
    EXPECT_EQ(RunCommandLine({"ext4", "list", image, "--no-pause"}, console), kExitUsage);
    EXPECT_EQ(RunCommandLine({"ext4", "info", "--no-pause"}, console), kExitUsage);
    WriteBytes(folder / "bad.img", RandomBytes(65536, 13));
    EXPECT_EQ(RunCommandLine({"ext4", "info", folder / "bad.img", "--no-pause"}, console),
              kExitFailed);
}

TEST(Ext4Info, TimeStampsAreUtcCalendarDates) {
    // The cases cover the epoch, both ends of the leap day 29 February 2000 (951782400 is 11016
    // days × 86400 seconds), 2^32 seconds, and the last second of year 9999.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {951868799, "2000-02-29T23:59:59Z"},
        {1700000000, "2023-11-14T22:13:20Z"},
        {4102444800, "2100-01-01T00:00:00Z"},
        {std::uint64_t{1} << 32, "2106-02-07T06:28:16Z"}, // needs the high byte
        {253402300799, "9999-12-31T23:59:59Z"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(UtcTimeText(seconds), text) << seconds;
        // Each pair is checked in both directions, so formatting and parsing must be exact
        // inverses on these values.
        EXPECT_EQ(ParseUtcTime(text), seconds) << text;
    }
    for (const char* text :
         {"", "2000-02-29", "2000-02-29T00:00:00", "2000-13-01T00:00:00Z", "2000-01-01T24:00:00Z",
          "1969-12-31T23:59:59Z", "2000-01-01T00:00:00Zextra", "<none>"}) {
        EXPECT_FALSE(ParseUtcTime(text)) << text;
    }
}

TEST(Ext4Info, TextsFromTheImageStayOnOneLineAsUtf8) {
    // Valid UTF-8 passes through unless it is a control character. Controls, the backslash itself
    // and every byte of an invalid sequence become \xHH. Escaping the backslash means escaped
    // output cannot be confused with literal text.
    const std::pair<std::string, std::string> cases[] = {
        {"系统 /system", "系统 /system"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, // a four-byte character
        {"a\nb\tc", "a\\x0Ab\\x09c"},
        {"back\\slash", "back\\x5Cslash"},
        {"\x7F", "\\x7F"},
        {"\xFF\xFE", "\\xFF\\xFE"},
        {"\xC0\xAF", "\\xC0\\xAF"},          // overlong '/'
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"}, // a surrogate
        {"\xC2\x85", "\\xC2\\x85"},          // a C1 control
        {"\xE7\xB3", "\\xE7\\xB3"},          // cut short
        {"\xE7\xB3\xBB\xE7", "系\\xE7"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(EscapeText(bytes), text);
    }
}

} // namespace
} // namespace tandrel::kit
