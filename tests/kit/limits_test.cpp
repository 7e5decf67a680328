// Absurd sizes, the free space of the output's volume and the stop flag:
// what a header promises is weighed before writing, writing stops when the
// disk runs low, and long loops end soon after a stop is asked for.
#include "compress/brotli.h"
#include "compress/formats.h"
#include "console/console.h"
#include "convert/conversions.h"
#include "core/halt.h"
#include "cpio/cpio_archive.h"
#include "cpio/ramdisk.h"
#include "ext4/ext4_builder.h"
#include "image/raw_image.h"
#include "io/file.h"
#include "io/volume.h"
#include "jobs/job.h"
#include "kit_test_support.h"
#include "sdat/sdat_writer.h"
#include "sparse/sparse_reader.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <csignal>
#include <functional>
#include <sys/stat.h>

namespace tandrel::kit {
namespace {

using namespace test;

// Sizes kept in 64 bits, so products such as 256 × kMiB and kTiB never overflow.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;

// A volume of the test's making while it lives; the stop flag is clear
// afterwards whatever the test did.
class SimulatedVolume {
  public:
    // Delegates to the other constructor with a simulation that returns the same space whatever
    // path it is asked about.
    explicit SimulatedVolume(VolumeSpace space)
        : SimulatedVolume([space](const std::string&) { return space; }) {}
    explicit SimulatedVolume(VolumeSimulation simulation) { SimulateVolume(std::move(simulation)); }
    // Removes the simulation, then clears the stop flag, so the next test gets the real volume and
    // no pending stop, even when this one set the flag or threw.
    ~SimulatedVolume() {
        SimulateVolume(nullptr);
        ClearStopRequest();
    }
    // Not copyable: a copy's destructor would remove the simulation while the original still
    // relies on it.
    SimulatedVolume(const SimulatedVolume&) = delete;
    SimulatedVolume& operator=(const SimulatedVolume&) = delete;
};

// st_blocks counts 512-byte units, so this is the space the file really takes, holes excluded; a
// failed stat counts as 0.
std::uint64_t AllocatedBytes(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_blocks) * 512 : 0;
}

// Counts what is written to it and keeps nothing.
class CountingWriter : public ByteWriter {
  public:
    // Keeps only a running total, so a test can tell how far a loop got before it was stopped.
    void Write(std::span<const std::uint8_t> bytes) override { written += bytes.size(); }
    std::uint64_t written = 0;
};

// Zero bytes, as many as asked for.
class ZeroReader : public ByteReader {
  public:
    explicit ZeroReader(std::uint64_t size) : left_(size) {}
    std::size_t Read(std::span<std::uint8_t> buffer) override {
        // Hands out min(left_, buffer size) zeros; once left_ reaches 0 every read returns 0.
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer.size()));
        std::fill_n(buffer.begin(), count, std::uint8_t{0});
        left_ -= count;
        return count;
    }

  private:
    std::uint64_t left_;
};

// A ramdisk of one file of `size` zero bytes, in `format`.
void WriteRamdiskBomb(const std::string& path, CompressionFormat format, std::uint32_t size) {
    File file = File::CreateFresh(path);
    // The cpio stream passes through the compressor into the file, so the output is small while
    // the entry unpacks to size bytes.
    const std::unique_ptr<CompressingWriter> compressor = MakeCompressingWriter(format, file);
    CpioWriter writer(*compressor);
    CpioHeader header;
    header.ino = 1;
    header.mode = kCpioFile | 0644;
    header.nlink = 1;
    header.fileSize = size;
    // The header promises size bytes, and the loop below writes exactly that many.
    writer.Begin({"zeros", header, CpioFormat::Newc, false, 0});
    const Bytes zeros(kMiB, 0);
    // 1 MiB slices, the last cut to what remains: 4 MiB gives four full slices.
    for (std::uint32_t done = 0; done < size; done += static_cast<std::uint32_t>(kMiB)) {
        writer.WriteData(std::span(zeros).first(std::min<std::size_t>(kMiB, size - done)));
    }
    // The TRAILER!!! entry ends the archive.
    CpioHeader trailer;
    trailer.nlink = 1;
    writer.Begin({"TRAILER!!!", trailer, CpioFormat::Newc, false, 0});
    // Closed innermost first: the cpio writer, then the compressor, then the file, so each layer
    // flushes into the next.
    writer.Close();
    compressor->Finish();
    file.Close();
}

