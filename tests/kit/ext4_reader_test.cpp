// The reader's data runs, which the command-line tests only see through the
// files they make: unwritten extents and holes are left out, block-mapped
// files come as few long runs, and the runs hold the file's bytes.
#include "ext4/ext4_reader.h"
#include "image_tools.h"
#include "kit_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace tandrel::kit {
namespace {

using namespace test;

struct ReadFile {
    std::vector<Ext4Run> runs;
    Bytes content;
};

// The runs and the content (holes as zeros) of `path` in `image`.
ReadFile Read(const std::string& image, const std::string& path) {
    Ext4Image opened = Ext4Image::OpenRead(image);
    Ext4Reader reader(opened);
    std::uint32_t inode = EXT2_ROOT_INO;
    std::string rest = path;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        inode = reader.Lookup(inode, rest.substr(0, slash)).value();
        rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
    }
    const Ext4Entry entry = reader.ReadEntry(inode, path, path);
    ReadFile file;
    reader.ForEachRun(entry, [&](const Ext4Run& run) { file.runs.push_back(run); });
    file.content.resize(entry.size);
    reader.ReadData(entry, [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), file.content.begin() + offset);
    });
    return file;
}

TEST(Ext4Reader, UnwrittenExtentsAndHolesAreNotRuns) {
    TempFolder folder;
    std::filesystem::create_directory(folder / "tree");
    const Bytes head = RandomBytes(2 * 4096, 1);
    const Bytes tail = RandomBytes(2 * 4096, 2);
    Bytes expected(16 * 4096);
    std::copy(head.begin(), head.end(), expected.begin());
    std::copy(tail.begin(), tail.end(), expected.begin() + 8 * 4096);
    WriteBytes(folder / "tree/f", expected);
    const std::string image = folder / "a.img";
    RunQuietly("truncate -s 8M '" + image + "' && mke2fs -q -F -t ext4 -b 4096 -d '" +
               (folder / "tree") + "' '" + image + "'");
    // Mapped but unwritten: what a preallocated file holds until written.
    RunQuietly("debugfs -w -R 'fallocate /f 2 5' '" + image + "'");

    const ReadFile file = Read(image, "f");
    ASSERT_EQ(file.runs.size(), 2u);
    EXPECT_EQ(file.runs[0].offset, 0u);
    EXPECT_EQ(file.runs[0].length, 2u * 4096);
    EXPECT_EQ(file.runs[1].offset, 8u * 4096);
    EXPECT_EQ(file.runs[1].length, 2u * 4096);
    EXPECT_EQ(file.content, expected);
}

TEST(Ext4Reader, BlockMapsComeAsLongRunsClippedToTheSize) {
    TempFolder folder;
    std::filesystem::create_directory(folder / "tree");
    const Bytes data = RandomBytes(300 * 1024 + 5, 3);
    WriteBytes(folder / "tree/f", data);
    const std::string image = folder / "a.img";
    RunQuietly("mke2fs -q -F -t ext3 -b 1024 -d '" + (folder / "tree") + "' '" + image + "' 4M");

    const ReadFile file = Read(image, "f");
    // 301 blocks, one by one from the block map; only the indirect blocks
    // between them may break a run.
    EXPECT_LE(file.runs.size(), 4u);
    std::uint64_t total = 0;
    for (const Ext4Run& run : file.runs) {
        EXPECT_EQ(run.offset, total);
        total += run.length;
    }
    EXPECT_EQ(total, data.size());
    EXPECT_EQ(file.content, data);
}

} // namespace
} // namespace tandrel::kit
