#include "core/failure.h"
#include "kit_test_support.h"
#include "selinux/file_contexts.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tandrel::kit {
namespace {

using namespace test;

constexpr std::uint32_t kFile = 0100644;
constexpr std::uint32_t kDirectory = 0040755;
constexpr std::uint32_t kLink = 0120777;

// What the SELinux library's own lookup answers, or "" for no label.
std::string ReferenceLookup(const std::string& contexts, const std::string& path,
                            std::uint32_t mode) {
    const std::string command = "selabel_lookup -b file -f '" + contexts + "' -k '" + path +
                                "' -t " + std::to_string(mode) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[512];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    if (pipe != nullptr) {
        pclose(pipe);
    }
    const std::string prefix = "Default context: ";
    if (output.rfind(prefix, 0) != 0) {
        return "";
    }
    output = output.substr(prefix.size());
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
        output.pop_back();
    }
    return output;
}

TEST(FileContexts, LabelsPathsAsTheSelinuxLibraryDoes) {
    // The SELinux library takes ASCII rules only: other bytes are escaped.
    const std::string chinese = EscapeFileContextsPath("/system/中文") + "/.*";
    const std::string text =
        "# comment\n"
        "\n"
        "/system(/.*)?\t\tu:object_r:system_file:s0\n"
        "/system/bin(/.*)?\tu:object_r:system_bin:s0\n"
        "/system/bin/sh\t--\tu:object_r:shell_exec:s0\n"
        "/system/bin/exact\tu:object_r:exact:s0\n"       // plain: moved to the end
        "/system/bin/e.act\tu:object_r:regex_after:s0\n" // matches "exact" too, but loses
        "/system/etc\t-d\tu:object_r:etc_dir:s0\n"
        "/system/etc/a|/system/etc/b.*\tu:object_r:alternation:s0\n"
        "/system/lib/libc\\.so\tu:object_r:escaped:s0\n" // escaped: a plain path
        "/system/app/\\x20name\tu:object_r:space:s0\n" +
        chinese +
        "\tu:object_r:chinese:s0\n"
        "/system/none(/.*)?\t<<none>>\n"
        "/system/bin/sh\t-l\tu:object_r:sh_link:s0\r\n";
    const std::vector<FileContextRule> rules = ParseFileContexts(text);
    ASSERT_EQ(rules.size(), 12u);
    TempFolder folder;
    const std::string contexts = folder / "file_contexts";
    WriteBytes(contexts, Bytes(text.begin(), text.end()));
    const FileContextMatcher matcher(rules);
    const std::vector<std::pair<std::string, std::uint32_t>> lookups = {
        {"/system", kDirectory},
        {"/system/bin", kDirectory},
        {"/system/bin/sh", kFile},
        {"/system/bin/sh", kLink},
        {"/system/bin/sh", 0},
        {"/system/bin/exact", kFile},
        {"/system/bin/eXact", kFile},
        {"/system/etc", kDirectory},
        {"/system/etc", kFile},
        {"/system/etc/a", kFile},
        {"/system/etc/bz", kFile},
        {"/other/system/etc/bz", kFile},
        {"/system/etc/ab", kFile},
        {"/system/lib/libc.so", kFile},
        {"/system/lib/libcxso", kFile},
        {"/system/app/ name", kFile},
        {"/system/中文/文件", kFile},
        {"/system/none/x", kFile},
        {"/vendor/x", kFile},
        {"/system/bin/a\nb", kFile},
        {"/system/etc/a/deeper", kFile},
        {"/systemx/bin/sh", kFile},
    };
    for (const auto& [path, mode] : lookups) {
        const std::string expected = ReferenceLookup(contexts, path, mode);
        EXPECT_EQ(matcher.Lookup(path, mode).value_or(""), expected)
            << path << " mode " << std::oct << mode;
    }
    // The oracle answered something for most of them.
    EXPECT_EQ(ReferenceLookup(contexts, "/system/bin/exact", kFile), "u:object_r:exact:s0");
}

TEST(FileContexts, RefusesMalformedLinesNamingThem) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"/a\n/b\n", "第 1 行"},
        {"/a u:r:x\n/b -x u:r:y\n", "第 2 行：未知的文件类型 -x"},
        {"/a u:r:x\n\n/b -- u:r:y extra\n", "第 3 行"},
    };
    for (const auto& [text, message] : rows) {
        try {
            ParseFileContexts(text);
            ADD_FAILURE() << text << " was accepted";
        } catch (const Failure& failure) {
            EXPECT_NE(std::string(failure.what()).find(message), std::string::npos)
                << failure.what();
        }
    }
    try {
        FileContextMatcher matcher(ParseFileContexts("/ok u:r:x\n/bad(  u:r:y\n"));
        FAIL() << "a bad regex was compiled";
    } catch (const Failure& failure) {
        EXPECT_NE(std::string(failure.what()).find("第 2 行"), std::string::npos) << failure.what();
    }
}

TEST(FileContexts, EscapedPathsMatchOnlyThemselvesAsTheSelinuxLibrarySees) {
    // In the first component an escaped byte is a class of one byte: the
    // SELinux library would compare "/a\x20b" literally with a path's "/a b".
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"/system/bin/sh", "/system/bin/sh"},
        {"/a b", "/a[\\x20]b"},
        {"/a.b", "/a[\\x2E]b"},
        {"/x(1)[2]{3}+*?|^$\\",
         "/x[\\x28]1[\\x29][\\x5B]2[\\x5D][\\x7B]3[\\x7D][\\x2B][\\x2A][\\x3F]"
         "[\\x7C][\\x5E][\\x24][\\x5C]"},
        {"/中", "/[\\xE4][\\xB8][\\xAD]"},
        {"/t\tn\n\x7f", "/t[\\x09]n[\\x0A][\\x7F]"},
        {"/system/a b/中.x", "/system/a\\x20b/\\xE4\\xB8\\xAD\\.x"},
        {"/dir with spaces/file", "/dir[\\x20]with[\\x20]spaces/file"},
        {"/中文/文件 1",
         "/[\\xE4][\\xB8][\\xAD][\\xE6][\\x96][\\x87]/\\xE6\\x96\\x87\\xE4\\xBB\\xB6\\x201"},
        {"/ctl\x01/x", "/ctl[\\x01]/x"},
        {"/a]b)c}d\\e/f", "/a[\\x5D]b[\\x29]c[\\x7D]d[\\x5C]e/f"},
        {"/a.b/c.d", "/a[\\x2E]b/c\\.d"},
    };
    TempFolder folder;
    const std::string contexts = folder / "file_contexts";
    for (const auto& [path, escaped] : rows) {
        EXPECT_EQ(EscapeFileContextsPath(path), escaped);
        const std::string text = EscapeFileContextsPath(path) + " u:r:only:s0\n";
        const FileContextMatcher matcher(ParseFileContexts(text));
        EXPECT_EQ(matcher.Lookup(path, kFile).value_or(""), "u:r:only:s0") << escaped;
        EXPECT_FALSE(matcher.Lookup(path + "x", kFile)) << escaped;
        if (path.find_first_of("\t\n\x01\\'") == std::string::npos) { // the shell can pass it
            WriteBytes(contexts, Bytes(text.begin(), text.end()));
            EXPECT_EQ(ReferenceLookup(contexts, path, kFile), "u:r:only:s0") << escaped;
        }
    }
}

} // namespace
} // namespace tandrel::kit