TEST(VolumeSpace, TheSystemTellsTheSpaceOfAFolderAndOfAnOutputNotMadeYet) {
    TempFolder folder;
    const VolumeSpace space = SpaceOfVolume(folder.Path().string());
    EXPECT_GT(space.capacity, 0u);
    EXPECT_LE(space.available, space.capacity);
    // An output whose folders don't exist yet is measured on the volume of its nearest existing
    // ancestor, so the capacity matches.
    EXPECT_EQ(SpaceOfVolume(folder / "not/made/yet.img").capacity, space.capacity);
}

// Each row names the folder the simulation must be asked about: the path itself if it is a folder,
// the parent of an existing file, otherwise the nearest existing ancestor.
TEST(VolumeSpace, ASimulationIsAskedAboutTheNearestExistingFolder) {
    TempFolder folder;
    std::filesystem::create_directory(folder.Path() / "sub");
    WriteBytes(folder / "sub/old.img", {1});
    const std::string top = folder.Path().string();
    const struct {
        std::string path;
        std::string asked;
    } rows[] = {
        {top, top},
        {folder / "out.img", top},
        {folder / "a/b/c.img", top},
        {folder / "sub", folder / "sub"},
        {folder / "sub/old.img", folder / "sub"},
        {folder / "sub/new/x", folder / "sub"},
    };
    std::string asked;
    // Records the last path asked and returns capacity 7, so a row shows both that the simulation
    // answered and which folder it got.
    const SimulatedVolume volume([&asked](const std::string& path) {
        asked = path;
        return VolumeSpace{5, 7};
    });
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(SpaceOfVolume(row.path).capacity, 7u);
        EXPECT_EQ(asked, row.asked);
    }
}

// RequireSpace weighs bytes against available space less a reserve, and fileSize against capacity.
// The rows put the reserve at 64 MiB: 36 MiB of 100 MiB passes, 37 MiB does not.
TEST(VolumeSpace, WorkIsRefusedWhenItWouldNotLeaveTheReserve) {
    TempFolder folder;
    constexpr std::uint64_t kMost = ~std::uint64_t{0};
    const struct {
        std::uint64_t bytes;
        std::uint64_t fileSize;
        VolumeSpace space;
        const char* refusal; // nullptr: allowed
    } rows[] = {
        {kMiB, 0, {100 * kMiB, kGiB}, nullptr},
        {36 * kMiB, 36 * kMiB, {100 * kMiB, kGiB}, nullptr}, // leaves the reserve exactly
        {37 * kMiB, 0, {100 * kMiB, kGiB}, "需要 37.00 MiB，所在磁盘可用 100.00 MiB"},
        {200 * kMiB, 0, {100 * kMiB, kGiB}, "需要 200.00 MiB"},
        {0, 0, {10 * kMiB, kGiB}, "可用 10.00 MiB"},
        {kMost, 0, {kMost, kMost}, "需要 16.00 EiB"},
        {0, kGiB, {100 * kMiB, kGiB}, nullptr}, // holes take no space
        {0, kGiB + 1, {kTiB, kGiB}, "超过了所在磁盘的总容量 1.00 GiB"},
        {kMiB, kMost, {kTiB, kTiB}, "它的大小 16.00 EiB"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.bytes) + " bytes, a file of " +
                     std::to_string(row.fileSize));
        // A fresh simulation per row; its destructor at the end of the iteration also clears any
        // stop flag.
        const SimulatedVolume volume(row.space);
        if (row.refusal == nullptr) {
            EXPECT_NO_THROW(RequireSpace(folder / "out.img", row.bytes, row.fileSize));
            continue;
        }
        try {
            RequireSpace(folder / "out.img", row.bytes, row.fileSize);
            ADD_FAILURE() << "not refused";
        } catch (const Halted& refusal) {
            // Only the row's text must appear in the message; the rest of it may vary.
            EXPECT_NE(std::string(refusal.what()).find(row.refusal), std::string::npos)
                << refusal.what();
        }
    }
}

