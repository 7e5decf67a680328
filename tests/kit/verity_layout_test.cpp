// dm-verity hash tree and FEC: sizes by Android's rules, a small tree built
// by hand from its definition, nothing written outside the tree and parity
// ranges, and every hostile layout refused with the message its row names
// and the image left as it was. The tree and parity themselves are checked
// against veritysetup and libfec's code by verity_test.py.
#include "console/console.h"
#include "core/digest.h"
#include "core/failure.h"
#include "io/volume.h"
#include "kit_test_support.h"
#include "verity/fec.h"
#include "verity/hash_tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace tandrel::kit {
namespace {

using test::FailureOf;

using test::Bytes;
using test::RandomBytes;
using test::TempFolder;

constexpr std::uint64_t kBlock = 4096;
constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

// An image file holding `bytes`, open for reading and writing.
File ImageOf(const TempFolder& folder, const Bytes& bytes) {
    File image = File::CreateNew(folder / "image");
    image.Write(bytes);
    return image;
}

Bytes Contents(File& image) {
    Bytes bytes(static_cast<std::size_t>(image.Size()));
    image.ReadExactAt(0, bytes);
    return bytes;
}

TEST(VerityLayout, TreeSizesFollowAndroid) {
    struct Row {
        std::uint64_t dataSize;
        std::uint32_t blockSize;
        DigestKind algorithm;
        std::uint64_t blocks;
    };
    const Row rows[] = {
        {kBlock, 4096, DigestKind::Sha256, 1},
        {128 * kBlock, 4096, DigestKind::Sha256, 1},
        {129 * kBlock, 4096, DigestKind::Sha256, 3},
        {129 * kBlock, 4096, DigestKind::Sha1, 3}, // SHA-1 digests take 32 bytes too
        {128 * 128 * kBlock, 4096, DigestKind::Sha256, 129},
        {128 * 128 * kBlock + 1, 4096, DigestKind::Sha256, 132},
        {std::uint64_t{1} << 30, 4096, DigestKind::Sha256, 2048 + 16 + 1},
        {std::uint64_t{4} << 30, 4096, DigestKind::Sha1, 8192 + 64 + 1},
        {1030 * 1024, 1024, DigestKind::Sha256, 33 + 2 + 1},
        {0, 4096, DigestKind::Sha256, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(HashTreeSize(row.dataSize, row.blockSize, row.algorithm),
                  row.blocks * row.blockSize)
            << row.dataSize << " in blocks of " << row.blockSize;
    }
    for (const std::uint32_t blockSize : {0u, 256u, 1000u, 4097u, 131072u}) {
        EXPECT_NE(FailureOf([&] {
                      HashTreeSize(kBlock, blockSize, DigestKind::Sha256);
                  }).find("哈希树的块大小 " + std::to_string(blockSize) + " 不可用"),
                  std::string::npos)
            << blockSize;
    }
}

TEST(VerityLayout, FecSizesFollowLibfec) {
    struct Row {
        std::uint64_t dataSize;
        std::uint32_t roots;
        std::uint64_t blocks;
    };
    const Row rows[] = {
        {kBlock, 2, 2},
        {253 * kBlock, 2, 2},
        {254 * kBlock, 2, 4},
        {231 * kBlock + 1, 24, 48},
        {(std::uint64_t{1} << 30) + 2065 * kBlock, 2, 2 * 1045},
        {0, 2, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(FecSize(row.dataSize, row.roots, 4096), row.blocks * kBlock)
            << row.dataSize << " with " << row.roots << " roots";
    }
    struct Refused {
        std::uint64_t dataSize;
        std::uint32_t roots;
        std::uint32_t blockSize;
        const char* message;
    };
    const Refused refused[] = {
        {kBlock, 0, 4096, "FEC 的校验字节数 0 不可用"},
        {kBlock, 255, 4096, "FEC 的校验字节数 255 不可用"},
        {kBlock, 2, 1024, "FEC 的块大小 1024 不可用"},
        {kLargest, 254, 4096, "过大"},
    };
    for (const Refused& row : refused) {
        EXPECT_NE(
            FailureOf([&] { FecSize(row.dataSize, row.roots, row.blockSize); }).find(row.message),
            std::string::npos)
            << row.message;
    }
}

// Two data blocks and a salt: the tree is one block holding both salted
// hashes, the root the salted hash of that block.
TEST(VerityLayout, SmallTreeIsBuiltByItsDefinition) {
    for (const DigestKind algorithm : {DigestKind::Sha1, DigestKind::Sha256}) {
        const Bytes salt = {1, 2, 3};
        const Bytes data = RandomBytes(2 * kBlock, 1);
        const auto salted = [&](std::span<const std::uint8_t> block) {
            Digest digest(algorithm);
            digest.Write(salt);
            digest.Write(block);
            return digest.Finish();
        };
        Bytes tree(kBlock);
        for (std::size_t i = 0; i < 2; ++i) {
            const Bytes sum = salted(std::span(data).subspan(i * kBlock, kBlock));
            std::copy(sum.begin(), sum.end(), tree.begin() + static_cast<std::ptrdiff_t>(i * 32));
        }
        // The image: a block before the data, the data, a gap, the tree, a block after.
        const Bytes around = RandomBytes(kBlock, 2);
        Bytes before = around;
        test::Append(before, data);
        test::Append(before, around);
        test::Append(before, Bytes(kBlock, 0xEE));
        test::Append(before, around);
        TempFolder folder;
        File image = ImageOf(folder, before);
        const HashTreeLayout layout{kBlock, 2 * kBlock, 4 * kBlock, kBlock, 4096, algorithm, salt};
        EXPECT_EQ(WriteHashTree(image, layout), salted(tree));
        Bytes expected = before;
        std::copy(tree.begin(), tree.end(), expected.begin() + 4 * kBlock);
        EXPECT_EQ(Contents(image), expected);
    }
}

// The parity's range is overwritten whole, whatever it held, and nothing
// around it is touched.
TEST(VerityLayout, ParityIsWrittenInItsRangeAlone) {
    const Bytes data = RandomBytes(300 * kBlock, 3);
    const Bytes after = RandomBytes(kBlock, 4);
    std::vector<Bytes> results;
    for (const std::uint8_t fill : {0xEE, 0x11}) {
        Bytes before = data;
        test::Append(before, Bytes(4 * kBlock, fill));
        test::Append(before, after);
        TempFolder folder;
        File image = ImageOf(folder, before);
        WriteFec(image, {0, data.size(), data.size(), 4 * kBlock, 2, 4096});
        results.push_back(Contents(image));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), results.back().begin()));
        EXPECT_TRUE(std::equal(after.begin(), after.end(), results.back().end() - kBlock));
    }
    EXPECT_EQ(results[0], results[1]);
}

