// Images over 4 GiB, the case a 32-bit build gets wrong first.
#include "convert/conversions.h"
#include "core/crc32c.h"
#include "core/little_endian.h"
#include "erofs/erofs_extract.h"
#include "erofs/erofs_image.h"
#include "erofs/erofs_reader.h"
#include "ext4/ext4_build.h"
#include "ext4/ext4_extract.h"
#include "image_tools.h"
#include "kit_test_support.h"
#include "payload/payload_extract.h"
#include "payload_builder.h"
#include "sdat/sdat_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tandrel::kit {
namespace {

using namespace test;

// Block size the tests assume for default sparse images, transfer lists and the ext4 image made
// with -b 4096.
constexpr std::size_t kBlock = 4096;
// 1048576 blocks. The 4 GiB is computed in 64 bits, since 4 << 30 does not fit 32 bits, while the
// quotient fits a uint32_t, so block numbers just past it test 32-bit block arithmetic.
constexpr std::uint32_t kBlocksTo4GiB = (std::uint64_t{4} << 30) / kBlock;

// Reopens the file by path and reads size bytes at a 64-bit offset, so checks can look past 4 GiB
// without loading the whole image.
Bytes ReadAt(const std::string& path, std::uint64_t offset, std::size_t size) {
    File file = File::OpenRead(path);
    Bytes bytes(size);
    file.ReadExactAt(offset, bytes);
    return bytes;
}

// The image spans 1 + 1048576 + 2 + 1 + 100 = 1048680 blocks, just over 4 GiB, yet the .simg holds
// only the two raw runs and one fill value.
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
    // Block 1048577, right after the gap: (1048576 + 1) × 4096 = 4294971392, one block past 4 GiB.
    const std::uint64_t highOffset = (std::uint64_t{kBlocksTo4GiB} + 1) * kBlock;
    // After the high data come 2 raw, 1 fill and 100 don't-care blocks, so the raw image ends 103
    // blocks past highOffset.
    EXPECT_EQ(out.size, highOffset + 103 * kBlock);
    EXPECT_EQ(ReadAt(out.path, 0, kBlock), head);
    EXPECT_EQ(ReadAt(out.path, highOffset, 2 * kBlock), high);
    // The fill block is the 32-bit fill value repeated across all 4096 bytes.
    EXPECT_EQ(ReadAt(out.path, highOffset + 2 * kBlock, kBlock), Repeated(0xCAFEF00D, kBlock));
    // The last gap block must read back as zeros, so no data was written into the gap.
    EXPECT_EQ(ReadAt(out.path, highOffset - kBlock, kBlock), Bytes(kBlock, 0));

    // And back to sparse: the high data comes out where it was.
    ImageToSparse(out.path, folder / "again.simg", console);
    SparseToRaw({folder / "again.simg"}, folder / "again.img", console);
    EXPECT_EQ(ReadAt(folder / "again.img", highOffset, 2 * kBlock), high);
}

// Block 1048583 sits seven blocks past 4 GiB; its byte offset, 4294995968, is right only when
// block × 4096 is done in 64 bits.
TEST(LargeImage, TransferListsNameBlocksAbove4GiB) {
    TempFolder folder;
    ScriptedConsole console;
    const Bytes dat = RandomBytes(kBlock, 42);
    MemoryReader reader(dat);
    const std::uint32_t block = kBlocksTo4GiB + 7;
    File out = File::CreateFresh(folder / "big.img");
    Progress progress(console, "test", dat.size());
    // A version 4 header, then one new command whose range set has 2 numbers, the half-open range
    // [block, block + 1), so the single block of dat goes to that block.
    const SdatImage image =
        WriteImageFromList(ParseTransferList("4\n1\n0\n0\nnew 2," + std::to_string(block) + "," +
                                             std::to_string(block + 1) + "\n"),
                           reader, out, progress);
    // Closed before the check, which reopens the image by path.
    out.Close();
    // The image ends at its highest range's end: (1048583 + 1) × 4096.
    EXPECT_EQ(image.size, (std::uint64_t{block} + 1) * kBlock);
    EXPECT_EQ(ReadAt(folder / "big.img", std::uint64_t{block} * kBlock, kBlock), dat);
}

