// Compiled file_contexts made by hand in every version the reader knows,
// damaged in every way a length or count can be, and the text conversion.
// Files made by the SELinux tools themselves are checked in
// file_contexts_test.py.
#include "core/failure.h"
#include "io/file.h"
#include "kit_test_support.h"
#include "selinux/file_contexts_bin.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tandrel::kit::test {
namespace {

constexpr std::uint32_t kMagic = 0xf97cff8a;

// Integers in either byte order, and texts, appended to a byte string.
class BinWriter {
  public:
    // Chained appends whose byte order is fixed at construction.
    explicit BinWriter(bool bigEndian) : big_(bigEndian) {}
    BinWriter& U8(std::uint8_t v) { return Int(v, 1); }
    BinWriter& U16(std::uint16_t v) { return Int(v, 2); }
    BinWriter& U32(std::uint32_t v) { return Int(v, 4); }
    BinWriter& U64(std::uint64_t v) { return Int(v, 8); }
    BinWriter& Raw(std::string_view text) {
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        return *this;
    }
    // The text followed by one zero byte.
    BinWriter& RawNul(std::string_view text) { return Raw(text).U8(0); }
    std::size_t Size() const { return bytes_.size(); }
    Bytes& Data() { return bytes_; }

  private:
    // Emits the low size bytes of v; for 0x0102 with size 2, little-endian gives 02 01 and
    // big-endian 01 02.
    BinWriter& Int(std::uint64_t v, int size) {
        for (int i = 0; i < size; ++i) {
            const int shift = 8 * (big_ ? size - 1 - i : i);
            bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
        }
        return *this;
    }