TEST(SpaceWatch, AsksEverySoManyBytesAndStopsWhenTheDiskRunsLow) {
    TempFolder folder;
    std::uint64_t free = 100 * kMiB;
    std::vector<std::string> asked;
    const SimulatedVolume volume([&](const std::string& path) {
        asked.push_back(path);
        return VolumeSpace{free, kTiB};
    });
    // No watch, no question.
    CountWrittenBytes(kSpaceCheckInterval * 4);
    // With no SpaceWatch alive, counting bytes did not query the volume.
    EXPECT_TRUE(asked.empty());

    // While watches nest, the innermost one alive decides which folder is asked about.
    const SpaceWatch outer(folder / "outer.img");
    // inner must exist so that inner/x.img resolves to it rather than to the top folder.
    std::filesystem::create_directory(folder.Path() / "inner");
    {
        const SpaceWatch inner(folder / "inner/x.img");
        // One MiB short of kSpaceCheckInterval must not trigger a query; the next MiB reaches the
        // interval and does.
        for (std::uint64_t i = 1; i < kSpaceCheckInterval / kMiB; ++i) {
            CountWrittenBytes(kMiB);
        }
        EXPECT_TRUE(asked.empty()) << "asked before " << kSpaceCheckInterval << " bytes";
        CountWrittenBytes(kMiB);
        EXPECT_EQ(asked, std::vector<std::string>{folder / "inner"});
    }
    // With inner gone, the next interval asks about outer's folder, the top of the test folder.
    CountWrittenBytes(kSpaceCheckInterval);
    EXPECT_EQ(asked.back(), folder.Path().string());

    // While writing, the floor is half the reserve: kSpaceReserve / 2 passes, one byte less halts.
    free = kSpaceReserve / 2; // what is left is still enough
    EXPECT_NO_THROW(CountWrittenBytes(kSpaceCheckInterval));
    free = kSpaceReserve / 2 - 1;
    try {
        CountWrittenBytes(kSpaceCheckInterval);
        ADD_FAILURE() << "writing went on";
    } catch (const Halted& stop) {
        EXPECT_NE(std::string(stop.what()).find("磁盘空间不足"), std::string::npos);
    }
}

TEST(StopFlag, SignalsAndClosingTheTerminalSetIt) {
    // Held only for its destructor, which clears the flag the signals set.
    const SimulatedVolume clearsTheFlag(VolumeSpace{kTiB, kTiB});
    // The handlers must be in place before raise, or these signals' default action would end the
    // test process.
    SystemConsole console; // installs the handlers
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(number);
        // Cleared each pass, so each signal is shown to set the flag on its own.
        ClearStopRequest();
        EXPECT_FALSE(console.Interrupted());
        ASSERT_EQ(std::raise(number), 0);
        EXPECT_TRUE(console.Interrupted());
        try {
            ThrowIfStopRequested();
            ADD_FAILURE() << "not stopped";
        } catch (const Halted& stop) {
            EXPECT_STREQ(stop.what(), "已按用户要求停止。");
        }
    }
}

