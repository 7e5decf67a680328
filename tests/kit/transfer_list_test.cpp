#include "core/failure.h"
#include "sdat/transfer_list.h"

#include <gtest/gtest.h>

namespace tandrel::kit {
namespace {

TEST(TransferList, ReadsEveryVersionOfAFullUpdate) {
    struct Row {
        std::string text;
        int version;
        std::uint64_t newBlocks;
        std::uint64_t endBlock;
        std::size_t commands;
    };
    const std::vector<Row> rows = {
        {"1\n10\nerase 2,0,20\nnew 4,0,5,10,15\n", 1, 10, 20, 2},
        {"2\n10\n0\n0\nnew 2,0,10\nzero 2,10,12\n", 2, 10, 12, 2},
        {"3\n4\n1\n4\nstash 0 2,0,4\nnew 2,0,4\nfree 0\n", 3, 4, 4, 3},
        {"4\r\n3\r\n0\r\n0\r\nerase 2,3,8\r\nnew 2,0,3\r\nzero 2,3,8\r\n", 4, 3, 8, 3},
        // Blank lines and extra spaces are tolerated.
        {"4\n2\n0\n0\n\nnew  2,5,7\n\n\n", 4, 2, 7, 1},
        {"4\n0\n0\n0\n", 4, 0, 0, 0},
        {"4\n1\n0\n0\nnew 2,4294967295,4294967296\n", 4, 1, 4294967296, 1},
        // AOSP's tools count zero blocks in line 2 as well (erase never).
        {"1\n8\nerase 2,0,20\nnew 2,0,5\nzero 2,5,8\n", 1, 5, 20, 3},
        {"4\n12\n0\n0\nerase 2,12,20\nnew 2,0,4\nzero 2,4,8\nnew 2,8,10\nzero 2,10,12\n", 4, 6, 20,
         5},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const TransferList list = ParseTransferList(rows[i].text);
        EXPECT_EQ(list.version, rows[i].version) << "row " << i;
        EXPECT_EQ(list.NewBlocks(), rows[i].newBlocks) << "row " << i;
        EXPECT_EQ(list.EndBlock(), rows[i].endBlock) << "row " << i;
        EXPECT_EQ(list.commands.size(), rows[i].commands) << "row " << i;
    }
}

TEST(TransferList, KeepsCommandsAndRangesInOrder) {
    const TransferList list = ParseTransferList("4\n6\n0\n0\nnew 4,10,12,0,4\nzero 2,4,10\n");
    ASSERT_EQ(list.commands.size(), 2u);
    EXPECT_EQ(list.commands[0].op, TransferOp::New);
    EXPECT_EQ(list.commands[0].blocks, (std::vector<Range>{{10, 12}, {0, 4}}));
    EXPECT_EQ(list.commands[0].line, 5u);
    EXPECT_EQ(list.commands[1].op, TransferOp::Zero);
    EXPECT_EQ(list.totalBlocks, 6u);
}

TEST(TransferList, RefusesBadListsWithAMessageThatSaysWhy) {
    struct Row {
        std::string text;
        std::string message; // a piece of the message
    };
    const std::vector<Row> rows = {
        {"", "不完整"},
        {"4\n", "不完整"},
        {"5\n1\n0\n0\n", "版本 5"},
        {"0\n1\n", "版本 0"},
        {"x\n1\n", "不是数字"},
        {"4\n1\n", "暂存信息"},
        {"4\n1\n0\n0\nbsdiff 0 10 a b 2,0,1 1 2,0,1\n", "增量更新"},
        {"4\n1\n0\n0\nimgdiff 0 10 a b 2,0,1 1 2,0,1\n", "增量更新"},
        {"4\n1\n0\n0\nmove a 2,0,1 1 2,0,1\n", "增量更新"},
        {"4\n1\n0\n0\nnew 3,0,1,2\n", "正偶数"},
        {"4\n1\n0\n0\nnew 0\n", "正偶数"},
        {"4\n1\n0\n0\nnew 4,0,1\n", "实际有 2 个"},
        {"4\n1\n0\n0\nnew 2,0,1,5,6\n", "实际有 4 个"},
        {"4\n1\n0\n0\nnew 2,5,5\n", "颠倒"},
        {"4\n1\n0\n0\nnew 2,6,5\n", "颠倒"},
        {"4\n1\n0\n0\nnew 2,0,4294967297\n", "超出"},
        {"4\n1\n0\n0\nnew 2,0,99999999999999999999999\n", "数值过大"},
        {"4\n99999999999999999999999\n0\n0\n", "数值过大"},
        {"4\n1\n0\n0\nnew 2,0,-1\n", "不是数字"},
        {"4\n1\n0\n0\nnew 2,0,1x\n", "不是数字"},
        {"4\n1\n0\n0\nnew 4,0,10,5,6\n", "重叠"},
        {"4\n1\n0\n0\nnew\n", "一个块范围"},
        {"4\n1\n0\n0\nnew 2,0,1 2,3,4\n", "一个块范围"},
        {"4\n1\n0\n0\nfly 2,0,1\n", "未知的命令"},
        {"1\n1\nstash 0 2,0,1\n", "未知的命令"},
        // Line 2 against the commands: a lost or changed line.
        {"4\n4\n0\n0\nnew 2,0,2\n", "第 2 行"},
        {"4\n10\n0\n0\nnew 2,0,4\nzero 2,4,8\n", "缺了行"},
        {"4\n2\n0\n0\nnew 2,0,4\n", "new 命令共 4 块"},
        {"1\n6\nerase 2,0,10\nnew 2,0,5\n", "第 2 行"},
        {"2\n0\n0\n0\nnew 2,0,1\n", "第 2 行"},
        {"4\n8\n0\n0\nnew 2,0,4\nerase 2,4,8\n", "第 2 行"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        try {
            ParseTransferList(rows[i].text);
            ADD_FAILURE() << "row " << i << " was accepted";
        } catch (const Failure& failure) {
            EXPECT_NE(std::string(failure.what()).find(rows[i].message), std::string::npos)
                << "row " << i << ": " << failure.what();
        }
    }
}

TEST(TransferList, MessagesNameTheLine) {
    try {
        ParseTransferList("4\n1\n0\n0\nnew 2,0,1\nzero 2,1\n");
        FAIL();
    } catch (const Failure& failure) {
        EXPECT_NE(std::string(failure.what()).find("第 6 行"), std::string::npos) << failure.what();
    }
}

TEST(TransferList, FormatsVersionFourAndReadsItBack) {
    const std::vector<Range> erase = {{10, 20}};
    const std::vector<Range> fresh = {{0, 4}, {6, 10}};
    const std::vector<Range> zero = {{4, 6}};
    const std::string text = FormatTransferList(erase, fresh, zero);
    EXPECT_EQ(text, "4\n8\n0\n0\nerase 2,10,20\nnew 4,0,4,6,10\nzero 2,4,6\n");
    const TransferList list = ParseTransferList(text);
    EXPECT_EQ(list.NewBlocks(), 8u);
    EXPECT_EQ(list.EndBlock(), 20u);
    EXPECT_EQ(FormatTransferList({}, {}, zero), "4\n0\n0\n0\nzero 2,4,6\n");
}

} // namespace
} // namespace tandrel::kit