    bool big_;
    Bytes bytes_;
};

// A mode of 0 is a rule with no file kind, written without a type flag in text.
struct Rule {
    std::string regex;
    std::uint32_t mode;
    std::string context;
};

const std::vector<Rule> kRules = {
    {"/system(/.*)?", 0, "u:object_r:system_file:s0"},
    {"/dev/block(/.*)?", kFileTypeBlock, "u:object_r:block_device:s0"},
    {"/dev/tty[0-9]*", kFileTypeCharacter, "u:object_r:tty_device:s0"},
    {"/dev/socket/.*", kFileTypeSocket, "u:object_r:socket_device:s0"},
    {"/system/bin/sh", kFileTypeRegular, "u:object_r:shell_exec:s0"},
    {"/system/bin", kFileTypeDirectory, "u:object_r:system_dir:s0"},
    {"/dev/fifo", kFileTypeFifo, "u:object_r:fifo_file:s0"},
    {"/system/lib", kFileTypeLink, "u:object_r:link_file:s0"},
    {"/data/nolabel", 0, "<<none>>"},
};

const std::vector<std::string> kLines = {
    "/system(/.*)? u:object_r:system_file:s0",
    "/dev/block(/.*)? -b u:object_r:block_device:s0",
    "/dev/tty[0-9]* -c u:object_r:tty_device:s0",
    "/dev/socket/.* -s u:object_r:socket_device:s0",
    "/system/bin/sh -- u:object_r:shell_exec:s0",
    "/system/bin -d u:object_r:system_dir:s0",
    "/dev/fifo -p u:object_r:fifo_file:s0",
    "/system/lib -l u:object_r:link_file:s0",
    "/data/nolabel <<none>>",
};

// Versions 1 to 5 as the SELinux library writes them; PCRE rules carry a
// pattern and study data, PCRE2 rules one serialized pattern.
Bytes ListVersion(std::uint32_t version, const std::string& regexVersion,
                  const std::vector<Rule>& rules = kRules) {
    // rfind from position 0 only tests the prefix, so "10.22 2016-07-29" is PCRE2 and "8.39
    // 2016-06-14" is not.
    const bool pcre2 = regexVersion.rfind("10.", 0) == 0;
    BinWriter w(false);
    w.U32(kMagic).U32(version);
    if (version >= 2) {
        // From version 2 the regex library version follows, length-prefixed without a NUL.
        w.U32(static_cast<std::uint32_t>(regexVersion.size())).Raw(regexVersion);
    }
    if (version >= 5) {
        // From version 5 a six-byte architecture string follows.
        w.U32(6).Raw("8-8-el");
    }
    // Two stems, each a length without the NUL and then NUL-terminated text: 7 for "/system", 4
    // for "/dev".
    w.U32(2).U32(7).RawNul("/system").U32(4).RawNul("/dev");
    w.U32(static_cast<std::uint32_t>(rules.size()));
    for (const Rule& rule : rules) {
        // Context and regex lengths include their NUL.
        w.U32(static_cast<std::uint32_t>(rule.context.size() + 1)).RawNul(rule.context);
        w.U32(static_cast<std::uint32_t>(rule.regex.size() + 1)).RawNul(rule.regex);
        // After the mode come two fixed 32-bit values, and version 4 adds a third.
        w.U32(rule.mode).U32(0xFFFFFFFF).U32(1);
        if (version >= 4) {
            w.U32(0);
        }
        // A five-byte regex blob, then for PCRE a three-byte study blob.
        w.U32(5).Raw("regex");
        if (!pcre2) {
            w.U32(3).Raw("std");
        }
    }
    return w.Data();
}

// The index of mode in the table, e.g. 0 for a kindless rule, 1 for a directory, 7 for a regular
// file; a mode not listed gives 8.
std::uint8_t KindOf(std::uint32_t mode) {
    static const std::uint32_t kinds[] = {0,
                                          kFileTypeDirectory,
                                          kFileTypeCharacter,
                                          kFileTypeBlock,
                                          kFileTypeSocket,
                                          kFileTypeFifo,
                                          kFileTypeLink,
                                          kFileTypeRegular};
    return static_cast<std::uint8_t>(std::find(std::begin(kinds), std::end(kinds), mode) -
                                     std::begin(kinds));
}

// Version 6: big-endian, a label table, then a tree. Regex rules are stored
// out of their line order and in two nodes; plain paths in the root and a
// child.
Bytes TreeVersion(std::uint64_t total = kRules.size()) {
    BinWriter w(true);
    // Big-endian header: version 6, library version, architecture, a 64-bit rule total, then the
    // label count.
    w.U32(kMagic).U32(6).U32(5).Raw("10.42").U32(6).Raw("8-8-el").U64(total);
    w.U32(static_cast<std::uint32_t>(kRules.size()));
    for (const Rule& rule : kRules) {
        // Labels carry 16-bit lengths and no NUL.
        w.U16(static_cast<std::uint16_t>(rule.context.size())).Raw(rule.context);
    }
    // Labels are numbered from 1, so rule i uses label i + 1.
    auto label = [](std::size_t i) { return static_cast<std::uint32_t>(i + 1); };
    // A plain rule: label, the path twice, each NUL-terminated with a 16-bit length, and its kind
    // byte.
    auto plain = [&](std::size_t i) {
        const Rule& rule = kRules[i];
        w.U32(label(i)).U16(static_cast<std::uint16_t>(rule.regex.size() + 1)).RawNul(rule.regex);
        w.U16(static_cast<std::uint16_t>(rule.regex.size() + 1)).RawNul(rule.regex);
        w.U8(KindOf(rule.mode));
    };
    // A regex rule: label, line number, pattern text, then fixed bytes and a three-byte serialized
    // pattern.
    auto regex = [&](std::size_t i, std::uint32_t line) {
        const Rule& rule = kRules[i];
        w.U32(label(i)).U32(line);
        w.U16(static_cast<std::uint16_t>(rule.regex.size() + 1)).RawNul(rule.regex);
        w.U16(4).U8(KindOf(rule.mode)).U32(3).Raw("pat");
    };
    // root: plain rules 4 and 6, regex rules 3 (line 30) and 0 (line 10)
    w.U16(1).U8(0).U32(2);
    plain(4);
    plain(6);
    w.U32(2);
    regex(3, 30);
    regex(0, 10);
    // The root has one child; the child below has none.
    w.U32(1);
    // child "dev": plain 5, 7, 8; regex rules 2 (line 25) and 1 (line 20)
    w.U16(4).RawNul("dev").U32(3);
    plain(5);
    plain(7);
    plain(8);
    w.U32(2);
    regex(2, 25);
    regex(1, 20);
    w.U32(0);
    return w.Data();
}

const std::vector<std::string> kTreeLines = {
    kLines[0], kLines[1], kLines[2], kLines[3], kLines[4],
    kLines[6], kLines[5], kLines[7], kLines[8],
};

// One text line per rule, in the order the reader yields them.
std::vector<std::string> LinesOf(const std::string& path) {
    File file = File::OpenRead(path);
    std::vector<std::string> lines;
    ReadCompiledFileContexts(
        file, [&](FileContextRule rule) { lines.push_back(FileContextsLine(rule)); });
    return lines;
}

// The message of the Failure `work` throws; fails the test when none is thrown.
TEST(FileContextsBin, EveryVersionGivesItsRulesInOrder) {
    TempFolder folder;
    const struct {
        std::string name;
        Bytes bytes;
        std::vector<std::string> lines;
    } rows[] = {
        {"v1", ListVersion(1, ""), kLines},
        {"v2 pcre", ListVersion(2, "8.39 2016-06-14"), kLines},
        {"v3 pcre", ListVersion(3, "8.39 2016-06-14"), kLines},
        {"v4 pcre", ListVersion(4, "8.38 2015-11-23"), kLines},
        {"v4 pcre2", ListVersion(4, "10.22 2016-07-29"), kLines},
        {"v5 pcre2", ListVersion(5, "10.42 2022-12-11"), kLines},
        {"v5 pcre", ListVersion(5, "8.45 2021-06-15"), kLines},
        {"v6 tree", TreeVersion(), kTreeLines},
    };
    // Each version gets its own file, so a failure names the row.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = folder / row.name;
        WriteBytes(path, row.bytes);
        EXPECT_EQ(LinesOf(path), row.lines);
    }
}