// Each long loop, run with the stop flag set, ends with a Halted failure
// after a piece of its work, not all of it.
TEST(StopFlag, LongLoopsEndFromInside) {
    TempFolder folder;
    ScriptedConsole console;
    const SimulatedVolume volume(VolumeSpace{kTiB, kTiB});
    // A 1 GiB fill followed by a CRC chunk, so checking it means working through the whole fill.
    WriteBytes(folder / "fill-crc.simg",
               SparseFileBuilder().Fill(1 << 18, 0x12345678).Crc(0).Build()); // 1 GiB
    WriteRamdiskBomb(folder / "plain.cpio", CompressionFormat::None, 4 * kMiB);

    // Shared by the rows that report bytes written; reset before each row.
    CountingWriter counted;
    const struct {
        const char* name;
        std::function<void()> work;
        std::function<std::uint64_t()> written; // before it ended; empty: not told
    } rows[] = {
        {"a raw image's fill",
         [&] {
             // Progress here is measured by the space fill.img really takes.
             File out = File::CreateFresh(folder / "fill.img");
             RawImageWriter(out).Fill(0, 256 * kMiB, 0xA5A5A5A5);
         },
         [&] { return AllocatedBytes(folder / "fill.img"); }},
        {"a transfer list's fill",
         [&] { TransferListBuilder(counted).Fill(0, 256 * kMiB, 0xA5A5A5A5); },
         [&] { return counted.written; }},
        {"a stream copied",
         [&] {
             ZeroReader zeros(256 * kMiB);
             CopyStream(zeros, counted);
         },
         [&] { return counted.written; }},
        {"the CRC of a sparse fill",
         [&] {
             RecordingVisitor visitor;
             Progress progress(console, "x", 1);
             SparseImageSource(File::OpenRead(folder / "fill-crc.simg")).Scan(visitor, progress);
         },
         nullptr},
        {"a ramdisk unpacked",
         [&] {
             UnpackRamdisk(folder / "plain.cpio", folder / "ramdisk", folder / "record", console);
         },
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        counted.written = 0;
        // Set before the work starts, so each loop must notice it from inside rather than only at
        // its end.
        RequestStop();
        EXPECT_THROW(row.work(), Halted);
        // Cleared before measuring and before the next row.
        ClearStopRequest();
        if (row.written) {
            // At most 2 MiB of the 256 MiB each loop was asked for.
            EXPECT_LE(row.written(), 2 * kMiB);
        }
    }
    // Besides the inputs, only fill.img remains; the halted unpack leaves no ramdisk folder or
    // record.
    EXPECT_EQ(FolderNames(folder.Path()),
              (std::vector<std::string>{"fill-crc.simg", "fill.img", "plain.cpio"}));
}

TEST(StopFlag, AStoppedJobAsksNothingMoreAndLeavesItsItemsAlone) {
    TempFolder root;
    const SimulatedVolume volume(VolumeSpace{kTiB, kTiB});
    std::filesystem::create_directory(root.Path() / "system_files");
    for (const std::string name : {"system", "vendor"}) {
        WriteBytes(root / ("system_files/" + name + ".new.dat.br"),
                   Compressed(RandomBytes(1000, 11)));
        WriteBytes(root / ("system_files/" + name + ".new.dat"), {'o', 'l', 'd'});
    }
    // Two yes answers are queued; the test checks that none is asked for.
    ScriptedConsole console({"y", "y"});
    RequestStop();
    // A stopped job returns 1.
    EXPECT_EQ(RunJob(*FindJob("convert_(system.new.dat.br).dat"), {root.Path().string()}, console),
              1);
    EXPECT_TRUE(console.asked.empty());
    // the job ends with the item at hand: the vendor partition is not tried
    EXPECT_EQ(std::count_if(console.warned.begin(), console.warned.end(),
                            [](const std::string& line) { return line.rfind("失败 ", 0) == 0; }),
              1);
    // Both old outputs keep their three bytes, so neither was overwritten or removed.
    for (const std::string name : {"system", "vendor"}) {
        EXPECT_EQ(ReadBytes(root / ("system_files/" + name + ".new.dat")), (Bytes{'o', 'l', 'd'}));
    }
}

TEST(Conversions, AbsurdSparseSizesAreRefusedBeforeWriting) {
    TempFolder folder;
    ScriptedConsole console;
    const SimulatedVolume volume(VolumeSpace{kTiB, 2 * kTiB});
    // 64 MiB blocks; this kBlock is local to the test.
    constexpr std::uint32_t kBlock = 64 << 20;
    // The largest count a 32-bit block field holds: 2^32 − 1 blocks of 2^26 bytes come to about
    // 256 PiB.
    constexpr std::uint32_t kMostBlocks = 0xFFFFFFFF;
    const Bytes fill = SparseFileBuilder(kBlock).Fill(kMostBlocks, 0xDEADBEEF).Build();
    ASSERT_EQ(fill.size(), 44u); // 2^32 - 1 blocks of 64 MiB: 256 PiB
    WriteBytes(folder / "fill.simg", fill);
    // The same 256 PiB as a single don't-care chunk: nothing to write, but the size alone exceeds
    // the 2 TiB capacity.
    WriteBytes(folder / "skip.simg", SparseFileBuilder(kBlock).DontCare(kMostBlocks).Build());
    const struct {
        const char* name;
        std::function<void()> work;
        const char* said;
    } rows[] = {
        {"a fill to a raw image",
         [&] { SparseToRaw({folder / "fill.simg"}, folder / "out.img", console); },
         "它的大小 256.00 PiB"},
        {"a hole to a raw image",
         [&] { SparseToRaw({folder / "skip.simg"}, folder / "out.img", console); },
         "它的大小 256.00 PiB 超过了所在磁盘的总容量 2.00 TiB"},
        // Brotli would make the fill next to nothing, after days of work.
        {"a fill to a transfer list",
         [&] {
             ImageToSdat(folder / "fill.simg", folder / "sdat", {"system", true}, console);
         },
         "镜像太大（256.00 PiB），传输列表最多容纳 4294967296 块（16.00 TiB）"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            row.work();
            ADD_FAILURE() << "not refused";
        } catch (const Failure& refusal) {
            EXPECT_NE(std::string(refusal.what()).find(row.said), std::string::npos)
                << refusal.what();
        }
        // Each refusal must come before any output is created, so only the two inputs remain.
        EXPECT_EQ(FolderNames(folder.Path()), (std::vector<std::string>{"fill.simg", "skip.simg"}));
    }
    // A sparse copy of it stays small: its fills stay fills.
    ImageToSparse(folder / "fill.simg", folder / "copy.simg", console);
    // Under 1 KiB for a 256 PiB image: the copy keeps the fill as one chunk instead of expanding
    // it.
    EXPECT_LT(File::OpenRead(folder / "copy.simg").Size(), 1024u);
}

TEST(Conversions, FillsAreCountedButHolesAndZeroFillsAreNot) {
    TempFolder folder;
    ScriptedConsole console;
    // 512 MiB available, less than the 1 GiB fill even before the reserve.
    const SimulatedVolume volume(VolumeSpace{512 * kMiB, 2 * kTiB});
    WriteBytes(folder / "fill.simg", SparseFileBuilder().Fill(1 << 18, 0x01010101).Build());
    // A 512 MiB zero fill and a 512 MiB hole: a 1 GiB image that needs no data space.
    WriteBytes(folder / "zeros.simg",
               SparseFileBuilder().Fill(1 << 17, 0).DontCare(1 << 17).Build());
    try {
        SparseToRaw({folder / "fill.simg"}, folder / "fill.img", console);
        ADD_FAILURE() << "not refused";
    } catch (const Halted& refusal) {
        EXPECT_NE(std::string(refusal.what()).find("需要 1.00 GiB，所在磁盘可用 512.00 MiB"),
                  std::string::npos)
            << refusal.what();
    }
    // Allowed, because a zero fill is written like a hole: 1 GiB long, under 1 MiB allocated.
    SparseToRaw({folder / "zeros.simg"}, folder / "zeros.img", console);
    EXPECT_EQ(File::OpenRead(folder / "zeros.img").Size(), kGiB);
    EXPECT_LT(AllocatedBytes(folder / "zeros.img"), kMiB);
    // fill.img is absent: the refusal came before the output was created.
    EXPECT_EQ(FolderNames(folder.Path()),
              (std::vector<std::string>{"fill.simg", "zeros.img", "zeros.simg"}));
}

TEST(Conversions, ATransferListIsWeighedBeforeItsDataIsRead) {
    TempFolder folder;
    ScriptedConsole console;
    {
        // 40 MiB of zeros in a few hundred bytes.
        File out = File::CreateFresh(folder / "t.new.dat.br");
        // 40 MiB of zeros compresses to under 4096 bytes, checked below.
        BrotliEncodingWriter encoder(out);
        ZeroReader zeros(40 * kMiB);
        CopyStream(zeros, encoder);
        encoder.Finish();
        out.Close();
    }
    ASSERT_LT(File::OpenRead(folder / "t.new.dat.br").Size(), 4096u);
    // Version 4, 10240 blocks in all, one new range over blocks 0 to 10240: 10240 × 4096 = 40 MiB.
    const std::string list = "4\n10240\n0\n0\nnew 2,0,10240\n";
    WriteBytes(folder / "t.transfer.list", Bytes(list.begin(), list.end()));
    // Installed after the setup writes. 96 MiB available less the 64 MiB reserve leaves 32 MiB,
    // short of the 40 MiB the list declares.
    const SimulatedVolume volume(VolumeSpace{96 * kMiB, kTiB});
    try {
        // The list alone is enough to refuse, before any brotli data is decompressed.
        SdatToImage(folder / "t.transfer.list", folder / "t.new.dat.br", folder / "t.img", console);
        ADD_FAILURE() << "not refused";
    } catch (const Halted& refusal) {
        EXPECT_NE(std::string(refusal.what()).find("需要 40.00 MiB，所在磁盘可用 96.00 MiB"),
                  std::string::npos)
            << refusal.what();
    }
    // No t.img is left behind.
    EXPECT_EQ(FolderNames(folder.Path()),
              (std::vector<std::string>{"t.new.dat.br", "t.transfer.list"}));
}

TEST(Ramdisk, ABombStopsWhereTheFreeSpaceEnds) {
    TempFolder folder;
    ScriptedConsole console;
    for (const CompressionFormat format :
         {CompressionFormat::Gzip, CompressionFormat::Bzip2, CompressionFormat::Lz4Legacy}) {
        const std::string name = "ramdisk." + std::string(CompressionName(format));
        SCOPED_TRACE(name);
        WriteRamdiskBomb(folder / name, format, 4 * kMiB);
        // Under 64 KiB compressed for 4 MiB unpacked.
        ASSERT_LT(File::OpenRead(folder / name).Size(), 64 * 1024u);
        {
            // 2 MiB free beside the reserve: 2 MiB may be unpacked.
            const SimulatedVolume volume(VolumeSpace{kSpaceReserve + 2 * kMiB, kTiB});
            try {
                UnpackRamdisk(folder / name, folder / "out", folder / "out.record", console);
                ADD_FAILURE() << "unpacked";
            } catch (const Halted& stop) {
                EXPECT_NE(std::string(stop.what()).find("解压后超过了 2.00 MiB"), std::string::npos)
                    << stop.what();
            }
        }
        // Only the bomb remains: no out folder or record from the halted run.
        EXPECT_EQ(FolderNames(folder.Path()), std::vector<std::string>{name});
        // With room enough it unpacks.
        {
            // 5 MiB beside the reserve covers the 4 MiB file.
            const SimulatedVolume volume(VolumeSpace{kSpaceReserve + 5 * kMiB, kTiB});
            UnpackRamdisk(folder / name, folder / "out", folder / "out.record", console);
        }
        EXPECT_EQ(File::OpenRead(folder / "out/zeros").Size(), 4 * kMiB);
        // Removed so the next format starts with only its own bomb in the folder.
        std::filesystem::remove_all(folder / "out");
        std::filesystem::remove(folder / "out.record");
        std::filesystem::remove(folder / name);
    }
}

TEST(DeclaredPlainSize, ReadsTheSizeAFormatRecords) {
    const Bytes plain = RandomBytes(100000, 7);
    const auto compressed = [&plain](CompressionFormat format) {
        MemoryWriter out;
        MemoryReader in(plain);
        Compress(format, in, out);
        return out.written;
    };
    // ZSTD_compress records the content size in the frame header, unlike the streamed zstd from
    // Compress.
    Bytes zstd(ZSTD_compressBound(plain.size()));
    zstd.resize(ZSTD_compress(zstd.data(), zstd.size(), plain.data(), plain.size(), 3));
    Bytes gzipPadded = compressed(CompressionFormat::Gzip);
    // 512 zero bytes after the stream leave zeros in the last 4 bytes, where gzip's size field is
    // read, so the size reads as 0.
    Append(gzipPadded, Bytes(512, 0));
    Bytes lzma = {0x5D, 0, 0, 0x80, 0};
    Append(lzma, {0x39, 0x30, 0, 0, 0, 0, 0, 0}); // 12345
    Bytes lzmaUnknown = {0x5D, 0, 0, 0x80, 0};
    // All-ones in the size field, which the row expects to read as unknown.
    Append(lzmaUnknown, Bytes(8, 0xFF));
    const Bytes lz4 = {0x04, 0x22, 0x4D, 0x18, 0x4C, 0x70, 0x40, 0xE2, 0x01, 0, 0, 0, 0, 0, 0x00};
    const Bytes lz4Unsized = {0x04, 0x22, 0x4D, 0x18, 0x64, 0x70, 0xB9};
    const struct {
        const char* name;
        CompressionFormat format;
        Bytes data;
        std::optional<std::uint64_t> size;
    } rows[] = {
        {"gzip", CompressionFormat::Gzip, compressed(CompressionFormat::Gzip), plain.size()},
        {"gzip with zero padding: no more than the truth", CompressionFormat::Gzip, gzipPadded, 0},
        {"zstd with its size", CompressionFormat::Zstd, zstd, plain.size()},
        {"zstd streamed without it", CompressionFormat::Zstd, compressed(CompressionFormat::Zstd),
         std::nullopt},
        {"lzma", CompressionFormat::Lzma, lzma, 12345},
        {"lzma of unknown size", CompressionFormat::Lzma, lzmaUnknown, std::nullopt},
        {"lz4 frame with its size", CompressionFormat::Lz4Frame, lz4, 123456},
        {"lz4 frame without", CompressionFormat::Lz4Frame, lz4Unsized, std::nullopt},
        {"xz", CompressionFormat::Xz, compressed(CompressionFormat::Xz), std::nullopt},
        {"bzip2", CompressionFormat::Bzip2, compressed(CompressionFormat::Bzip2), std::nullopt},
        {"lzma cut short", CompressionFormat::Lzma, Bytes{0x5D, 0, 0}, std::nullopt},
        {"gzip cut short", CompressionFormat::Gzip, Bytes{0x1F, 0x8B}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::span<const std::uint8_t> data(row.data);
        // Only the first 32 bytes and the last 4 are given: the head for detection and any size
        // field at the front, the tail for a trailer such as gzip's.
        const auto head = data.first(std::min<std::size_t>(data.size(), 32));
        const auto tail = data.last(std::min<std::size_t>(data.size(), 4));
        EXPECT_EQ(DetectCompression(head), row.format);
        EXPECT_EQ(DeclaredPlainSize(row.format, head, tail), row.size);
    }
}

TEST(Ext4Builder, AnInodeCountTheImageCannotHoldIsRefused) {
    const struct {
        std::uint64_t size;
        std::uint32_t blocksPerGroup;
        std::uint32_t inodeCount;
        bool holds;
    } rows[] = {
        {64 * kMiB, 0, 16384, true},
        {64 * kMiB, 0, 32768, true},       // one group's bitmap, full
        {64 * kMiB, 0, 32769, false},      // one more than that bitmap holds
        {64 * kMiB, 0, 4294967295, false}, // a terabyte of inode tables
        {kGiB, 8192, 1048576, true},       // 32 groups of 32768
        {kGiB, 8192, 1048577, false},
        {4 * kMiB, 0, 16385, false}, // more inode tables than the image
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.inodeCount) + " inodes in " + std::to_string(row.size));
        // Starts from the defaults for the row's size, then overrides the inode count and blocks
        // per group.
        Ext4BuildParameters params = AndroidDefaultParameters(row.size);
        params.inodeCount = row.inodeCount;
        params.blocksPerGroup = row.blocksPerGroup;
        if (row.holds) {
            // Every row uses the same small fixed totals, so only the geometry decides.
            EXPECT_NO_THROW(EstimateMinimumSize(params, Ext4Totals{10, 2, 10, 100, 0}));
            continue;
        }
        try {
            EstimateMinimumSize(params, Ext4Totals{10, 2, 10, 100, 0});
            ADD_FAILURE() << "accepted";
        } catch (const Failure& refusal) {
            // The refusal names the rejected inode count.
            EXPECT_NE(std::string(refusal.what())
                          .find("inode_count " + std::to_string(row.inodeCount) + " 不合理"),
                      std::string::npos)
                << refusal.what();
        }
    }
}

