/*
 * Tests ramdisk unpacking and packing against archives made by the system cpio tool and by
 * CpioWriter. UnpackRamdisk splits an archive into a folder of regular files and folders plus a
 * text record of everything else: modes, times, link counts, hard links, symlinks, special nodes,
 * trailer padding and hex case. WriteRamdiskArchive and PackRamdisk rebuild the archive from the
 * two, and the result must match the original byte for byte. Further tests cover edits to the
 * folder, concatenated archives, many same-named entries, backslashes in names, hostile archives,
 * failed unpacks that keep the old output, and malformed record lines.
 */
#include "core/failure.h"
#include "cpio/cpio_archive.h"
#include "cpio/ramdisk.h"
#include "image_tools.h"
#include "kit_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

namespace tandrel::kit {
namespace {

using namespace test;

// Wraps a path in single quotes, so spaces and Chinese characters reach the shell as one word.
std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}

// A small root file system with what ramdisks hold: folders, a hard link, a
// symlink, a FIFO, a device node (as root only), a setuid file and Chinese
// names. Returns the folder.
std::string MakeTree(const TempFolder& temp, const std::string& name) {
    const std::string tree = temp / name;
    // The && chain stops at the first failing step. adbd is 70001 bytes, not a multiple of 4, so
    // its data needs padding in the archive. touch sets mtime 1600000000, which the record test
    // expects. mknod runs only for root.
    RunQuietly("mkdir -p " + Quoted(tree) + " && cd " + Quoted(tree) +
               " && mkdir -p sbin system/etc 中文目录 empty"
               " && printf '#!/bin/sh\\necho init\\n' > init && chmod 0750 init"
               " && printf 'ro.debuggable=0\\n' > default.prop"
               " && head -c 70001 /dev/urandom > sbin/adbd && chmod 4755 sbin/adbd"
               " && ln sbin/adbd sbin/adbd.link"
               " && ln -s /system/etc etc && mkfifo fifo && echo 你好 > 中文目录/文件.txt"
               " && touch -d @1600000000 init default.prop sbin/adbd" +
               (::geteuid() == 0 ? " && mknod null c 1 3" : ""));
    return tree;
}

// `tree` archived by Debian's cpio (names without "./", the root as ".").
Bytes CpioOf(const TempFolder& temp, const std::string& tree, const std::string& format = "newc") {
    const std::string archive = temp / "made.cpio";
    // find | sort gives a fixed entry order, so the same tree always yields the same archive.
    // format selects newc or crc.
    RunQuietly("(cd " + Quoted(tree) + " && find . | sort | cpio --quiet -o -H " + format + " > " +
               Quoted(archive) + ")");
    return ReadBytes(archive);
}

Bytes ArchiveOf(const std::string& folder, const std::string& record) {
    MemoryWriter out;
    // Rebuilds the archive into memory so tests can compare its bytes directly.
    WriteRamdiskArchive(folder, record, out);
    return out.written;
}

std::vector<std::string> RecordLines(const std::string& record) {
    const Bytes bytes = ReadBytes(record);
    std::istringstream text(std::string(bytes.begin(), bytes.end()));
    std::vector<std::string> lines;
    // getline drops each newline, and a last line without one still counts.
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The record line of entry `name`.
std::string LineOf(const std::vector<std::string>& lines, const std::string& name) {
    for (const std::string& line : lines) {
        // rfind at position 0 tests for a prefix. The trailing space keeps "sbin/adbd" from
        // matching "sbin/adbd.link". If no line matches, the empty string returned makes the
        // checks that follow fail.
        if (line.rfind(name + " ", 0) == 0) {
            return line;
        }
    }
    return "";
}

// The zero bytes after an archive's trailer (beyond the name's own NUL and padding).
std::size_t PaddingAfterTrailer(const Bytes& archive) {
    // Counts zero bytes backwards from the end. The trailer's 110-byte header plus the 11-byte
    // name with its NUL makes 121, padded to 124. That NUL and its 3 padding bytes are the 4 zeros
    // subtracted.
    std::size_t zeros = 0;
    while (zeros < archive.size() && archive[archive.size() - 1 - zeros] == 0) {
        ++zeros;
    }
    return zeros - 4; // "TRAILER!!!" ends 3 bytes short of a multiple of 4
}

TEST(Ramdisk, UnpacksDebianCpioArchivesAndPacksThemBackByteForByte) {
    const TempFolder temp;
    const Bytes archive = CpioOf(temp, MakeTree(temp, "tree"));
    struct Row {
        std::string compress; // a Debian command, or empty
        CompressionFormat format;
    };
    // Every row compresses the same archive with a shell command, and UnpackRamdisk must report
    // the matching format.
    const std::vector<Row> rows = {
        {"", CompressionFormat::None},
        {"gzip -9 -n", CompressionFormat::Gzip},
        {"lz4 -l", CompressionFormat::Lz4Legacy},
        {"xz --check=crc32", CompressionFormat::Xz},
    };
    for (const Row& row : rows) {
        WriteBytes(temp / "ramdisk.cpio", archive);
        const std::string ramdisk =
            row.compress.empty() ? temp / "ramdisk.cpio" : temp / "ramdisk.cpio.out";
        if (!row.compress.empty()) {
            RunQuietly("(" + row.compress + " -c < " + Quoted(temp / "ramdisk.cpio") + " > " +
                       Quoted(ramdisk) + ")");
        }
        ScriptedConsole console;
        const std::string folder = temp / "ramdisk", record = temp / "ramdisk_record";
        // Unpacking returns the detected compression. Rebuilding from folder and record must give
        // the uncompressed original.
        EXPECT_EQ(UnpackRamdisk(ramdisk, folder, record, console), row.format);
        EXPECT_EQ(ArchiveOf(folder, record), archive) << CompressionName(row.format);

        // PackRamdisk compresses in the detected format. After the same tool decompresses it, only
        // the plain bytes need match, since compressed bytes may differ.
        PackRamdisk(folder, record, row.format, temp / "packed", console);
        const std::string plain = temp / "packed.plain";
        RunQuietly(row.compress.empty() ? "cp " + Quoted(temp / "packed") + " " + Quoted(plain)
                                        : "(" + row.compress + " -dc < " + Quoted(temp / "packed") +
                                              " > " + Quoted(plain) + ")");
        EXPECT_EQ(ReadBytes(plain), archive) << CompressionName(row.format);
    }
}

TEST(Ramdisk, FolderHoldsTheFilesAndTheRecordTheRest) {
    const TempFolder temp;
    const std::string tree = MakeTree(temp, "tree");
    const Bytes archive = CpioOf(temp, tree);
    WriteBytes(temp / "ramdisk.cpio", archive);
    ScriptedConsole console;
    const std::string folder = temp / "out", record = temp / "record";
    UnpackRamdisk(temp / "ramdisk.cpio", folder, record, console);

    EXPECT_EQ(ReadBytes(folder + "/sbin/adbd"), ReadBytes(tree + "/sbin/adbd"));
    EXPECT_EQ(ReadBytes(folder + "/中文目录/文件.txt"), ReadBytes(tree + "/中文目录/文件.txt"));
    EXPECT_TRUE(std::filesystem::is_directory(folder + "/empty"));
    // The hard link's second name, the symlink, the FIFO and the device node are not made in the
    // folder. symlink_status also catches a symlink whose target is missing.
    for (const std::string name : {"sbin/adbd.link", "etc", "fifo", "null"}) {
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder + "/" + name)))
            << name << " should live in the record only";
    }

    const std::vector<std::string> lines = RecordLines(record);
    ASSERT_GE(lines.size(), 2u);
    // The root entry comes first, as a folder with mode 0755.
    EXPECT_EQ(lines.front().substr(0, 10), ". dir 0755");
    // After name, type and mode come two zero fields, the mtime set by touch, and a link count of
    // 1.
    EXPECT_EQ(LineOf(lines, "init").substr(0, 32), "init file 0750 0 0 1600000000 1 ");
    // adbd has two names, so its link count is 2 and its setuid mode 4755 is kept.
    EXPECT_NE(LineOf(lines, "sbin/adbd").find(" file 4755 0 0 1600000000 2 "), std::string::npos);
    // In this archive the data travels with adbd.link, not with the first name sbin/adbd, and the
    // record notes which entry carries it.
    EXPECT_NE(LineOf(lines, "sbin/adbd.link").find(" first=sbin/adbd data=yes"), std::string::npos);
    EXPECT_NE(LineOf(lines, "sbin/adbd").find(" data=no"), std::string::npos);
    EXPECT_NE(LineOf(lines, "etc").find(" symlink 0777 "), std::string::npos);
    EXPECT_NE(LineOf(lines, "etc").find(" target=/system/etc"), std::string::npos);
    EXPECT_NE(LineOf(lines, "fifo").find(" fifo 0644 "), std::string::npos);
    EXPECT_NE(LineOf(lines, "中文目录/文件.txt").find(" file 0644 "), std::string::npos);
    if (::geteuid() == 0) {
        EXPECT_NE(LineOf(lines, "null").find(" char 0644 "), std::string::npos);
        EXPECT_NE(LineOf(lines, "null").find(" 1:3"), std::string::npos);
    }
    // The trailer line keeps the zero padding after the archive, so a repack can restore the exact
    // length, and notes that the headers use upper-case hex.
    EXPECT_EQ(lines.back(), "TRAILER!!! trailer 0000 0 0 0 1 0 0:0 0:0 padding=" +
                                std::to_string(PaddingAfterTrailer(archive)) + " hex=upper");
}

