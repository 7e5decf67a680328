/*
 * Tests images stored inside a compression stream. It covers format detection from content alone
 * and scanning a raw or sparse image inside such a stream into data, hole and fill regions. It
 * also covers errors raised on open or scan, stopping decompression at a file system's end, and
 * block devices backed by an expanded temporary file. CompressedAs makes the streams with the
 * library's compressing writer. RecordingVisitor captures what a scan reports, and Expanded
 * rebuilds bytes from it for comparison with the input. OwnTemporaryFolder points TMPDIR at a
 * per-test folder so tests can assert that no expanded file remains. Its destructor also clears
 * the simulated volume hook and the stop flag, so later tests start clean.
 */
#include "compress/formats.h"
#include "console/console.h"
#include "console/progress.h"
#include "core/crc32.h"
#include "core/failure.h"
#include "core/halt.h"
#include "core/little_endian.h"
#include "image/block_device.h"
#include "image/compressed_image.h"
#include "io/volume.h"
#include "kit_test_support.h"
#include "sparse/sparse_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tandrel::kit {
namespace {

using namespace test;

constexpr std::size_t kBlock = 4096;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;

// Every format a compressed image may come in.
constexpr CompressionFormat kFormats[] = {
    CompressionFormat::Gzip, CompressionFormat::Lz4Frame, CompressionFormat::Lz4Legacy,
    CompressionFormat::Xz,   CompressionFormat::Bzip2,    CompressionFormat::Zstd,
};

// One Write followed by Finish, so out.written holds a complete stream that the decoders must read
// back exactly.
Bytes CompressedAs(CompressionFormat format, const Bytes& plain) {
    MemoryWriter out;
    const std::unique_ptr<CompressingWriter> writer = MakeCompressingWriter(format, out);
    writer->Write(plain);
    writer->Finish();
    return out.written;
}

// Random blocks, zero blocks between them, and a last block cut short.
Bytes RawImageBytes() {
    // The layout is blocks 0–1 random, 2–4 zero, 5 random, 6 zero, then a 100-byte tail. That is
    // 7*4096+100 = 28772 bytes, which the region list in StreamsARawImageWithZeroBlocksAsHoles
    // mirrors.
    Bytes image = RandomBytes(2 * kBlock, 1);
    Append(image, Bytes(3 * kBlock, 0));
    Append(image, RandomBytes(kBlock, 2));
    Append(image, Bytes(kBlock, 0));
    Append(image, RandomBytes(100, 3));
    return image;
}

// The image a visitor was given, holes and fills laid out as bytes.
Bytes Expanded(const RecordingVisitor& seen, std::uint64_t size) {
    // The buffer starts as zeros, so 'Z' regions need no work.
    Bytes image(size, 0);
    // 'D' regions take their bytes from seen.data one after another, in the order the regions were
    // reported; this index tracks how far that has gone.
    std::size_t data = 0;
    for (const Region& region : seen.regions) {
        if (region.kind == 'D') {
            std::copy_n(seen.data.begin() + static_cast<std::ptrdiff_t>(data), region.length,
                        image.begin() + static_cast<std::ptrdiff_t>(region.offset));
            data += region.length;
        } else if (region.kind == 'F') {
            for (std::uint64_t i = 0; i < region.length; ++i) {
                // A fill repeats its 32-bit word low byte first. With word 0x11223344, bytes 0..3
                // of the region are 44 33 22 11, and then the pattern repeats.
                image[region.offset + i] = static_cast<std::uint8_t>(region.word >> (8 * (i % 4)));
            }
        }
    }
    return image;
}

RecordingVisitor ScanAll(ImageSource& source) {
    ScriptedConsole console;
    // The progress total is the stored (compressed) size. The scripted console keeps output out of
    // the test log.
    Progress progress(console, "test", source.StoredSize());
    RecordingVisitor visitor;
    source.Scan(visitor, progress);
    return visitor;
}

// What opening `bytes` as a compressed image says, or "(accepted)".
std::string OpenFailure(const TempFolder& folder, const Bytes& bytes) {
    WriteBytes(folder / "in.img.z", bytes);
    try {
        File file = File::OpenRead(folder / "in.img.z");
        const CompressionFormat format = ImageCompression(file);
        // Constructing the source is what reads and validates the stream; the object is discarded
        // at once. The fixed name "in.img.z" lets callers check that the message names the path.
        CompressedImageSource source(std::move(file), format);
    } catch (const Failure& failure) {
        return failure.what();
    }
    return "(accepted)";
}

// The system's temporary folder made a folder of the test's own while this
// lives; the simulated volume and the stop flag are cleared afterwards.
class OwnTemporaryFolder {
  public:
    // folder_ is constructed before this body runs, so its path is ready. An unset TMPDIR is
    // remembered as nullopt, so the destructor can unset it again instead of setting it empty.
    OwnTemporaryFolder() {
        const char* old = std::getenv("TMPDIR");
        old_ = old == nullptr ? std::nullopt : std::optional<std::string>(old);
        ::setenv("TMPDIR", folder_.Path().c_str(), 1);
    }
    // The stored value is restored, or TMPDIR is unset, before folder_ is destroyed. Clearing the
    // volume hook matters because test lambdas given to SimulateVolume capture locals that go away
    // with this scope.
    ~OwnTemporaryFolder() {
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        SimulateVolume(nullptr);
        ClearStopRequest();
    }
    // Copying is deleted: two copies would each restore TMPDIR and clear the shared state.
    OwnTemporaryFolder(const OwnTemporaryFolder&) = delete;
    OwnTemporaryFolder& operator=(const OwnTemporaryFolder&) = delete;
    const std::filesystem::path& Path() const { return folder_.Path(); }