TEST(ImageFootprint, CountsDataAndFillsButNotHolesOrZeroFills) {
    TempFolder folder;
    WriteBytes(folder / "x.simg", SparseFileBuilder()
                                      .Raw(RandomBytes(2 * 4096, 8))
                                      .Fill(3, 0x11111111)
                                      .Fill(4, 0)
                                      .DontCare(5)
                                      .Build());
    const ImageFootprint sparse = SparseImageSource(File::OpenRead(folder / "x.simg")).Footprint();
    // Raw data counts its 2 blocks and the nonzero fill its 3; the zero fill and don't-care blocks
    // count for nothing.
    EXPECT_EQ(sparse.data, 2 * 4096u);
    EXPECT_EQ(sparse.fills, 3 * 4096u);

    {
        // Data, a hole of 8 blocks, data.
        File raw = File::CreateFresh(folder / "x.img");
        raw.WriteAt(0, RandomBytes(3 * 4096, 9));
        // Blocks 0 to 2 and 11 to 12 hold data; blocks 3 to 10 are never written.
        raw.WriteAt(11 * 4096, RandomBytes(2 * 4096, 10));
        raw.Close();
    }
    const ImageFootprint raw = RawImageSource(File::OpenRead(folder / "x.img")).Footprint();
    // Only the 5 written blocks count, and a raw image reports no fills.
    EXPECT_EQ(raw.data, 5 * 4096u);
    EXPECT_EQ(raw.fills, 0u);
}

} // namespace
} // namespace tandrel::kit
