/*
 * Checks the image conversions from end to end. A raw image with a hole goes to a sparse file and
 * back, then on to a transfer list with brotli data and back, and each result is compared byte for
 * byte with the original. Other tests join several sparse pieces in order and expect failing
 * conversions to throw Failure while the earlier output stays as it was and no new file appears.
 * Sparse inputs whose block sizes differ are rejected, as is any block size other than 4096 for
 * transfer lists.
 */
#include "convert/conversions.h"
#include "core/failure.h"
#include "kit_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace tandrel::kit {
namespace {

using namespace test;

// Block size the images are built in. The image below has 3 + 8 + 2 = 13 blocks, which is 53248
// bytes.
constexpr std::size_t kBlock = 4096;

// A raw image with a hole in the middle: data, 8 blocks never written, data.
Bytes WriteImageWithHole(const std::string& path) {
    // The expected buffer holds zeros where the hole is, so a conversion must read the unwritten
    // range back as zeros.
    Bytes image = RandomBytes(3 * kBlock, 20);
    Append(image, Bytes(8 * kBlock, 0));
    const Bytes tail = RandomBytes(2 * kBlock, 21);
    Append(image, tail);
    // Only blocks 0–2 and 11–12 are written. The pwrite at 11 * 4096 = 45056 grows the file past
    // the gap without writing it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(::pwrite(fd, image.data(), 3 * kBlock, 0), static_cast<ssize_t>(3 * kBlock));
    EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), 11 * kBlock),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
    return image;
}

TEST(Conversions, RawSparseAndTransferListRoundTrips) {
    TempFolder folder;
    ScriptedConsole console;
    const Bytes image = WriteImageWithHole(folder / "system.img");
    ImageToSparse(folder / "system.img", folder / "system.simg", console);
    SparseToRaw({folder / "system.simg"}, folder / "back.img", console);
    EXPECT_EQ(ReadBytes(folder / "back.img"), image);

    // From the sparse file to a transfer list and back, with brotli.
    const std::vector<Output> outputs =
        ImageToSdat(folder / "system.simg", folder / "sdat", {"vendor", true}, console);
    // Three outputs are expected, with the compressed new data first.
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[0].path, folder / "sdat/vendor.new.dat.br");
    // The patch file is written but stays empty for a plain image.
    EXPECT_EQ(ReadBytes(folder / "sdat/vendor.patch.dat"), Bytes{});
    SdatToImage(folder / "sdat/vendor.transfer.list", folder / "sdat/vendor.new.dat.br",
                folder / "again.img", console);
    EXPECT_EQ(ReadBytes(folder / "again.img"), image);
    // Only the three transfer-list files end up in sdat, so no uncompressed intermediate is left
    // behind.
    EXPECT_EQ(FolderNames(folder.Path() / "sdat"),
              (std::vector<std::string>{"vendor.new.dat.br", "vendor.patch.dat",
                                        "vendor.transfer.list"}));
}

TEST(Conversions, SplitSparseFilesApplyInOrder) {
    TempFolder folder;
    ScriptedConsole console;
    const Bytes first = RandomBytes(2 * kBlock, 22);
    const Bytes second = RandomBytes(kBlock, 23);
    // a covers 5 blocks: 2 raw and 3 don't-care. b covers 5 blocks: 2 don't-care, 2 fill and 1
    // raw. Because b's don't-care blocks keep a's data, the result is first, then two filled
    // blocks, then second.
    WriteBytes(folder / "a.simg", SparseFileBuilder().Raw(first).DontCare(3).Build());
    WriteBytes(folder / "b.simg",
               SparseFileBuilder().DontCare(2).Fill(2, 0x55555555).Raw(second).Build());
    SparseToRaw({folder / "a.simg", folder / "b.simg"}, folder / "out.img", console);
    Bytes expected = first;
    Append(expected, Repeated(0x55555555, 2 * kBlock));
    Append(expected, second);
    EXPECT_EQ(ReadBytes(folder / "out.img"), expected);

    // A later piece's zero fill clears what an earlier piece wrote.
    WriteBytes(folder / "c.simg", SparseFileBuilder().Fill(1, 0).DontCare(4).Build());
    // c fills block 0 with zeros and leaves blocks 1–4 as don't-care. Block 0 of first is cleared
    // and block 1 keeps its data.
    SparseToRaw({folder / "a.simg", folder / "c.simg"}, folder / "out2.img", console);
    Bytes cleared = first;
    std::fill_n(cleared.begin(), kBlock, 0);
    // Blocks 2–4 were never written by either piece, so they read as zeros up to 5 blocks.
    cleared.resize(5 * kBlock, 0);
    EXPECT_EQ(ReadBytes(folder / "out2.img"), cleared);
}

TEST(Conversions, FailuresLeaveNoOutputAndKeepTheOldOne) {
    TempFolder folder;
    ScriptedConsole console;
    WriteBytes(folder / "bad.simg", SparseFileBuilder().Raw(RandomBytes(kBlock, 24)).Build(5));
    // The list's new command covers blocks 0 to 2, which is two blocks, but short.new.dat holds
    // only one 4096-byte block.
    WriteBytes(folder / "short.list", {'4', '\n', '2', '\n', '0', '\n', '0', '\n', 'n', 'e', 'w',
                                       ' ', '2', ',', '0', ',', '2', '\n'});
    WriteBytes(folder / "short.new.dat", Bytes(kBlock, 1));
    WriteBytes(folder / "bad.br", RandomBytes(100, 25));
    // old.img stands for an earlier result. Every failing call below targets it, and it must still
    // hold 1, 2, 3 afterwards.
    WriteBytes(folder / "old.img", {1, 2, 3});
    EXPECT_THROW(SparseToRaw({folder / "bad.simg"}, folder / "old.img", console), Failure);
    EXPECT_THROW(
        SdatToImage(folder / "short.list", folder / "short.new.dat", folder / "old.img", console),
        Failure);
    EXPECT_THROW(DecompressBrotliFile(folder / "bad.br", folder / "old.img", console), Failure);
    EXPECT_THROW(ImageToSparse(folder / "missing.img", folder / "x.simg", console), Failure);
    EXPECT_EQ(ReadBytes(folder / "old.img"), (Bytes{1, 2, 3}));
    // No temporary or partial file remains, and no x.simg was made for the missing input.
    EXPECT_EQ(
        FolderNames(folder.Path()),
        (std::vector<std::string>{"bad.br", "bad.simg", "old.img", "short.list", "short.new.dat"}));
}

TEST(Conversions, SparseInputsMustShareTheirBlockSize) {
    TempFolder folder;
    ScriptedConsole console;
    // a uses 4096-byte blocks and b uses 1024-byte blocks, so the two pieces can't be joined.
    WriteBytes(folder / "a.simg", SparseFileBuilder(4096).DontCare(1).Build());
    WriteBytes(folder / "b.simg", SparseFileBuilder(1024).DontCare(4).Build());
    EXPECT_THROW(SparseToRaw({folder / "a.simg", folder / "b.simg"}, folder / "o.img", console),
                 Failure);
    // Transfer lists need 4 KiB blocks.
    EXPECT_THROW(ImageToSdat(folder / "b.simg", folder / "sdat", {}, console), Failure);
}

} // namespace
} // namespace tandrel::kit