TEST(Ramdisk, ChangedAddedAndRemovedFilesShowInCpiosListing) {
    const TempFolder temp;
    WriteBytes(temp / "ramdisk.cpio", CpioOf(temp, MakeTree(temp, "tree")));
    ScriptedConsole console;
    const std::string folder = temp / "out", record = temp / "record";
    UnpackRamdisk(temp / "ramdisk.cpio", folder, record, console);

    WriteBytes(folder + "/default.prop", Bytes(5000, 'x'));
    std::filesystem::remove(folder + "/init");
    WriteBytes(folder + "/sbin/tool", {'t'});
    WriteBytes(folder + "/added.txt", {'a', 'b'});
    std::filesystem::create_directory(folder + "/newdir");
    // sbin/tool is new in the folder but gets a record line, so its mode 0750 comes from there.
    // added.txt and newdir have no line and get 0644 and 0755, owner root and time 0.
    std::ofstream(record, std::ios::app) << "sbin/tool file 0750\n";
    PackRamdisk(folder, record, CompressionFormat::Gzip, temp / "packed.gz", console);

    const std::string listing = Capture("gzip -dc " + Quoted(temp / "packed.gz") + " | cpio -itv");
    // The edited default.prop shows its new size, 5000.
    EXPECT_NE(listing.find("5000"), std::string::npos) << listing;
    EXPECT_NE(listing.find("-rwxr-x---   1 root     root            1 Jan  1  1970 sbin/tool"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("-rw-r--r--   1 root     root            2 Jan  1  1970 added.txt"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("drwxr-xr-x   2 root     root            0 Jan  1  1970 newdir"),
              std::string::npos)
        << listing;
    // init was removed from the folder, so it is gone from the archive, while the symlink from the
    // record is still there.
    EXPECT_EQ(listing.find(" init\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("-> /system/etc"), std::string::npos) << listing;
    // Each change report must be one whole line said by the console.
    const std::vector<std::string> expected = {"移除：init", "新增：added.txt", "新增：newdir"};
    for (const std::string& change : expected) {
        EXPECT_NE(std::find(console.said.begin(), console.said.end(), change), console.said.end())
            << change;
    }

    // What cpio extracts is what the folder held.
    RunQuietly("mkdir " + Quoted(temp / "x") + " && cd " + Quoted(temp / "x") +
               " && gzip -dc ../packed.gz | cpio --quiet -id --no-absolute-filenames");
    EXPECT_EQ(ReadBytes(temp / "x/default.prop"), Bytes(5000, 'x'));
    // The hard link extracts with the content of adbd in the folder.
    EXPECT_EQ(ReadBytes(temp / "x/sbin/adbd.link"), ReadBytes(folder + "/sbin/adbd"));
}

TEST(Ramdisk, ConcatenatedArchivesKeepTheirBoundariesAndFormats) {
    const TempFolder temp;
    const std::string first = MakeTree(temp, "first");
    const std::string second = temp / "second";
    RunQuietly("mkdir -p " + Quoted(second + "/sbin") + " && echo other > " +
               Quoted(second + "/sbin/adbd") + " && echo new > " + Quoted(second + "/extra"));
    const Bytes firstAlone = CpioOf(temp, first);
    const Bytes secondAlone = CpioOf(temp, second, "crc");
    Bytes joined = firstAlone;
    // Three 512-byte zero blocks lie between the first and second archives. They end up counted in
    // the first trailer's padding.
    Append(joined, Bytes(3 * 512, 0));
    Append(joined, secondAlone);
    // An archive written the way Android's mkbootfs does: lower-case hex,
    // names without a root entry, no padding after its trailer.
    const std::vector<std::pair<std::string, Bytes>> files = {{"vendor", {}}, {"vendor/x", {'v'}}};
    MemoryWriter third;
    CpioWriter writer(third);
    // Inode numbers count up from 300000, and the trailer takes the next one.
    std::uint32_t ino = 300000;
    for (const auto& [name, data] : files) {
        CpioHeader header;
        header.ino = ino++;
        header.mode = data.empty() ? (kCpioDirectory | 0755) : (kCpioFile | 0644);
        header.nlink = 1;
        header.fileSize = static_cast<std::uint32_t>(data.size());
        writer.Begin({name, header, CpioFormat::Newc, false, 0});
        writer.WriteData(data);
    }
    CpioHeader trailer;
    trailer.ino = ino;
    trailer.nlink = 1;
    writer.Begin({"TRAILER!!!", trailer, CpioFormat::Newc, false, 0});
    writer.Close();
    Append(joined, third.written);
    WriteBytes(temp / "joined.cpio", joined);

    ScriptedConsole console;
    const std::string folder = temp / "out", record = temp / "record";
    UnpackRamdisk(temp / "joined.cpio", folder, record, console);
    // The rebuild must reproduce all three archives together with the gap between the first two.
    EXPECT_EQ(ArchiveOf(folder, record), joined);
    // The second archive's sbin/adbd clashes with the first's, so it is unpacked as sbin/adbd~2.
    EXPECT_EQ(ReadBytes(folder + "/sbin/adbd~2"), Bytes({'o', 't', 'h', 'e', 'r', '\n'}));
    const std::vector<std::string> lines = RecordLines(record);
    std::vector<std::string> trailers;
    for (const std::string& line : lines) {
        if (line.rfind("TRAILER!!! ", 0) == 0) {
            trailers.push_back(line.substr(line.find("padding=")));
        }
    }
    // There is one trailer line per archive. The first absorbs the 1536 zeros plus its own
    // padding. The second also records its crc format. The third, in lower-case hex with nothing
    // after it, has padding=0 and no hex=upper.
    EXPECT_EQ(
        trailers,
        (std::vector<std::string>{
            "padding=" + std::to_string(3 * 512 + PaddingAfterTrailer(firstAlone)) + " hex=upper",
            "padding=" + std::to_string(PaddingAfterTrailer(secondAlone)) + " format=crc hex=upper",
            "padding=0"}));
}

// Regular files (a trailing '/' makes a folder) as one archive, with a
// trailer unless told otherwise.
Bytes ArchiveOf(const std::vector<std::pair<std::string, Bytes>>& files,
                CpioFormat format = CpioFormat::Newc, bool trailer = true) {
    MemoryWriter out;
    CpioWriter writer(out);
    std::uint32_t ino = 1;
    for (const auto& [name, data] : files) {
        CpioHeader header;
        header.ino = ino++;
        header.mode = name.back() == '/' ? (kCpioDirectory | 0755) : (kCpioFile | 0644);
        header.nlink = 1;
        header.fileSize = static_cast<std::uint32_t>(data.size());
        // The byte sum of the data goes into check, which the crc format verifies on unpack (see
        // the wrong-sum row below).
        for (const std::uint8_t byte : data) {
            header.check += byte;
        }
        writer.Begin({name, header, format, false, 0});
        writer.WriteData(data);
    }
    if (trailer) {
        // The trailer gets an all-zero header.
        writer.Begin({"TRAILER!!!", CpioHeader{}, format, false, 0});
    }
    writer.Close();
    return out.written;
}

Bytes Patched(Bytes bytes, std::size_t at, const std::string& text) {
    // Overwrites bytes at the given offset with text. The caller keeps at + text.size() inside the
    // buffer.
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
}

// 20,000 entries of one folder, half of them one name again and again: safe
// names found by looking at every earlier name take minutes.
TEST(Ramdisk, ManyEntriesOfOneFolderUnpackInLinearTime) {
    constexpr std::size_t kPairs = 10000;
    std::vector<std::pair<std::string, Bytes>> files = {{"d/", {}}};
    for (std::size_t i = 0; i < kPairs; ++i) {
        // Every second entry is d/same. The first copy keeps that name and later ones become
        // d/same~2 to d/same~10000, so d holds 10000 + 10000 names.
        files.push_back({"d/f" + std::to_string(i), {}});
        files.push_back({"d/same", {}});
    }
    const TempFolder temp;
    const Bytes archive = ArchiveOf(files);
    WriteBytes(temp / "ramdisk", archive);
    ScriptedConsole console;
    UnpackRamdisk(temp / "ramdisk", temp / "out", temp / "record", console);
    EXPECT_EQ(FolderNames(temp.Path() / "out" / "d").size(), 2 * kPairs);
    EXPECT_TRUE(std::filesystem::is_regular_file(temp / "out/d/same~10000"));
    // The renamed entries still rebuild into the original archive.
    EXPECT_EQ(ArchiveOf(temp / "out", temp / "record"), archive);
}

// '\' is a character of a name here: a folder "x\y\z" is one folder, never
// "x" and "x\y" around it that a repack would add to the archive.
TEST(Ramdisk, BackslashesInNamesAreNoSeparatorsHere) {
    const Bytes archive = ArchiveOf(
        {{"x\\y\\z/", {}}, {"x\\y\\z/f", {'1'}}, {"a\\b", {'2'}}, {"c\\", {'3'}}}, CpioFormat::Crc);
    const TempFolder temp;
    WriteBytes(temp / "ramdisk", archive);
    ScriptedConsole console;
    UnpackRamdisk(temp / "ramdisk", temp / "out", temp / "record", console);
    // Only three top-level names appear, each whole, with no folders x or x\y split out.
    EXPECT_EQ(FolderNames(temp.Path() / "out"),
              (std::vector<std::string>{"a\\b", "c\\", "x\\y\\z"}));
    EXPECT_EQ(ReadBytes(temp / "out/x\\y\\z/f"), Bytes{'1'});
    for (const std::string& line : RecordLines(temp / "record")) {
        EXPECT_EQ(line.find("stored="), std::string::npos) << line;
    }
    console.said.clear();
    PackRamdisk(temp / "out", temp / "record", CompressionFormat::None, temp / "packed", console);
    EXPECT_EQ(ReadBytes(temp / "packed"), archive);
    // The only line said is the packing line for out with none, so no entry was reported added or
    // removed.
    EXPECT_EQ(console.said, std::vector<std::string>{"已打包 out（none）"});
}

TEST(Ramdisk, RefusesHostileArchivesAndWritesNothing) {
    const Bytes data = {'d', 'a', 't', 'a', '!'};
    const Bytes good = ArchiveOf({{"sbin/", {}}, {"abcd", data}});
    // The first entry is a 110-byte header plus "sbin/" and its NUL, 116 bytes. That is already a
    // multiple of 4 and carries no data, so the second header starts there.
    const std::size_t second = 116; // where the second header starts
    Bytes garbage = good;
    Append(garbage, {0, 0, 0, 0, 'x'});
    Bytes badSum = ArchiveOf({{"abcd", data}}, CpioFormat::Crc);
    // Fields are 8 hex digits after the 6-byte magic, so field 12 at 6 + 96 = 102 is the checksum.
    // It is set to 1, which doesn't match the data.
    badSum = Patched(badSum, 6 + 8 * 12, "00000001");
    struct Row {
        std::string name;
        Bytes archive;
        std::string message;
    };
    // Offsets used: second + 112 lies inside the name abcd; + 6 + 88 is the name size; + 6 + 48 is
    // the file size; + 6 + 8 is the mode; and second + 116 + 5 is the first padding byte after the
    // 5 data bytes.
    const std::vector<Row> rows = {
        {"parent", ArchiveOf({{"../x", data}}), ".."},
        {"absolute", ArchiveOf({{"/x", data}}), "绝对路径"},
        {"parent inside", ArchiveOf({{"sbin/../../x", data}}), ".."},
        {"NUL inside a name", Patched(good, second + 110 + 2, std::string(1, '\0')), "NUL"},
        {"huge name size", Patched(good, second + 6 + 8 * 11, "FFFFFFFF"), "名称长度"},
        {"size past the end", Patched(good, second + 6 + 8 * 6, "7FFFFFF0"), "截断"},
        {"cut short", Bytes(good.begin(), good.begin() + 200), "不完整"},
        {"no trailer", ArchiveOf({{"abcd", data}}, CpioFormat::Newc, false), "TRAILER"},
        {"odc magic", Patched(good, 0, "070707"), "newc"},
        {"not hex", Patched(good, 6, "0000000G"), "无效的数字"},
        {"no file type", Patched(good, second + 6 + 8, "00000000"), "类型"},
        {"data padding", Patched(good, second + 116 + 5, "x"), "填充"},
        {"garbage after the trailer", garbage, "多余"},
        {"wrong sum", badSum, "校验和"},
        {"empty", {}, "没有 cpio 档案"},
    };
    for (const Row& row : rows) {
        const TempFolder temp;
        std::filesystem::create_directory(temp / "in");
        WriteBytes(temp / "in/ramdisk", row.archive);
        ScriptedConsole console;
        try {
            UnpackRamdisk(temp / "in/ramdisk", temp / "in/out/ramdisk", temp / "in/out/record",
                          console);
            // Reaching this line means a hostile archive was unpacked without a Failure.
            ADD_FAILURE() << row.name << " was accepted";
        } catch (const Failure& failure) {
            EXPECT_NE(std::string(failure.what()).find(row.message), std::string::npos)
                << row.name << ": " << failure.what();
        }
        // Neither out nor the record was created, so a refused archive leaves only the input.
        EXPECT_EQ(FolderNames(temp.Path()), std::vector<std::string>{"in"}) << row.name;
        EXPECT_EQ(FolderNames(temp.Path() / "in"), std::vector<std::string>{"ramdisk"}) << row.name;
    }
}

TEST(Ramdisk, KeepsTheOldFolderWhenUnpackingFails) {
    const TempFolder temp;
    WriteBytes(temp / "good", ArchiveOf({{"abcd", {'1'}}}));
    WriteBytes(temp / "bad", ArchiveOf({{"abcd", {'2'}}, {"../x", {'3'}}}));
    ScriptedConsole console;
    UnpackRamdisk(temp / "good", temp / "out", temp / "record", console);
    // The failed second unpack leaves the first run's folder and record in place, with no stray
    // names left next to them.
    EXPECT_THROW(UnpackRamdisk(temp / "bad", temp / "out", temp / "record", console), Failure);
    EXPECT_EQ(ReadBytes(temp / "out/abcd"), Bytes{'1'});
    EXPECT_EQ(FolderNames(temp.Path()), (std::vector<std::string>{"bad", "good", "out", "record"}));
}

TEST(Ramdisk, AnEmptyHardLinkedFileThatGetsDataKeepsIt) {
    const TempFolder temp;
    const std::string tree = temp / "tree";
    // a and b are two names of one empty file.
    RunQuietly("mkdir " + Quoted(tree) + " && touch " + Quoted(tree + "/a") + " && ln " +
               Quoted(tree + "/a") + " " + Quoted(tree + "/b"));
    WriteBytes(temp / "ramdisk", CpioOf(temp, tree));
    ScriptedConsole console;
    UnpackRamdisk(temp / "ramdisk", temp / "out", temp / "record", console);
    // After a gets data in the folder, both names must extract with it, so the rebuilt archive
    // keeps the link and carries the new bytes.
    WriteBytes(temp / "out/a", {'n', 'e', 'w'});
    WriteBytes(temp / "packed", ArchiveOf(temp / "out", temp / "record"));
    RunQuietly("mkdir " + Quoted(temp / "x") + " && cd " + Quoted(temp / "x") +
               " && cpio --quiet -id < ../packed");
    EXPECT_EQ(ReadBytes(temp / "x/a"), Bytes({'n', 'e', 'w'}));
    EXPECT_EQ(ReadBytes(temp / "x/b"), Bytes({'n', 'e', 'w'}));
}

TEST(Ramdisk, MalformedRecordLinesNameTheirLine) {
    const TempFolder temp;
    WriteBytes(temp / "ramdisk", ArchiveOf({{"abcd", {'1'}}}));
    ScriptedConsole console;
    UnpackRamdisk(temp / "ramdisk", temp / "out", temp / "record", console);
    // The cases are: lines cut after the type or partway through the numbers; an unknown type;
    // mode 9999, which isn't octal; an unknown key; the type link; a non-numeric field; a device
    // pair without its colon; and a path that leaves the folder.
    const std::vector<std::string> lines = {
        "abcd file",
        "abcd file 0644 0 0",
        "abcd nosuchtype 0644",
        "abcd file 9999",
        "abcd file 0644 0 0 0 1 5 0:0 0:0 colour=blue",
        "abcd link 0644 0 0 0 1 5 0:0 0:0",
        "abcd file 0644 x 0 0 1 5 0:0 0:0",
        "abcd file 0644 0 0 0 1 5 00 0:0",
        "../x file 0644",
    };
    for (const std::string& line : lines) {
        WriteBytes(temp / "edited", Bytes(line.begin(), line.end()));
        MemoryWriter out;
        try {
            WriteRamdiskArchive(temp / "out", temp / "edited", out);
            ADD_FAILURE() << line << " was accepted";
        } catch (const Failure& failure) {
            const std::string message = failure.what();
            EXPECT_TRUE(message.find("第 1 行") != std::string::npos ||
                        message.find("..") != std::string::npos)
                << line << ": " << message;
        }
    }
}

} // namespace
} // namespace tandrel::kit