TEST(VerityLayout, StopRequestEndsTheWork) {
    TempFolder folder;
    File image = ImageOf(folder, RandomBytes(16 * kBlock, 7));
    RequestStop();
    const std::string tree = FailureOf([&] {
        WriteHashTree(image, {0, 8 * kBlock, 8 * kBlock, kBlock, 4096, DigestKind::Sha1, {}});
    });
    const std::string fec = FailureOf([&] {
        WriteFec(image, {0, 8 * kBlock, 8 * kBlock, 2 * kBlock, 2, 4096});
    });
    ClearStopRequest();
    EXPECT_NE(tree.find("已按用户要求停止"), std::string::npos) << tree;
    EXPECT_NE(fec.find("已按用户要求停止"), std::string::npos) << fec;
}

// Every byte of tree and parity counts for the free-space watch: with the
// watch a byte short of asking again and the volume nearly full, the first
// write ends the work.
TEST(VerityLayout, WritesAreWatchedForFreeSpace) {
    TempFolder folder;
    File image = ImageOf(folder, RandomBytes(16 * kBlock, 8));
    SimulateVolume([](const std::string&) { return VolumeSpace{kSpaceReserve / 4, 1u << 30}; });
    const std::function<void()> writers[] = {
        [&] {
            WriteHashTree(image, {0, 8 * kBlock, 8 * kBlock, kBlock, 4096, DigestKind::Sha1, {}});
        },
        [&] {
            WriteFec(image, {0, 8 * kBlock, 8 * kBlock, 2 * kBlock, 2, 4096});
        },
    };
    for (const std::function<void()>& write : writers) {
        const SpaceWatch watch(folder / "image");
        CountWrittenBytes(kSpaceCheckInterval - 1);
        const std::string failure = FailureOf(write);
        EXPECT_NE(failure.find("磁盘空间不足"), std::string::npos) << failure;
    }
    SimulateVolume(nullptr);
}

// The image: 8 data blocks from block 1, room for the tree at block 10 and
// for the parity at block 12, 14 blocks in all.
constexpr std::uint64_t kImageSize = 14 * kBlock;

HashTreeLayout GoodTree() {
    return {kBlock, 8 * kBlock, 10 * kBlock, kBlock, 4096, DigestKind::Sha256, {7}};
}

FecLayout GoodFec() {
    return {kBlock, 9 * kBlock, 12 * kBlock, 2 * kBlock, 2, 4096};
}

