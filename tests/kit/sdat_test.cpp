/*
 * Tests rebuilding an image from a transfer list and a .new.dat, and building those two from an
 * image. Rebuild parses a list, runs WriteImageFromList over an in-memory .new.dat into a fresh
 * file, and returns the SdatImage summary with the written bytes. BuildList feeds a
 * TransferListBuilder and returns its list text with the data it wrote. The cases cover block
 * placement, which command wins over shared blocks, the image size taken from an ext4 superblock,
 * short or over-long data, and a round trip from writer to reader.
 */
#include "core/failure.h"
#include "kit_test_support.h"
#include "sdat/sdat_reader.h"
#include "sdat/sdat_writer.h"

#include <gtest/gtest.h>

namespace tandrel::kit {
namespace {

using namespace test;

constexpr std::size_t kBlock = 4096;

struct Rebuilt {
    SdatImage image;
    Bytes bytes;
};

Rebuilt Rebuild(const std::string& list, const Bytes& dat) {
    TempFolder folder;
    File out = File::CreateFresh(folder / "out.img");
    MemoryReader reader(dat);
    ScriptedConsole console;
    Progress progress(console, "test", dat.size());
    // The progress total is the .new.dat size, and the file is closed before it is read back so
    // all writes are in it.
    Rebuilt rebuilt{WriteImageFromList(ParseTransferList(list), reader, out, progress), {}};
    out.Close();
    rebuilt.bytes = ReadBytes(folder / "out.img");
    return rebuilt;
}

Bytes Block(std::uint8_t value) {
    return Bytes(kBlock, value);
}

TEST(SdatReader, PlacesNewBlocksInListOrderAndZeroesTheRest) {
    Bytes dat = Block(1);
    Append(dat, Block(2));
    Append(dat, Block(3));
    // new takes blocks 5, then 0 and 1; erase and zero leave zeros.
    const Rebuilt rebuilt = Rebuild("4\n3\n0\n0\nerase 2,2,5\nnew 4,5,6,0,2\nzero 2,6,8\n", dat);
    Bytes expected = Block(2);
    Append(expected, Block(3));
    Append(expected, Bytes(3 * kBlock, 0));
    Append(expected, Block(1));
    Append(expected, Bytes(2 * kBlock, 0));
    EXPECT_EQ(rebuilt.bytes, expected);
    EXPECT_EQ(rebuilt.image.size, 8 * kBlock);
    EXPECT_FALSE(rebuilt.image.fileSystem);
    EXPECT_EQ(rebuilt.image.unusedDatBytes, 0u);
}

// Blocks of value 1, 2, ... `count` as a .new.dat.
Bytes NumberedBlocks(std::uint8_t count) {
    Bytes dat;
    for (std::uint8_t value = 1; value <= count; ++value) {
        Append(dat, Block(value));
    }
    return dat;
}

TEST(SdatReader, LaterCommandsWinOverTheSameBlocks) {
    struct Row {
        std::string list;
        std::uint8_t datBlocks;
        std::vector<std::uint8_t> image; // the value of each block
    };
    // In the "new 4,2,4,0,2" row, blocks 2 and 3 get 1 and 2 and blocks 0 and 1 get 3 and 4. Then
    // "zero 2,1,3" clears blocks 1 and 2, giving {3, 0, 0, 2}. In the last row, stash and free
    // change no image block.
    const std::vector<Row> rows = {
        {"4\n2\n0\n0\nnew 2,0,2\nzero 2,1,2\n", 2, {1, 0}},
        {"4\n1\n0\n0\nzero 2,0,2\nnew 2,1,2\n", 1, {0, 1}},
        {"4\n3\n0\n0\nnew 2,0,2\nerase 2,0,2\nnew 2,1,2\n", 3, {0, 3}},
        // The covered data is still taken from the .new.dat, in order.
        {"4\n4\n0\n0\nnew 2,0,3\nnew 2,1,2\n", 4, {1, 4, 3}},
        {"4\n4\n0\n0\nnew 2,0,4\nzero 4,1,2,3,4\n", 4, {1, 0, 3, 0}},
        {"4\n4\n0\n0\nnew 4,2,4,0,2\nzero 2,1,3\n", 4, {3, 0, 0, 2}},
        {"4\n5\n0\n0\nnew 2,0,3\nzero 2,0,3\nerase 2,1,2\nnew 2,1,3\n", 5, {0, 4, 5}},
        {"3\n2\n1\n2\nnew 2,0,2\nstash 0 2,0,2\nfree 0\n", 2, {1, 2}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Bytes expected;
        for (const std::uint8_t value : rows[i].image) {
            Append(expected, Block(value));
        }
        EXPECT_EQ(Rebuild(rows[i].list, NumberedBlocks(rows[i].datBlocks)).bytes, expected)
            << "row " << i;
    }
}

// 200 zero and erase lines over 4 GiB that new wrote first: each block's final
// state is known before anything is written, so the work is one pass over the
// .new.dat (4 GiB of holes here) and the zeros stay holes. Writing the data and
// then zeros over it for every line would write 800 GiB.
TEST(SdatReader, RepeatedZeroAndEraseOverLargeDataWriteNothingTwice) {
    TempFolder folder;
    // 4 GiB in 4096-byte blocks is 1,048,576 blocks.
    constexpr std::uint64_t kBlocks = (std::uint64_t{4} << 30) / kBlock;
    const Bytes marker = RandomBytes(kBlock, 60);
    File datFile = File::CreateFresh(folder / "t.new.dat");
    // Writing only at offset 4 GiB leaves the first kBlocks blocks of the .new.dat as a hole, with
    // the marker as block kBlocks + 1.
    datFile.WriteAt(kBlocks * kBlock, marker);
    datFile.Close();
    const std::string all = " 2,0," + std::to_string(kBlocks) + "\n";
    std::string list = "4\n" + std::to_string(kBlocks + 1) + "\n0\n0\nnew" + all;
    for (int line = 0; line < 200; ++line) {
        list += (line % 2 == 0 ? "zero" : "erase") + all;
    }
    // The first new uses the kBlocks hole blocks, so this last new takes the marker block and
    // places it at image block 1.
    list += "new 2,1,2\n";

    File dat = File::OpenRead(folder / "t.new.dat");
    File out = File::CreateFresh(folder / "out.img");
    ScriptedConsole console;
    Progress progress(console, "test", (kBlocks + 1) * kBlock);
    const SdatImage image = WriteImageFromList(ParseTransferList(list), dat, out, progress);
    out.Close();
    EXPECT_EQ(image.size, kBlocks * kBlock);
    EXPECT_EQ(image.unusedDatBytes, 0u);
    File result = File::OpenRead(folder / "out.img");
    EXPECT_EQ(result.Size(), kBlocks * kBlock);
    Bytes read(2 * kBlock);
    result.ReadExactAt(0, read);
    Bytes expected = Block(0);
    Append(expected, marker);
    EXPECT_EQ(read, expected);
    std::uint64_t allocated = 0;
    // DataRegions gives the allocated parts of the output. At most 1 MiB may be allocated, so the
    // zeroed 4 GiB must stay a hole.
    for (const Range& region : result.DataRegions()) {
        allocated += region.Length();
    }
    EXPECT_LE(allocated, std::uint64_t{1} << 20) << "zeros were written out";
}

TEST(SdatReader, TakesTheSizeFromAnExt4Superblock) {
    Bytes first = Block(0);
    // At superblock offset 1024, 0xEF53 at 0x38 is the ext4 magic, a log block size of 2 at 0x18
    // means 1024 << 2 bytes, and 0x04 holds the block count. The list covers one block, yet the
    // image and output both grow to 100 blocks.
    PutLe16(&first[1024 + 0x38], 0xEF53);
    PutLe32(&first[1024 + 0x18], 2); // 4 KiB blocks
    PutLe32(&first[1024 + 0x04], 100);
    const Rebuilt rebuilt = Rebuild("4\n1\n0\n0\nnew 2,0,1\n", first);
    ASSERT_TRUE(rebuilt.image.fileSystem);
    EXPECT_EQ(rebuilt.image.fileSystem->type, "ext4");
    EXPECT_EQ(rebuilt.image.size, 100 * kBlock);
    EXPECT_EQ(rebuilt.bytes.size(), 100 * kBlock);
    // Blocks past the file system's end (a verity tail) still count.
    Bytes dat = first;
    Append(dat, Block(9));
    // A list block at 150, past the 100 blocks of the file system, makes the size the larger 151
    // blocks.
    EXPECT_EQ(Rebuild("4\n2\n0\n0\nnew 4,0,1,150,151\n", dat).image.size, 151 * kBlock);
}

TEST(SdatReader, AShortNewDatIsAnErrorAndExtraDataIsCounted) {
    try {
        // 2 blocks plus 10 bytes hold only 2 whole blocks for the 3 the list needs, so the rebuild
        // fails with both counts in the message.
        Rebuild("4\n3\n0\n0\nnew 2,0,3\n", Bytes(2 * kBlock + 10, 1));
        FAIL() << "a short .new.dat was accepted";
    } catch (const Failure& failure) {
        EXPECT_NE(std::string(failure.what()).find("需要 3 块，数据只有 2 块"), std::string::npos)
            << failure.what();
    }
    // Bytes past the blocks the list uses are not an error and are reported as unusedDatBytes.
    EXPECT_EQ(Rebuild("4\n1\n0\n0\nnew 2,0,1\n", Bytes(kBlock + 5, 1)).image.unusedDatBytes, 5u);
}

struct Listed {
    std::string list;
    Bytes dat;
};

template <typename Feed> Listed BuildList(Feed feed) {
    MemoryWriter dat;
    TransferListBuilder builder(dat);
    // The builder writes block data to the in-memory writer as feed calls it, and the list text is
    // taken only after feed returns.
    feed(builder);
    return {builder.ListText(), dat.written};
}

TEST(SdatWriter, SortsBlocksIntoNewZeroAndErase) {
    Bytes data = Block(1);
    Append(data, Block(0));
    Append(data, Block(2));
    const Listed listed = BuildList([&](TransferListBuilder& builder) {
        builder.Data(0, data);
        builder.Hole(3 * kBlock, 2 * kBlock, HoleKind::Unknown);
        builder.Hole(5 * kBlock, kBlock, HoleKind::Zeros);
        builder.Fill(6 * kBlock, 2 * kBlock, 0x01020304);
        builder.Fill(8 * kBlock, kBlock, 0);
    });
    // Block 1 is all zeros and joins zero rather than new, and the Unknown hole becomes erase. The
    // fill with pattern 0x01020304 is written as new data, while the zero fill joins zero. New
    // blocks 0, 2, 6 and 7 give the header count 4, and the .new.dat holds only those blocks, in
    // order.
    EXPECT_EQ(listed.list, "4\n4\n0\n0\nerase 2,3,5\nnew 6,0,1,2,3,6,8\nzero 6,1,2,5,6,8,9\n");
    Bytes expected = Block(1);
    Append(expected, Block(2));
    Append(expected, Repeated(0x01020304, 2 * kBlock));
    EXPECT_EQ(listed.dat, expected);
}

TEST(SdatWriter, PadsAShortLastBlock) {
    const Bytes tail = {1, 2, 3};
    const Listed listed = BuildList([&](TransferListBuilder& builder) { builder.Data(0, tail); });
    // A 3-byte image still becomes one whole new block, padded with zeros in the .new.dat.
    EXPECT_EQ(listed.list, "4\n1\n0\n0\nnew 2,0,1\n");
    Bytes expected = tail;
    expected.resize(kBlock, 0);
    EXPECT_EQ(listed.dat, expected);
}

TEST(SdatWriter, RoundTripsThroughTheReader) {
    Bytes image = RandomBytes(3 * kBlock, 8);
    Append(image, Block(0));
    Append(image, RandomBytes(kBlock, 9));
    const Listed listed = BuildList([&](TransferListBuilder& builder) { builder.Data(0, image); });
    // The zero block in the middle goes to zero instead of new, and the reader still restores it.
    EXPECT_EQ(Rebuild(listed.list, listed.dat).bytes, image);
}

} // namespace
} // namespace tandrel::kit