// A mostly empty 5 GiB ext4 image: a file holding unwritten extents up to
// about 4.2 GiB past its end, so far.bin lands above 4 GiB, and a sparse file whose data starts
// past 4 GiB in the file.
std::string MakeImageOver4GiB(const TempFolder& folder, const Bytes& far, const Bytes& tail) {
    const std::string image = folder / "system.img";
    WriteBytes(folder / "far.bin", far);
    File sparse = File::CreateFresh(folder / "sparse.bin");
    // Puts tail at 9 << 29 = 4831838208 bytes (4.5 GiB), leaving everything before it a hole.
    sparse.WriteAt(std::uint64_t{9} << 29, tail);
    sparse.Close();
    // 5 GiB with 4096-byte blocks is 1310720 blocks, so block numbers run past 1048576.
    RunQuietly("mke2fs -q -F -t ext4 -b 4096 -O ^has_journal '" + image + "' 5G");
    RunQuietly("debugfs -w -R 'write /dev/null /filler' '" + image + "'");
    // Allocates /filler's logical blocks 0 to 1100000 while its size stays 0. 1100000 is past
    // 1048576, so far.bin, written next, is meant to land above 4 GiB; the test checks this with
    // debugfs.
    RunQuietly("debugfs -w -R 'fallocate /filler 0 1100000' '" + image + "'");
    RunQuietly("debugfs -w -R 'write \"" + (folder / "far.bin") + "\" /far.bin' '" + image + "'");
    RunQuietly("debugfs -w -R 'write \"" + (folder / "sparse.bin") + "\" /sparse.bin' '" + image +
               "'");
    return image;
}

TEST(LargeImage, Ext4ImageOver4GiBUnpacksAndBuildsAgain) {
    TempFolder folder;
    // The image is 5 GiB long but mostly unallocated; below 256 MiB free the test is skipped
    // rather than failed.
    if (std::filesystem::space(folder.Path()).available < (std::uint64_t{256} << 20)) {
        GTEST_SKIP() << "not enough free disk space for the image";
    }
    ScriptedConsole console;
    const Bytes far = RandomBytes(100000, 43);
    const Bytes tail = RandomBytes(5000, 44);
    const std::string image = MakeImageOver4GiB(folder, far, tail);
    // stoull reads the first physical block number debugfs prints; it must exceed 1048576 for
    // far.bin's data to lie above 4 GiB.
    const std::string blocks = Capture("debugfs -R 'blocks /far.bin' '" + image + "'");
    ASSERT_GT(std::stoull(blocks), std::uint64_t{kBlocksTo4GiB}) << blocks;

    ExtractExt4(image, folder / "out/system", {}, console);
    EXPECT_EQ(ReadBytes(folder / "out/system/far.bin"), far);
    File sparse = File::OpenRead(folder / "out/system/sparse.bin");
    EXPECT_EQ(sparse.Size(), (std::uint64_t{9} << 29) + tail.size());
    Bytes read(tail.size());
    sparse.ReadExactAt(std::uint64_t{9} << 29, read);
    EXPECT_EQ(read, tail);
    // Sums only the extracted file's data regions. Under 1 MiB means the 4.5 GiB hole was
    // recreated as a hole, not written out as zeros.
    std::uint64_t allocated = 0;
    for (const Range& region : sparse.DataRegions()) {
        allocated += region.Length();
    }
    EXPECT_LT(allocated, std::uint64_t{1} << 20) << "the hole stays a hole";
    // The filler's blocks lie past its end (its size is 0): nothing to write.
    EXPECT_EQ(File::OpenRead(folder / "out/system/filler").Size(), 0u);

    Ext4BuildRequest request;
    request.folder = folder / "out/system";
    request.output = folder / "rebuilt.img";
    request.configDir = folder / "out/config";
    request.name = "system";
    const Ext4BuildResult built = BuildExt4(request, console);
    // The rebuilt image keeps the 5 GiB size, so its block numbers again pass 1048576.
    EXPECT_EQ(built.size, std::uint64_t{5} << 30);
    // -f forces a full check and -n keeps it read-only, answering no to every repair.
    RunQuietly("e2fsck -fn '" + built.path + "'");
    ExtractExt4(built.path, folder / "again/system", {}, console);
    EXPECT_EQ(ReadBytes(folder / "again/system/far.bin"), far);
}