TEST(FileContextsBin, EveryCutShortFileFailsCleanly) {
    TempFolder folder;
    const struct {
        std::string name;
        Bytes bytes;
    } rows[] = {
        {"v1", ListVersion(1, "")},
        {"v3", ListVersion(3, "8.39 2016-06-14")},
        {"v5", ListVersion(5, "10.42 2022-12-11")},
        {"v6", TreeVersion()},
    };
    for (const auto& row : rows) {
        // Every prefix from 4 bytes to one byte short of the whole must fail with a message naming
        // file_contexts.bin.
        for (std::size_t size = 4; size < row.bytes.size(); ++size) {
            SCOPED_TRACE(row.name + " cut at " + std::to_string(size));
            const std::string input = folder / "in.bin";
            WriteBytes(input, Bytes(row.bytes.begin(), row.bytes.begin() + size));
            const std::string message = FailureOf([&] { LinesOf(input); });
            EXPECT_NE(message.find("file_contexts.bin"), std::string::npos) << message;
        }
    }
}

// Bytes with a 32-bit field at `offset` replaced.
Bytes Patched(Bytes bytes, std::size_t offset, std::uint32_t value, bool big = false) {
    // Writes value in the chosen byte order over the four bytes at offset.
    for (int i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * (big ? 3 - i : i)));
    }
    return bytes;
}

TEST(FileContextsBin, DamagedFieldsAreNamed) {
    const Bytes v5 = ListVersion(5, "10.42 2022-12-11");
    // magic, version, 4+16 version, 4+6 arch; stems at 38
    const std::size_t stems = 8 + 4 + 16 + 4 + 6;
    // 38, then the stem count and two stems (4 + 8 and 4 + 5), so the rule count is at 63.
    const std::size_t rules = stems + 4 + 4 + 8 + 4 + 5;
    // The first context's length field, at 67.
    const std::size_t firstContext = rules + 4;
    // Past the 26-byte context, the 14-byte regex and four 32-bit fields, so 131, the first blob's
    // length field; the mode is the field at 115.
    const std::size_t firstBlob = firstContext + 4 + 26 + 4 + 14 + 16;
    const Bytes v6 = TreeVersion();
    // 8 + 4 + 5 + 4 + 6 + 8 = 35, the label count in version 6.
    const std::size_t labels = 8 + 4 + 5 + 4 + 6 + 8;
    const struct {
        std::string name;
        Bytes bytes;
        std::string expected;
    } rows[] = {
        {"huge stem count", Patched(v5, stems, 0xFFFFFFFF), "路径前缀数"},
        {"huge rule count", Patched(v5, rules, 0xFFFFFFFF), "规则数"},
        {"context past the end", Patched(v5, firstContext, 100000), "超出文件末尾"},
        {"context of 2 GiB", Patched(v5, firstContext, 0x80000000), "不合理"},
        {"context without NUL", Patched(v5, firstContext, 25), "NUL"},
        {"blob past the end", Patched(v5, firstBlob, 0xFFFFFF00), "正则数据"},
        {"unknown mode", Patched(v5, firstContext + 4 + 26 + 4 + 14, 0100644), "文件类型"},
        {"regex version past the end", Patched(v5, 8, 0xFFFFFFF0), "正则库版本"},
        {"huge label count", Patched(v6, labels, 0x7FFFFFFF, true), "标签数"},
        {"rule total differs", TreeVersion(10), "规则总数"},
        {"v6 little-endian", Patched(v5, 4, 6), "版本 6"},
        {"v7", Patched(v6, 4, 7, true), "版本 7"},
        {"v0", Patched(v5, 4, 0), "版本 0"},
    };
    // Each row must fail with a message holding its expected fragment.
    TempFolder folder;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = folder / "in.bin";
        WriteBytes(path, row.bytes);
        const std::string message = FailureOf([&] { LinesOf(path); });
        EXPECT_NE(message.find(row.expected), std::string::npos) << message;
    }
}

