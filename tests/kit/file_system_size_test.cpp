#include "kit_test_support.h"
#include "sdat/file_system_size.h"

#include <gtest/gtest.h>

namespace tandrel::kit {
namespace {

using namespace test;

Bytes Ext4(std::uint32_t logBlockSize, std::uint32_t blocksLow, std::uint32_t blocksHigh,
           bool is64Bit) {
    Bytes start(2048, 0);
    std::uint8_t* sb = &start[1024];
    PutLe16(sb + 0x38, 0xEF53);
    PutLe32(sb + 0x18, logBlockSize);
    PutLe32(sb + 0x04, blocksLow);
    PutLe32(sb + 0x150, blocksHigh);
    PutLe32(sb + 0x60, is64Bit ? 0x80 : 0);
    return start;
}

Bytes Erofs(std::uint8_t blockBits, std::uint32_t blocks) {
    Bytes start(2048, 0);
    std::uint8_t* sb = &start[1024];
    PutLe32(sb, 0xE0F5E1E2);
    sb[12] = blockBits;
    PutLe32(sb + 36, blocks);
    return start;
}

TEST(FileSystemSize, ReadsExt4AndErofsSuperblocks) {
    struct Row {
        Bytes start;
        std::string type; // empty: not recognised
        std::uint64_t bytes;
    };
    const std::vector<Row> rows = {
        {Ext4(2, 1000, 0, false), "ext4", 1000 * 4096},
        {Ext4(0, 1000, 0, false), "ext4", 1000 * 1024},
        {Ext4(1, 1000, 0, false), "ext4", 1000 * 2048},
        // The high half counts only with the 64bit feature.
        {Ext4(2, 1, 1, true), "ext4", ((std::uint64_t{1} << 32) + 1) * 4096},
        {Ext4(2, 1, 1, false), "ext4", 4096},
        {Ext4(7, 1000, 0, false), "", 0},
        {Ext4(2, 0, 0, false), "", 0},
        {Ext4(6, 0xFFFFFFFF, 0xFFFFFFFF, true), "", 0},
        {Erofs(12, 300), "erofs", 300 * 4096},
        {Erofs(8, 300), "", 0},
        {Erofs(12, 0), "", 0},
        {Bytes(2048, 0), "", 0},
        {Bytes(100, 0), "", 0},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto size = ReadFileSystemSize(rows[i].start);
        if (rows[i].type.empty()) {
            EXPECT_FALSE(size) << "row " << i;
            continue;
        }
        ASSERT_TRUE(size) << "row " << i;
        EXPECT_EQ(size->type, rows[i].type) << "row " << i;
        EXPECT_EQ(size->bytes, rows[i].bytes) << "row " << i;
    }
}

} // namespace
} // namespace tandrel::kit
