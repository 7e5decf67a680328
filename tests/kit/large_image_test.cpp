// Images over 4 GiB, the case a 32-bit build gets wrong first.
#include "convert/conversions.h"
#include "kit_test_support.h"
#include "sdat/sdat_reader.h"

#include <gtest/gtest.h>

namespace tandrel::kit {
namespace {

using namespace test;

constexpr std::size_t kBlock = 4096;
constexpr std::uint32_t kBlocksTo4GiB = (std::uint64_t{4} << 30) / kBlock;

Bytes ReadAt(const std::string& path, std::uint64_t offset, std::size_t size) {
    File file = File::OpenRead(path);
    Bytes bytes(size);
    file.ReadExactAt(offset, bytes);
    return bytes;
}

TEST(LargeImage, SparseToRawPlacesBytesAbove4GiB) {
    TempFolder folder;
    ScriptedConsole console;
    const Bytes head = RandomBytes(kBlock, 40);
    const Bytes high = RandomBytes(2 * kBlock, 41);
    // Data at 0, a gap up to 4 GiB + 1 block, data, a fill, and a gap to the end.
    WriteBytes(folder / "big.simg", SparseFileBuilder()
                                        .Raw(head)
                                        .DontCare(kBlocksTo4GiB)
                                        .Raw(high)
                                        .Fill(1, 0xCAFEF00D)
                                        .DontCare(100)
                                        .Build());
    const Output out = SparseToRaw({folder / "big.simg"}, folder / "big.img", console);
    const std::uint64_t highOffset = (std::uint64_t{kBlocksTo4GiB} + 1) * kBlock;
    EXPECT_EQ(out.size, highOffset + 103 * kBlock);
    EXPECT_EQ(ReadAt(out.path, 0, kBlock), head);
    EXPECT_EQ(ReadAt(out.path, highOffset, 2 * kBlock), high);
    EXPECT_EQ(ReadAt(out.path, highOffset + 2 * kBlock, kBlock), Repeated(0xCAFEF00D, kBlock));
    EXPECT_EQ(ReadAt(out.path, highOffset - kBlock, kBlock), Bytes(kBlock, 0));

    // And back to sparse: the high data comes out where it was.
    ImageToSparse(out.path, folder / "again.simg", console);
    SparseToRaw({folder / "again.simg"}, folder / "again.img", console);
    EXPECT_EQ(ReadAt(folder / "again.img", highOffset, 2 * kBlock), high);
}

TEST(LargeImage, TransferListsNameBlocksAbove4GiB) {
    TempFolder folder;
    ScriptedConsole console;
    const Bytes dat = RandomBytes(kBlock, 42);
    MemoryReader reader(dat);
    const std::uint32_t block = kBlocksTo4GiB + 7;
    File out = File::CreateFresh(folder / "big.img");
    Progress progress(console, "test", dat.size());
    const SdatImage image =
        WriteImageFromList(ParseTransferList("4\n1\n0\n0\nnew 2," + std::to_string(block) + "," +
                                             std::to_string(block + 1) + "\n"),
                           reader, out, progress);
    out.Close();
    EXPECT_EQ(image.size, (std::uint64_t{block} + 1) * kBlock);
    EXPECT_EQ(ReadAt(folder / "big.img", std::uint64_t{block} * kBlock, kBlock), dat);
}

} // namespace
} // namespace tandrel::kit
