// The boot image's digests and header text: known digests, the os_version
// word, escaped values, and header bytes too short or inconsistent.
#include "bootimg/boot_image.h"
#include "core/digest.h"
#include "core/failure.h"
#include "core/little_endian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace tandrel::kit {
namespace {

std::string HexDigest(DigestKind kind, const std::string& text, int repeat = 1) {
    Digest digest(kind);
    for (int i = 0; i < repeat; ++i) {
        digest.Write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    std::string hex;
    for (const std::uint8_t b : digest.Finish()) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xf];
    }
    return hex;
}

TEST(BootDigest, KnownDigests) {
    struct Row {
        DigestKind kind;
        std::string text;
        int repeat;
        std::string expected;
    };
    const Row rows[] = {
        {DigestKind::Sha1, "", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {DigestKind::Sha1, "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {DigestKind::Sha1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {DigestKind::Sha1, "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {DigestKind::Sha256, "", 1,
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {DigestKind::Sha256, "abc", 1,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {DigestKind::Sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {DigestKind::Sha256, "a", 1000000,
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(HexDigest(row.kind, row.text, row.repeat), row.expected)
            << row.text.substr(0, 10) << " x" << row.repeat;
    }
}

TEST(BootHeaderText, OsVersionWordAndBack) {
    struct Row {
        std::string version;
        std::string patch;
        std::uint32_t word;
    };
    const Row rows[] = {
        {"11.0.0", "2021-08", (11u << 25) | (21u << 4) | 8},
        {"0.0.0", "2000-00", 0},
        {"127.127.127", "2127-15", 0xffffffffu},
        {"9.1.2", "2019-12", (9u << 25) | (1u << 18) | (2u << 11) | (19u << 4) | 12},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(OsVersionWord(row.version, row.patch), row.word) << row.version;
        EXPECT_EQ(OsVersionText(row.word), row.version);
        EXPECT_EQ(PatchLevelText(row.word), row.patch);
    }
    const std::pair<std::string, std::string> bad[] = {
        {"11.0", "2021-08"},   {"11.0.0.0", "2021-08"}, {"128.0.0", "2021-08"},
        {"11..0", "2021-08"},  {"11.0.x", "2021-08"},   {"11.0.0", "1999-01"},
        {"11.0.0", "2128-01"}, {"11.0.0", "2021-16"},   {"11.0.0", "2021"},
        {"-1.0.0", "2021-01"},
    };
    for (const auto& [version, patch] : bad) {
        EXPECT_THROW(OsVersionWord(version, patch), Failure) << version << " " << patch;
    }
}

TEST(BootHeaderText, ValuesEscapeWhatALineCannotHold) {
    const std::pair<std::string, std::string> rows[] = {
        {"console=ttyS0 quiet", "console=ttyS0 quiet"},
        {"中文 ok", "中文 ok"},
        {"a\\b", "a\\x5cb"},
        {"line\nbreak", "line\\x0abreak"},
        {"trailing ", "trailing\\x20"},
        {std::string("\xff\x01", 2), "\\xff\\x01"},
    };
    for (const auto& [bytes, text] : rows) {
        EXPECT_EQ(EscapeHeaderValue(bytes), text);
    }
}

std::vector<std::uint8_t> BootV0Header(std::uint32_t pageSize, std::uint32_t kernelSize) {
    std::vector<std::uint8_t> header(std::max<std::uint32_t>(pageSize, 2048), 0);
    std::memcpy(header.data(), "ANDROID!", 8);
    PutLe32(header.data() + 8, kernelSize);
    PutLe32(header.data() + 36, pageSize);
    return header;
}

TEST(BootHeaderParse, RefusesWhatDoesNotFit) {
    const std::vector<std::uint8_t> good = BootV0Header(2048, 1000);
    EXPECT_EQ(ParseBootHeader(good, 4096).Section("kernel")->offset, 2048u);
    EXPECT_EQ(ParseBootHeader(good, 4096).dataEnd, 4096u);
    struct Row {
        const char* what;
        std::vector<std::uint8_t> head;
        std::uint64_t fileSize;
    };
    std::vector<std::uint8_t> vendorSmallHeader(4096, 0);
    std::memcpy(vendorSmallHeader.data(), "VNDRBOOT", 8);
    PutLe32(vendorSmallHeader.data() + 8, 4);
    PutLe32(vendorSmallHeader.data() + 12, 2048);
    PutLe32(vendorSmallHeader.data() + 2096, 2112);
    const Row rows[] = {
        {"kernel past the end", good, 3047},
        {"header past the end", good, 2000},
        {"cut header", std::vector<std::uint8_t>(good.begin(), good.begin() + 1000), 1000},
        {"page size 0", BootV0Header(0, 10), 4096},
        {"page size 4097", BootV0Header(4097, 10), 8192},
        {"page size 1024", BootV0Header(1024, 10), 8192},
        {"no magic", std::vector<std::uint8_t>(4096, 0), 4096},
        {"vendor 4 header size of version 3", vendorSmallHeader, 65536},
    };
    for (const Row& row : rows) {
        EXPECT_THROW(ParseBootHeader(row.head, row.fileSize), Failure) << row.what;
    }
}

} // namespace
} // namespace tandrel::kit