  private:
    TempFolder folder_;
    std::optional<std::string> old_;
};

// Names carry misleading or missing suffixes, and the expected format follows the bytes in every
// row.
TEST(CompressedImage, IsToldByItsMagicNumberNeverByItsName) {
    TempFolder folder;
    const Bytes raw = RawImageBytes();
    const Bytes sparse = SparseFileBuilder().Raw(RandomBytes(kBlock, 4)).DontCare(2).Build();
    const struct {
        const char* name;
        Bytes bytes;
        CompressionFormat expected;
    } rows[] = {
        {"raw.img.zst", raw, CompressionFormat::None},
        {"sparse.img.gz", sparse, CompressionFormat::None},
        {"zstd.img", CompressedAs(CompressionFormat::Zstd, raw), CompressionFormat::Zstd},
        {"lz4.img", CompressedAs(CompressionFormat::Lz4Frame, raw), CompressionFormat::Lz4Frame},
        {"legacy.img", CompressedAs(CompressionFormat::Lz4Legacy, raw),
         CompressionFormat::Lz4Legacy},
        {"gzip", CompressedAs(CompressionFormat::Gzip, raw), CompressionFormat::Gzip},
        {"xz.bin", CompressedAs(CompressionFormat::Xz, raw), CompressionFormat::Xz},
        // lzma "alone" has no magic number: a raw image may start like it.
        {"lzma.img.lzma", CompressedAs(CompressionFormat::Lzma, raw), CompressionFormat::None},
        {"short.img.gz", {0x1F}, CompressionFormat::None},
        {"empty.img.zst", {}, CompressionFormat::None},
    };
    for (const auto& row : rows) {
        WriteBytes(folder / row.name, row.bytes);
        File file = File::OpenRead(folder / row.name);
        EXPECT_EQ(ImageCompression(file), row.expected) << row.name;
    }
}

TEST(CompressedImage, StreamsARawImageWithZeroBlocksAsHoles) {
    const Bytes raw = RawImageBytes();
    const std::vector<Region> expected = {
        {'D', 0, 2 * kBlock},      {'Z', 2 * kBlock, 3 * kBlock}, {'D', 5 * kBlock, kBlock},
        {'Z', 6 * kBlock, kBlock}, {'D', 7 * kBlock, 100},
    };
    // Each format must give the same regions. Footprint data is the three random blocks plus the
    // 100-byte tail, and zero blocks count as holes, not fills.
    for (const CompressionFormat format : kFormats) {
        SCOPED_TRACE(CompressionName(format));
        TempFolder folder;
        const Bytes compressed = CompressedAs(format, raw);
        WriteBytes(folder / "x.img", compressed);
        const std::unique_ptr<ImageSource> source = OpenImage(folder / "x.img");
        EXPECT_EQ(source->Size(), raw.size());
        EXPECT_EQ(source->BlockSize(), kBlock);
        EXPECT_EQ(source->StoredSize(), compressed.size());
        EXPECT_EQ(source->Footprint().data, 3 * kBlock + 100);
        EXPECT_EQ(source->Footprint().fills, 0u);
        // Twice: a source may be scanned again.
        for (int pass = 0; pass < 2; ++pass) {
            const RecordingVisitor seen = ScanAll(*source);
            EXPECT_EQ(seen.regions, expected);
            EXPECT_EQ(Expanded(seen, raw.size()), raw);
        }
    }
}

TEST(CompressedImage, FollowsTheChunksOfASparseImageInside) {
    const Bytes data = RandomBytes(2 * kBlock, 5);
    // The first pair is the usual header sizes. The larger pair checks that the reader skips by
    // the sizes the file declares.
    const std::pair<std::uint16_t, std::uint16_t> headerSizes[] = {{28, 12}, {100, 40}};
    for (const auto& [fileHeader, chunkHeader] : headerSizes) {
        Bytes image = data;
        Append(image, Repeated(0x11223344, 3 * kBlock));
        Append(image, Bytes(2 * kBlock, 0));
        // Chunks are 2 raw blocks, 3 filled, 2 don't-care and 1 zero fill, so 8 blocks in all. The
        // CRC chunk covers the first 7 blocks, whose bytes `image` holds at that point.
        const Bytes sparse = SparseFileBuilder(kBlock, fileHeader, chunkHeader)
                                 .Raw(data)
                                 .Fill(3, 0x11223344)
                                 .DontCare(2)
                                 .Crc(Crc32Update(0, image))
                                 .Fill(1, 0)
                                 .Build();
        for (const CompressionFormat format : {CompressionFormat::Zstd, CompressionFormat::Gzip}) {
            SCOPED_TRACE(std::string(CompressionName(format)) + " " + std::to_string(fileHeader));
            TempFolder folder;
            WriteBytes(folder / "x.simg", sparse);
            // A gzip stream gets the ".zst" name too, since only the content decides the format.
            WriteBytes(folder / "x.simg.zst", CompressedAs(format, sparse));
            SparseImageSource plain(File::OpenRead(folder / "x.simg"));
            const std::unique_ptr<ImageSource> source = OpenImage(folder / "x.simg.zst");
            EXPECT_EQ(source->Size(), 8 * kBlock);
            EXPECT_EQ(source->Footprint().data, plain.Footprint().data);
            EXPECT_EQ(source->Footprint().fills, plain.Footprint().fills);
            const RecordingVisitor seen = ScanAll(*source);
            EXPECT_EQ(seen.regions, ScanAll(plain).regions);
            // Only the raw chunk produces data bytes; fills and don't-care regions add none.
            EXPECT_EQ(seen.data, data);
        }
    }
}

TEST(CompressedImage, RefusesDamagedDataWhenOpened) {
    const Bytes raw = RawImageBytes();
    const Bytes goodSparse = SparseFileBuilder().Raw(RandomBytes(kBlock, 6)).Fill(2, 7).Build();
    auto cut = [](Bytes bytes, std::size_t keep) {
        bytes.resize(keep);
        return bytes;
    };
    auto flipped = [](Bytes bytes, std::size_t at) {
        bytes[at] ^= 0x55;
        return bytes;
    };
    auto chunkBlocks = [&](std::uint32_t blocks) {
        Bytes bytes = goodSparse;
        // The sparse file header takes 28 bytes, and the chunk's block count follows its 4-byte
        // type and reserved field. 0x100000 blocks of 4 KiB claim 4 GiB while the chunk holds one
        // block.
        PutLe32(&bytes[28 + 4], blocks); // the raw chunk's block count
        return bytes;
    };
    const Bytes zstd = CompressedAs(CompressionFormat::Zstd, raw);
    const Bytes xz = CompressedAs(CompressionFormat::Xz, raw);
    const struct {
        const char* name;
        Bytes bytes;
        const char* says;
    } rows[] = {
        {"zstd cut short", cut(zstd, zstd.size() / 2), "zstd"},
        {"xz cut short", cut(xz, xz.size() - 10), "xz"},
        {"zstd damaged", flipped(zstd, zstd.size() / 2), "zstd"},
        {"gzip damaged",
         flipped(CompressedAs(CompressionFormat::Gzip, raw),
                 CompressedAs(CompressionFormat::Gzip, raw).size() / 2),
         "gzip"},
        {"lz4 cut short", cut(CompressedAs(CompressionFormat::Lz4Frame, raw), 100), "lz4"},
        {"sparse inside cut short",
         CompressedAs(CompressionFormat::Zstd, cut(goodSparse, goodSparse.size() - 3)),
         "sparse 镜像不完整"},
        {"sparse chunk claiming more blocks than it holds",
         CompressedAs(CompressionFormat::Zstd, chunkBlocks(0x100000)), "sparse 镜像已损坏"},
        {"sparse chunk of an unknown type",
         CompressedAs(CompressionFormat::Zstd, flipped(goodSparse, 28)), "类型未知"},
    };
    for (const auto& row : rows) {
        TempFolder folder;
        const std::string said = OpenFailure(folder, row.bytes);
        EXPECT_NE(said.find(row.says), std::string::npos) << row.name << ": " << said;
        // Every error must also name the file it came from.
        EXPECT_NE(said.find(folder / "in.img.z"), std::string::npos) << row.name << ": " << said;
    }
}

TEST(CompressedImage, ChecksTheCrcOfASparseImageInsideWhenScanned) {
    TempFolder folder;
    const Bytes data = RandomBytes(kBlock, 7);
    // The CRC is off by one bit. Opening succeeds, and the mismatch is found only during the scan.
    const Bytes sparse = SparseFileBuilder().Raw(data).Crc(Crc32Update(0, data) ^ 1).Build();
    WriteBytes(folder / "x.simg.zst", CompressedAs(CompressionFormat::Zstd, sparse));
    const std::unique_ptr<ImageSource> source = OpenImage(folder / "x.simg.zst");
    try {
        ScanAll(*source);
        ADD_FAILURE() << "a wrong CRC32 was accepted";
    } catch (const Failure& failure) {
        EXPECT_NE(std::string(failure.what()).find("CRC32"), std::string::npos) << failure.what();
    }
}

TEST(CompressedImage, OnlyASparseImageInsideIsTakenForASparseInput) {
    TempFolder folder;
    WriteBytes(folder / "raw.img.zst", CompressedAs(CompressionFormat::Zstd, RawImageBytes()));
    EXPECT_THROW(OpenSparseImage(folder / "raw.img.zst"), Failure);
    const Bytes sparse = SparseFileBuilder().Raw(RandomBytes(kBlock, 8)).DontCare(1).Build();
    WriteBytes(folder / "x.simg.lz4", CompressedAs(CompressionFormat::Lz4Frame, sparse));
    // One raw block plus one don't-care block gives 2 blocks.
    EXPECT_EQ(OpenSparseImage(folder / "x.simg.lz4")->Size(), 2 * kBlock);
}

TEST(CompressedImage, NameDropsTheCompressionSuffix) {
    // Rows show that suffix matching ignores case, ".img" is dropped after a compression suffix,
    // an unknown suffix such as ".br" keeps the whole rest, and a name that is only ".gz" stays as
    // it is.
    const std::pair<const char*, const char*> rows[] = {
        {"x/system.img.zst", "system"},  {"system.img", "system"}, {"super.img.lz4", "super"},
        {"vendor.img.GZ", "vendor"},     {"odm.xz", "odm"},        {"product.img.zstd", "product"},
        {"a.b.img.xz", "a.b"},           {".gz", ".gz"},           {"system", "system"},
        {"system.img.br", "system.img"},
    };
    for (const auto& [path, stem] : rows) {
        EXPECT_EQ(ImageStemOf(path), stem) << path;
    }
}

// Reads the whole device.
Bytes DeviceBytes(BlockDevice& device) {
    Bytes bytes(device.Size());
    device.ReadAt(0, bytes);
    return bytes;
}

// The first 16 KiB of a file system whose superblock gives it 16 KiB (four
// blocks of 4 KiB), random bytes around the superblock.
Bytes FileSystemStart(bool erofs) {
    // The 1 KiB at offset 1024 is zeroed before the superblock fields are written, so random bytes
    // never fill its other fields. Both variants declare 4 blocks of 4096 bytes, which is exactly
    // the 16 KiB buffer, so the file system ends where the buffer ends.
    Bytes image = RandomBytes(16 * 1024, 4);
    std::fill_n(image.begin() + 1024, 1024, 0);
    std::uint8_t* super = image.data() + 1024;
    if (erofs) {
        PutLe32(super, 0xE0F5E1E2);
        super[12] = 12;         // log2 of the block size
        PutLe32(super + 36, 4); // blocks
    } else {
        PutLe16(super + 0x38, 0xEF53);
        PutLe32(super + 0x18, 2); // 1 KiB << 2
        PutLe32(super + 0x04, 4); // blocks
    }
    return image;
}

// Each member of `stream` compressed on its own, one after the other.
Bytes CompressedMembers(CompressionFormat format, const std::vector<Bytes>& members) {
    Bytes out;
    for (const Bytes& member : members) {
        Append(out, CompressedAs(format, member));
    }
    return out;
}

// A file system followed by 16 MiB of zeros is decompressed only a little
// past the file system's end when that is all that is wanted, whatever its
// compression, raw or sparse inside, and the image ends there.
TEST(CompressedImage, DecompressesAFileSystemOnlyToItsEnd) {
    TempFolder folder;
    const Bytes zeros(kMiB, 0);
    const struct Row {
        const char* name;
        CompressionFormat format;
        bool erofs;
        bool sparse;
    } rows[] = {
        {"erofs in bzip2", CompressionFormat::Bzip2, true, false},
        {"ext4 in zstd", CompressionFormat::Zstd, false, false},
        {"sparse erofs in gzip", CompressionFormat::Gzip, true, true},
        {"sparse ext4 in xz", CompressionFormat::Xz, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes start = FileSystemStart(row.erofs);
        // The file system start is followed by sixteen 1 MiB zero members. In the sparse rows they
        // become raw chunks of one sparse image, compressed as a single member.
        std::vector<Bytes> members{start};
        members.insert(members.end(), 16, zeros);
        if (row.sparse) {
            SparseFileBuilder sparse;
            for (const Bytes& member : members) {
                sparse.Raw(member);
            }
            members = {sparse.Build()};
        }
        WriteBytes(folder / "fs.img.c", CompressedMembers(row.format, members));
        // For the Whole extent, this is the byte count the decompressor must produce: the sparse
        // file's own size, or 16 KiB + 16 MiB of raw data.
        const std::uint64_t stream = row.sparse ? members[0].size() : start.size() + 16 * kMiB;
        for (const CompressedExtent extent :
             {CompressedExtent::FileSystem, CompressedExtent::Whole}) {
            const bool whole = extent == CompressedExtent::Whole;
            SCOPED_TRACE(whole ? "whole" : "file system");
            File file = File::OpenRead(folder / "fs.img.c");
            RecordingVisitor seen;
            const CompressedContents contents = DecompressImage(file, row.format, extent, seen);
            EXPECT_EQ(contents.sparse, row.sparse);
            if (whole) {
                EXPECT_EQ(contents.decompressed, stream);
                EXPECT_EQ(contents.size, start.size() + 16 * kMiB);
                continue;
            }
            // One piece of 4 MiB past the end at the most.
            EXPECT_LE(contents.decompressed, start.size() + 5 * kMiB);
            // With the FileSystem extent, the image size is cut to the superblock's 16 KiB even
            // though more was decompressed.
            EXPECT_EQ(contents.size, start.size());
            EXPECT_EQ(Expanded(seen, contents.size), start);
        }
    }
}

// ErofsImage and Ext4Image open a compressed image that way: the device ends
// at the file system's end; a device of the whole image does not.
TEST(ExpandedBlockDevice, EndsAtTheFileSystemsEndWhenThatIsAllThatIsWanted) {
    TempFolder folder;
    const OwnTemporaryFolder temporary;
    const Bytes start = FileSystemStart(true);
    WriteBytes(folder / "system.img.bz2",
               CompressedMembers(CompressionFormat::Bzip2, {start, Bytes(4 * kMiB, 0)}));
    const std::unique_ptr<BlockDevice> bounded =
        OpenBlockDevice(folder / "system.img.bz2", CompressedExtent::FileSystem);
    // The bounded device holds exactly the 16 KiB file system, while a plain open of the same file
    // keeps the 4 MiB of zeros.
    EXPECT_EQ(DeviceBytes(*bounded), start);
    EXPECT_EQ(OpenBlockDevice(folder / "system.img.bz2")->Size(), start.size() + 4 * kMiB);
}

// A stream of zeros decodes from the few input bytes already read; a stop
// request is heard between its pieces all the same.
TEST(CompressionFormats, AStopRequestIsHeardWhileZerosAreDecoded) {
    const Bytes zeros(16 * kMiB, 0);
    for (const CompressionFormat format : kFormats) {
        SCOPED_TRACE(std::string(CompressionName(format)));
        MemoryReader compressed(CompressedAs(format, zeros));
        const std::unique_ptr<ByteReader> plain = MakeDecompressingReader(format, compressed);
        Bytes buffer(kMiB);
        // The first 1 MiB read must succeed before the stop is requested, so the stop arrives
        // while decoding is under way.
        ASSERT_GT(plain->Read(buffer), 0u);
        RequestStop();
        EXPECT_THROW(plain->Read(buffer), Halted);
        // Cleared here so the next format's first read is not halted; OwnTemporaryFolder is not
        // used in this test.
        ClearStopRequest();
    }
}

TEST(ExpandedBlockDevice, ReadsAsTheImageAndLeavesNoFileBehind) {
    const Bytes raw = RawImageBytes();
    Bytes sparseImage = RandomBytes(kBlock, 9);
    // The expected image is 1 random block, 2 filled blocks and 1 zero block. The sparse file
    // below describes the same 4 blocks.
    Append(sparseImage, Repeated(0xA5A5A5A5, 2 * kBlock));
    Append(sparseImage, Bytes(kBlock, 0));
    const Bytes sparse = SparseFileBuilder()
                             .Raw(Bytes(sparseImage.begin(), sparseImage.begin() + kBlock))
                             .Fill(2, 0xA5A5A5A5)
                             .DontCare(1)
                             .Build();
    for (const CompressionFormat format : kFormats) {
        for (const bool isSparse : {false, true}) {
            SCOPED_TRACE(std::string(CompressionName(format)) + (isSparse ? " sparse" : " raw"));
            TempFolder folder; // before the temporary folder is moved
            const OwnTemporaryFolder temporary;
            const std::string path = folder / "x.img.c";
            const Bytes compressed = CompressedAs(format, isSparse ? sparse : raw);
            WriteBytes(path, compressed);
            {
                const std::unique_ptr<BlockDevice> device = OpenBlockDevice(path);
                EXPECT_EQ(DeviceBytes(*device), isSparse ? sparseImage : raw);
                EXPECT_EQ(device->Path(), path);
                EXPECT_EQ(device->StoredSize(), compressed.size());
                EXPECT_EQ(device->IsSparse(), isSparse);
                Bytes pastTheEnd(2);
                // A 2-byte read starting at the last byte crosses the end and must fail rather
                // than return short.
                EXPECT_THROW(device->ReadAt(device->Size() - 1, pastTheEnd), Failure);
                // The expanded file's name is gone at once; the open file stays.
                EXPECT_EQ(FolderNames(temporary.Path()), std::vector<std::string>{});
            }
            EXPECT_EQ(FolderNames(temporary.Path()), std::vector<std::string>{});
            EXPECT_EQ(ReadBytes(path), compressed); // the input as it was
        }
    }
}

TEST(ExpandedBlockDevice, DamagedDataFailsWithNothingLeftBehind) {
    TempFolder folder;
    const OwnTemporaryFolder temporary;
    Bytes compressed = CompressedAs(CompressionFormat::Zstd, RawImageBytes());
    compressed.resize(compressed.size() - 8);
    WriteBytes(folder / "x.img.zst", compressed);
    EXPECT_THROW(OpenBlockDevice(folder / "x.img.zst"), Failure);
    EXPECT_EQ(FolderNames(temporary.Path()), std::vector<std::string>{});
}

// 256 MiB of a repeated word in a few KiB: 64 zstd frames of 4 MiB each.
Bytes Bomb() {
    // Repeated data compresses to a small frame; 64 copies expand to 256 MiB.
    const Bytes frame = CompressedAs(CompressionFormat::Zstd, Repeated(0x5A5A5A5A, 4 * kMiB));
    Bytes bomb;
    for (int i = 0; i < 64; ++i) {
        Append(bomb, frame);
    }
    return bomb;
}

TEST(ExpandedBlockDevice, ABombThatWouldFillTheDiskIsStoppedWithNothingLeftBehind) {
    TempFolder folder;
    WriteBytes(folder / "bomb.img.zst", Bomb());
    // The compressed file stays under 2 MiB while it expands to 256 MiB.
    ASSERT_LT(ReadBytes(folder / "bomb.img.zst").size(), 2 * kMiB);
    struct Row {
        const char* name;
        // Free space of the temporary folder's volume at the n-th question.
        std::function<std::uint64_t(int asked)> available;
        const char* says;
    };
    const Row rows[] = {
        {"refused before writing", [](int) { return 200 * kMiB; }, "磁盘空间不足"},
        // Asked at the start, before writing, then every 8 MiB written.
        {"stopped while writing", [](int asked) { return asked <= 2 ? kTiB : 10 * kMiB; },
         "已停止写入"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const OwnTemporaryFolder temporary;
        int asked = 0;
        std::vector<std::string> folders;
        // The hook records each folder asked about and counts the questions. OwnTemporaryFolder's
        // destructor removes it at the end of each row, before the next row installs its own.
        SimulateVolume([&](const std::string& where) {
            folders.push_back(where);
            ++asked;
            return VolumeSpace{row.available(asked), kTiB};
        });
        try {
            OpenBlockDevice(folder / "bomb.img.zst");
            ADD_FAILURE() << "the bomb was expanded";
        } catch (const Halted& halted) {
            const std::string said = halted.what();
            EXPECT_NE(said.find(row.says), std::string::npos) << said;
            EXPECT_NE(said.find(folder / "bomb.img.zst"), std::string::npos) << said;
            // Refused once it is known not to fit, before its whole 256 MiB is counted.
            EXPECT_EQ(said.find("256.00 MiB"), std::string::npos) << said;
        }
        // The space asked about is the temporary folder's.
        ASSERT_FALSE(folders.empty());
        // The first question must concern the redirected temporary folder, where the expanded file
        // would go.
        EXPECT_EQ(std::filesystem::path(folders.front()), temporary.Path());
        EXPECT_EQ(FolderNames(temporary.Path()), std::vector<std::string>{});
    }
}

TEST(ExpandedBlockDevice, AStopRequestWhileExpandingLeavesNothingBehind) {
    TempFolder folder;
    WriteBytes(folder / "bomb.img.zst", Bomb());
    const OwnTemporaryFolder temporary;
    int asked = 0;
    // The user asks to stop while the expanded file is being written.
    SimulateVolume([&](const std::string&) {
        // Per the counting in the bomb test, the third question is the first one asked during
        // writing, so the stop lands mid-expansion.
        if (++asked == 3) { // the first question while writing
            RequestStop();
        }
        return VolumeSpace{kTiB, kTiB};
    });
    try {
        OpenBlockDevice(folder / "bomb.img.zst");
        ADD_FAILURE() << "the stop request was not heard";
    } catch (const Halted& halted) {
        EXPECT_NE(std::string(halted.what()).find("已按用户要求停止"), std::string::npos)
            << halted.what();
    }
    // At least three questions show the stop was requested while writing, not before it.
    EXPECT_GE(asked, 3);
    EXPECT_EQ(FolderNames(temporary.Path()), std::vector<std::string>{});
}

} // namespace
} // namespace tandrel::kit
