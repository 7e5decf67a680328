/*
 * Tests the sparse image reader and writer against each other. ScanSparse writes bytes to a file,
 * opens them as a SparseImageSource and returns the RecordingVisitor that the scan filled with
 * regions and raw data. The reader tests build images with SparseFileBuilder. They cover three
 * pairs of header sizes and CRC chunks, and they patch a good file at known byte offsets, each
 * time expecting a Failure whose message holds a given fragment. The writer tests drive
 * SparseWriter through Data, Hole and Fill calls, then Finish, and scan the result with the same
 * reader, so each writer check also relies on the reader. Regions compare as kind ('D' data, 'F'
 * fill, 'U' don't care), offset, length and fill word.
 */
#include "console/progress.h"
#include "core/crc32.h"
#include "core/failure.h"
#include "kit_test_support.h"
#include "sparse/sparse_reader.h"
#include "sparse/sparse_writer.h"

#include <gtest/gtest.h>

namespace tandrel::kit {
namespace {

using namespace test;

constexpr std::size_t kBlock = 4096;

// Reads `bytes` as a sparse file and returns what it passed on.
RecordingVisitor ScanSparse(const TempFolder& folder, const Bytes& bytes) {
    // The image is always stored as in.simg in the given folder, so repeated calls in one folder
    // overwrite it. The source then reads it back from disk.
    WriteBytes(folder / "in.simg", bytes);
    SparseImageSource source(File::OpenRead(folder / "in.simg"));
    ScriptedConsole console;
    Progress progress(console, "test", source.StoredSize());
    RecordingVisitor visitor;
    source.Scan(visitor, progress);
    return visitor;
}

// Returns the Failure's message, or "(accepted)" when the scan succeeds, so a search for an
// expected fragment fails on a file that should have been refused. Exceptions other than Failure
// propagate.
std::string ScanFailure(const TempFolder& folder, const Bytes& bytes) {
    try {
        ScanSparse(folder, bytes);
    } catch (const Failure& failure) {
        return failure.what();
    }
    return "(accepted)";
}

TEST(SparseReader, PassesOnEveryChunkKindWithEitherHeaderSize) {
    const Bytes raw = RandomBytes(2 * kBlock, 1);
    // Pairs of file and chunk header sizes: the standard 28/12 and two larger ones. All three must
    // yield the same regions, so the reader has to step over the extra header bytes.
    const std::pair<std::uint16_t, std::uint16_t> headerSizes[] = {{28, 12}, {32, 16}, {100, 40}};
    for (const auto& [fileHeader, chunkHeader] : headerSizes) {
        TempFolder folder;
        // The chunks are 2 raw blocks, a 3-block fill, 5 don't-care blocks and a 1-block zero
        // fill, so the expected offsets accumulate as 0, 2, 5 and 10 blocks.
        const Bytes file = SparseFileBuilder(kBlock, fileHeader, chunkHeader)
                               .Raw(raw)
                               .Fill(3, 0x11223344)
                               .DontCare(5)
                               .Fill(1, 0)
                               .Build();
        const RecordingVisitor seen = ScanSparse(folder, file);
        const std::vector<Region> expected = {
            {'D', 0, 2 * kBlock},
            {'F', 2 * kBlock, 3 * kBlock, 0x11223344},
            {'U', 5 * kBlock, 5 * kBlock},
            {'F', 10 * kBlock, kBlock, 0},
        };
        EXPECT_EQ(seen.regions, expected) << "headers " << fileHeader << "/" << chunkHeader;
        // Only raw chunks contribute bytes to data; fills and don't-care show up as regions alone.
        EXPECT_EQ(seen.data, raw);
    }
}

TEST(SparseReader, ChecksCrcChunksCountingDontCareAsZeros) {
    const Bytes raw = RandomBytes(kBlock, 2);
    Bytes image = raw;
    Append(image, Bytes(2 * kBlock, 0));         // don't care
    Append(image, Repeated(0xA5A5A5A5, kBlock)); // fill
    // The CRC chunk must hold the CRC32 of the whole expanded image up to that point: the raw
    // bytes, zeros for the two don't-care blocks and the fill word written out in full.
    const std::uint32_t good = Crc32Update(0, image);
    TempFolder folder;
    auto build = [&](std::uint32_t crc) {
        return SparseFileBuilder().Raw(raw).DontCare(2).Fill(1, 0xA5A5A5A5).Crc(crc).Build();
    };
    EXPECT_NO_THROW(ScanSparse(folder, build(good)));
    // Flipping one bit of the stored CRC must be refused with a message naming CRC32.
    EXPECT_NE(ScanFailure(folder, build(good ^ 1)).find("CRC32"), std::string::npos);
    // A CRC chunk in the middle covers what came before it.
    const Bytes middle = SparseFileBuilder().Raw(raw).Crc(Crc32Update(0, raw)).DontCare(1).Build();
    EXPECT_NO_THROW(ScanSparse(folder, middle));
}

TEST(SparseReader, RefusesDamagedFiles) {
    const Bytes good =
        SparseFileBuilder().Raw(RandomBytes(kBlock, 3)).Fill(2, 7).DontCare(1).Build();
    // with and with16 patch one little-endian field in a copy of the good file; cut keeps only the
    // first size bytes.
    auto with = [&](std::size_t offset, std::uint32_t value) {
        Bytes bytes = good;
        PutLe32(&bytes[offset], value);
        return bytes;
    };
    auto cut = [&](std::size_t size) { return Bytes(good.begin(), good.begin() + size); };
    auto with16 = [&](std::size_t offset, std::uint16_t value) {
        Bytes bytes = good;
        PutLe16(&bytes[offset], value);
        return bytes;
    };
    // Pairs a damaged file with a fragment that its failure message must contain.
    struct Row {
        Bytes file;
        std::string message;
    };
    // Offsets: header 0..28, raw chunk header 28..40, data 40..4136, fill 4136..4152.
    const std::vector<Row> rows = {
        {cut(0), "截断"},
        {cut(20), "截断"},
        {cut(28), "截断"},
        {cut(35), "截断"},
        {cut(1000), "截断"},
        {cut(4140), "截断"},
        {cut(good.size() - 1), "截断"},
        {with(0, 0x12345678), "不是 sparse"},
        {with16(4, 2), "版本"},
        {with16(8, 20), "头部长度"},
        {with16(10, 8), "头部长度"},
        {with(12, 0), "块大小"},
        {with(12, 4098), "块大小"},
        {with(16, 5), "合计 4 块"},
        {with(16, 3), "超过"},
        {with(20, 4), "截断"},
        {with(28 + 8, 12 + 4097), "长度"},
        {with(28 + 4, 2), "长度"},
        {with16(28, 0xCAC5), "类型未知"},
        {with(4136 + 8, 17), "长度"},
    };
    // Worked rows: with(16, 5) claims 5 total blocks while the chunks add up to 1 + 2 + 1 = 4.
    // with(28 + 8, 12 + 4097) gives the raw chunk a total size of 4109 instead of 12 + 4096.
    // with(20, 4) claims a fourth chunk the file cannot supply, so the file reads as truncated.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        TempFolder folder;
        const std::string message = ScanFailure(folder, rows[i].file);
        EXPECT_NE(message.find(rows[i].message), std::string::npos)
            << "row " << i << ": " << message;
    }
    TempFolder folder;
    const Bytes crcWithBlocks = [] {
        Bytes bytes = SparseFileBuilder().Crc(0).Build(1);
        // Offset 28 + 4 is the block-count field of the first chunk header after the 28-byte file
        // header. A CRC chunk that claims a block must be refused with a CRC32 message.
        PutLe32(&bytes[28 + 4], 1);
        return bytes;
    }();
    EXPECT_NE(ScanFailure(folder, crcWithBlocks).find("CRC32"), std::string::npos);
}

TEST(SparseReader, AnEmptyImageIsFine) {
    TempFolder folder;
    // A file with no chunks yields no regions at all.
    EXPECT_TRUE(ScanSparse(folder, SparseFileBuilder().Build()).regions.empty());
}

// Writes regions through a SparseWriter and reads the file back.
struct WrittenSparse {
    Bytes file;
    RecordingVisitor readBack;
};

template <typename Feed> WrittenSparse WriteSparse(std::uint64_t size, Feed feed) {
    TempFolder folder;
    {
        // Finish runs and the file is closed inside this block, so the whole image is on disk
        // before ReadBytes. The scan then writes in.simg beside out.simg in the same folder.
        File out = File::CreateFresh(folder / "out.simg");
        SparseWriter writer(out, size, kBlock);
        feed(writer);
        writer.Finish();
        out.Close();
    }
    WrittenSparse written{ReadBytes(folder / "out.simg"), {}};
    written.readBack = ScanSparse(folder, written.file);
    return written;
}

TEST(SparseWriter, FindsFillsAndKeepsHolesAndData) {
    const Bytes random = RandomBytes(2 * kBlock, 4);
    Bytes data = random;
    Append(data, Repeated(0, kBlock));
    Append(data, Repeated(0xDEADBEEF, 2 * kBlock));
    Append(data, RandomBytes(kBlock, 5));
    // Six blocks of data: 2 random, 1 zero, 2 of 0xDEADBEEF and 1 random. The uniform blocks
    // become fills, and the zero block becomes a zero fill rather than a hole. The HoleKind::Zeros
    // hole is written as don't care.
    const WrittenSparse written = WriteSparse(9 * kBlock, [&](SparseWriter& writer) {
        writer.Data(0, data);
        writer.Hole(6 * kBlock, 2 * kBlock, HoleKind::Zeros);
        writer.Fill(8 * kBlock, kBlock, 0x01010101);
    });
    const std::vector<Region> expected = {
        {'D', 0, 2 * kBlock},
        {'F', 2 * kBlock, kBlock, 0},
        {'F', 3 * kBlock, 2 * kBlock, 0xDEADBEEF},
        {'D', 5 * kBlock, kBlock},
        {'U', 6 * kBlock, 2 * kBlock},
        {'F', 8 * kBlock, kBlock, 0x01010101},
    };
    EXPECT_EQ(written.readBack.regions, expected);
    // Standard headers: 28 and 12 bytes, six chunks, no CRC chunk.
    EXPECT_EQ(Le16(&written.file[8]), 28);
    EXPECT_EQ(Le16(&written.file[10]), 12);
    // Offset 16 holds the total block count and offset 20 the chunk count.
    EXPECT_EQ(Le32(&written.file[16]), 9u);
    EXPECT_EQ(Le32(&written.file[20]), 6u);
}

TEST(SparseWriter, MergesNeighboursAndSplitsLongRawRuns) {
    // 65 MiB of data in pieces: one 64 MiB chunk and one of 1 MiB.
    const std::size_t piece = std::size_t{5} << 20;
    const std::uint64_t total = std::uint64_t{65} << 20;
    const WrittenSparse written = WriteSparse(total + 2 * kBlock, [&](SparseWriter& writer) {
        const Bytes bytes = RandomBytes(piece, 6);
        for (std::uint64_t offset = 0; offset < total; offset += piece) {
            writer.Data(offset, bytes);
        }
        writer.Fill(total, kBlock, 9);
        writer.Fill(total + kBlock, kBlock, 9);
    });
    const std::vector<Region> expected = {
        {'D', 0, total}, // one run as read back: two chunks next to each other
        {'F', total, 2 * kBlock, 9},
    };
    EXPECT_EQ(written.readBack.regions, expected);
    EXPECT_EQ(Le32(&written.file[20]), 3u);
    // The first chunk's block count is 64 MiB / 4096 = 16384.
    EXPECT_EQ(Le32(&written.file[28 + 4]), (std::uint32_t{64} << 20) / kBlock);
}

TEST(SparseWriter, PadsAShortLastBlockAndCoversTheWholeImage) {
    Bytes tail = RandomBytes(100, 7);
    // An image of 4096 + 100 bytes takes 2 blocks, and the 100-byte tail is stored as a full block
    // padded with zeros.
    const WrittenSparse written = WriteSparse(kBlock + 100, [&](SparseWriter& writer) {
        writer.Hole(0, kBlock, HoleKind::Unknown);
        writer.Data(kBlock, tail);
    });
    tail.resize(kBlock, 0);
    EXPECT_EQ(written.readBack.data, tail);
    EXPECT_EQ(Le32(&written.file[16]), 2u);
    // Regions never given become don't care.
    const WrittenSparse empty = WriteSparse(3 * kBlock, [](SparseWriter&) {});
    EXPECT_EQ(empty.readBack.regions, (std::vector<Region>{{'U', 0, 3 * kBlock}}));
}

TEST(SparseWriter, RefusesImagesTooLargeForTheFormat) {
    TempFolder folder;
    File out = File::CreateFresh(folder / "out.simg");
    // 2^32 blocks do not fit the 32-bit total-block field, so construction throws.
    EXPECT_THROW(SparseWriter(out, (std::uint64_t{1} << 32) * kBlock, kBlock), Failure);
}

TEST(SparseWriter, IsRepeatedWordTellsFillBlocks) {
    // On success, word receives the repeated value. Changing the last byte or the first byte makes
    // the result false, so the comparison covers both ends of the buffer.
    std::uint32_t word = 0;
    EXPECT_TRUE(IsRepeatedWord(Repeated(0x12345678, kBlock), word));
    EXPECT_EQ(word, 0x12345678u);
    Bytes almost = Repeated(0x12345678, kBlock);
    almost.back() ^= 1;
    EXPECT_FALSE(IsRepeatedWord(almost, word));
    Bytes first = Repeated(0x12345678, kBlock);
    first.front() ^= 1;
    EXPECT_FALSE(IsRepeatedWord(first, word));
}

} // namespace
} // namespace tandrel::kit