TEST(FileContextsBin, RulesThatCannotBeTextAreRefused) {
    TempFolder folder;
    const struct {
        std::string name;
        Rule rule;
    } rows[] = {
        {"space in regex", {"/a b", 0, "u:object_r:x:s0"}},
        {"newline in context", {"/a", 0, "u:object_r:x:s0\n/b"}},
        {"empty regex", {"", 0, "u:object_r:x:s0"}},
        {"regex read back as a comment", {"#a", 0, "u:object_r:x:s0"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A file holding only the one rule; converting it must throw.
        WriteBytes(folder / "in.bin", ListVersion(5, "10.42", {row.rule}));
        EXPECT_FALSE(FailureOf([&] { LinesOf(folder / "in.bin"); }).empty());
    }
}

// A chain of nested stems deeper than any path: refused, not a stack overflow.
TEST(FileContextsBin, DeepTreeIsRefused) {
    // Each node has a one-letter stem, no plain rules, no regex rules and one child, so the chain
    // is 100000 deep.
    const int depth = 100000;
    BinWriter w(true);
    w.U32(kMagic).U32(6).U32(5).Raw("10.42").U32(6).Raw("8-8-el").U64(0).U32(0);
    for (int i = 0; i < depth; ++i) {
        w.U16(2).RawNul("a").U32(0).U32(0).U32(1);
    }
    TempFolder folder;
    WriteBytes(folder / "in.bin", w.Data());
    const std::string message = FailureOf([&] { LinesOf(folder / "in.bin"); });
    EXPECT_NE(message.find("嵌套过深"), std::string::npos) << message;
}

TEST(FileContextsBin, TextInputIsCheckedAndCopied) {
    TempFolder folder;
    // A comment line, a CRLF ending and no final newline must all be copied byte for byte; the
    // return value is the byte count.
    const std::string text = "# rules\n/system(/.*)? u:object_r:system_file:s0\r\n/a -- <<none>>";
    WriteBytes(folder / "text", Bytes(text.begin(), text.end()));
    EXPECT_EQ(ConvertFileContextsFile(folder / "text", folder / "out"), text.size());
    const Bytes copied = ReadBytes(folder / "out");
    EXPECT_EQ(std::string(copied.begin(), copied.end()), text);

    const std::string bad = "/system u:object_r:system_file:s0\n/a -x u:object_r:x:s0\n";
    WriteBytes(folder / "bad", Bytes(bad.begin(), bad.end()));
    const std::string message =
        FailureOf([&] { ConvertFileContextsFile(folder / "bad", folder / "out2"); });
    EXPECT_NE(message.find("第 2 行"), std::string::npos) << message;
    EXPECT_FALSE(std::filesystem::exists(folder / "out2"));
}

TEST(FileContextsBin, ReadsEitherFormAsRules) {
    TempFolder folder;
    WriteBytes(folder / "a.bin", ListVersion(5, "10.42"));
    // Binary to rules to text and back to rules must give exactly kLines.
    WriteFileContextsFile(ReadFileContextsFile(folder / "a.bin"), folder / "a.txt");
    std::vector<std::string> lines;
    for (const FileContextRule& rule : ReadFileContextsFile(folder / "a.txt")) {
        lines.push_back(FileContextsLine(rule));
    }
    EXPECT_EQ(lines, kLines);
}

} // namespace
} // namespace tandrel::kit::test