// An mkfs.erofs image of one plain file whose blocks are then moved past
// 4 GiB (the image becomes a sparse file), the inode and the superblock's
// block count and checksum mended to match.
std::string MakeErofsWithDataAbove4GiB(const TempFolder& folder, const Bytes& far) {
    const std::string image = folder / "system.img";
    std::filesystem::create_directories(folder / "tree");
    WriteBytes(folder / "tree/far.bin", far);
    RunQuietly("mkfs.erofs --quiet '" + image + "' '" + (folder / "tree") + "'");
    // Filled inside the scope below, so they outlive the objects that read the image before its
    // bytes are loaded and edited.
    std::uint64_t position = 0;
    std::uint64_t block = 0;
    {
        ErofsImage erofs = ErofsImage::Open(image);
        ErofsReader reader(erofs);
        const ErofsInode root = erofs.ReadInode(reader.RootNid());
        const ErofsInode file = erofs.ReadInode(reader.Lookup(root, "far.bin").value());
        // The edits below rely on this layout: file.info is taken as the first block of one
        // contiguous data run.
        EXPECT_EQ(file.layout, ErofsLayout::FlatInline);
        position = file.position;
        block = file.info;
    }
    // Whole blocks only: for 3 × 4096 + 100 bytes this is 12288, three blocks; the last 100 bytes
    // stay where they are.
    const std::uint64_t whole = far.size() / kBlock * kBlock;
    // Block 1048579, three blocks past 4 GiB.
    const std::uint32_t high = kBlocksTo4GiB + 3;
    Bytes bytes = ReadBytes(image);
    const Bytes data(bytes.begin() + static_cast<std::ptrdiff_t>(block * kBlock),
                     bytes.begin() + static_cast<std::ptrdiff_t>(block * kBlock + whole));
    // Zeros where the data was: a read cut to 32 bits would find them.
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(block * kBlock), whole, 0);
    // Points the inode's 32-bit field at byte 16 at block high, the data's new first block.
    PutLe32(bytes.data() + position + 16, high);
    std::uint8_t* super = bytes.data() + 1024;
    // The block count at superblock offset 36 becomes high + 3 = 1048582, so the moved blocks lie
    // inside the image.
    PutLe32(super + 36, high + static_cast<std::uint32_t>(whole / kBlock));
    // The checksum field is zeroed first, then the CRC-32C is taken over the 4096 − 1024 bytes
    // from the superblock to the end of the first block and stored in that same field.
    PutLe32(super + 4, 0);
    PutLe32(super + 4, Crc32cUpdate(0xFFFFFFFF, std::span(super, kBlock - 1024)));
    const std::string moved = folder / "moved.img";
    File out = File::CreateFresh(moved);
    out.Write(bytes);
    // The data goes to high × 4096 = 4294979584. Nothing is written between the end of the image's
    // bytes and that offset, so the file passes 4 GiB.
    out.WriteAt(std::uint64_t{high} * kBlock, data);
    out.Close();
    return moved;
}

TEST(LargeImage, ErofsDataAbove4GiBIsRead) {
    TempFolder folder;
    ScriptedConsole console;
    const Bytes far = RandomBytes(3 * kBlock + 100, 45);
    const std::string image = MakeErofsWithDataAbove4GiB(folder, far);
    ASSERT_GT(File::OpenRead(image).Size(), std::uint64_t{4} << 30);
    ExtractErofs(image, folder / "out/system", {}, console);
    // Matching bytes prove the read went above 4 GiB, not to the zeros left at the old blocks.
    EXPECT_EQ(ReadBytes(folder / "out/system/far.bin"), far);
}

// A payload whose partition passes 4 GiB: ZERO up to its last two blocks,
// REPLACE there. The manifest records no hash of the result, which would
// take reading 4 GiB of holes back.
TEST(LargeImage, PayloadPartitionAbove4GiB) {
    TempFolder folder;
    ScriptedConsole console;
    const Bytes high = RandomBytes(2 * kBlock, 46);
    // 1048834 blocks: the ZERO covers blocks 0 to 1048831, the REPLACE the last two.
    const std::uint64_t blocks = std::uint64_t{kBlocksTo4GiB} + 258;
    const Bytes zero = Cat({UintField(1, 6), BytesField(6, ExtentMessage(0, blocks - 2))});
    const Bytes replace =
        Cat({UintField(1, 0), UintField(2, 0), UintField(3, high.size()),
             BytesField(6, ExtentMessage(blocks - 2, 2)), BytesField(8, Sha256(high))});
    const Bytes manifest =
        Cat({UintField(3, kBlock),
             BytesField(13, PartitionMessage("big", blocks * kBlock, {zero, replace}))});
    // The data blob after the manifest is just high, matching the REPLACE's offset and length.
    WriteBytes(folder / "payload.bin", PayloadFileBytes(manifest, high));
    PayloadExtractOptions options;
    options.outputFolder = [&](const std::string&) { return folder / "out"; };
    const PayloadExtractResult result = ExtractPayload(folder / "payload.bin", options, console);
    // gtest builds the message only on failure, so front() runs only when failed is non-empty.
    ASSERT_TRUE(result.failed.empty()) << result.failed.front().message;
    const std::string image = folder / "out/big.img";
    EXPECT_EQ(result.written, std::vector<std::string>{image});
    EXPECT_EQ(File::OpenRead(image).Size(), blocks * kBlock);
    EXPECT_EQ(ReadAt(image, (blocks - 2) * kBlock, 2 * kBlock), high);
    // The block before the REPLACE belongs to the ZERO and must read as zeros.
    EXPECT_EQ(ReadAt(image, (blocks - 3) * kBlock, kBlock), Bytes(kBlock, 0));
}

} // namespace
} // namespace tandrel::kit