TEST(VerityLayout, HostileTreeLayoutsAreRefused) {
    struct Row {
        const char* what;
        std::function<void(HashTreeLayout&)> change;
        const char* message;
    };
    const Row rows[] = {
        {"good", [](HashTreeLayout&) {}, "(no failure)"},
        {"no data", [](HashTreeLayout& l) { l.dataSize = 0; }, "数据大小 0 不是块大小"},
        {"part block", [](HashTreeLayout& l) { l.dataSize -= 1; }, "不是块大小 4096 的正整数倍"},
        {"block size", [](HashTreeLayout& l) { l.blockSize = 3000; }, "块大小 3000 不可用"},
        {"salt", [](HashTreeLayout& l) { l.salt.resize(257); }, "盐长 257 字节"},
        {"tree size", [](HashTreeLayout& l) { l.treeSize = 2 * kBlock; }, "大小为 8192，应为 4096"},
        {"data past the end", [](HashTreeLayout& l) { l.dataOffset = 7 * kBlock; },
         "哈希树的数据（偏移 28672，大小 32768）超出了镜像的大小 57344"},
        {"tree past the end", [](HashTreeLayout& l) { l.treeOffset = kImageSize - 1; },
         "哈希树（偏移 57343，大小 4096）超出了镜像的大小"},
        {"offset that wraps", [](HashTreeLayout& l) { l.treeOffset = kLargest - 100; },
         "超出了镜像的大小"},
        {"data offset that wraps", [](HashTreeLayout& l) { l.dataOffset = kLargest - 4095; },
         "哈希树的数据（偏移 18446744073709547520，大小 32768）超出了镜像的大小"},
        {"overlap", [](HashTreeLayout& l) { l.treeOffset = 8 * kBlock; },
         "哈希树与它所校验的数据重叠"},
        {"tree before the data overlapping",
         [](HashTreeLayout& l) {
             l.treeOffset = 0;
             l.dataOffset = kBlock / 2;
         },
         "重叠"},
    };
    const Bytes before = RandomBytes(kImageSize, 5);
    for (const Row& row : rows) {
        TempFolder folder;
        File image = ImageOf(folder, before);
        HashTreeLayout layout = GoodTree();
        row.change(layout);
        EXPECT_NE(FailureOf([&] { WriteHashTree(image, layout); }).find(row.message),
                  std::string::npos)
            << row.what << ": " << FailureOf([&] { WriteHashTree(image, layout); });
        if (std::string(row.message) != "(no failure)") {
            EXPECT_EQ(Contents(image), before) << row.what;
        }
    }
}

TEST(VerityLayout, HostileFecLayoutsAreRefused) {
    struct Row {
        const char* what;
        std::function<void(FecLayout&)> change;
        const char* message;
    };
    const Row rows[] = {
        {"good", [](FecLayout&) {}, "(no failure)"},
        {"no data", [](FecLayout& l) { l.dataSize = 0; }, "FEC 的数据大小 0 不是块大小"},
        {"part block", [](FecLayout& l) { l.dataSize -= 1; }, "不是块大小 4096 的正整数倍"},
        {"roots", [](FecLayout& l) { l.roots = 0; }, "校验字节数 0 不可用"},
        {"block size", [](FecLayout& l) { l.blockSize = 8192; }, "块大小 8192 不可用"},
        {"parity size with a header", [](FecLayout& l) { l.fecSize += kBlock; },
         "FEC 的大小为 12288，应为 8192"},
        {"data past the end", [](FecLayout& l) { l.dataOffset = 6 * kBlock; },
         "FEC 的数据（偏移 24576，大小 36864）超出了镜像的大小 57344"},
        {"parity past the end", [](FecLayout& l) { l.fecOffset = 13 * kBlock; },
         "FEC（偏移 53248，大小 8192）超出了镜像的大小"},
        {"offset that wraps", [](FecLayout& l) { l.fecOffset = kLargest - kBlock; },
         "超出了镜像的大小"},
        {"overlap", [](FecLayout& l) { l.fecOffset = 9 * kBlock; }, "FEC 与它所保护的数据重叠"},
    };
    const Bytes before = RandomBytes(kImageSize, 6);
    for (const Row& row : rows) {
        TempFolder folder;
        File image = ImageOf(folder, before);
        FecLayout layout = GoodFec();
        row.change(layout);
        EXPECT_NE(FailureOf([&] { WriteFec(image, layout); }).find(row.message), std::string::npos)
            << row.what << ": " << FailureOf([&] { WriteFec(image, layout); });
        if (std::string(row.message) != "(no failure)") {
            EXPECT_EQ(Contents(image), before) << row.what;
        }
    }
}

} // namespace
} // namespace tandrel::kit
