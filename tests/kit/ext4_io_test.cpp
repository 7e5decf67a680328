// The block devices libext2fs reads through, and our I/O manager over them.
#include "core/crc32.h"
#include "core/failure.h"
#include "image/block_device.h"
#include "ext4/io_manager.h"
#include "kit_test_support.h"

#include <gtest/gtest.h>

namespace tandrel::kit {
namespace {

using namespace test;

// A whole file, read through the file seam (ReadBytes is slow on megabytes).
Bytes FileBytes(const std::string& path) {
    // Sizes the buffer from the file's length and fills it with one positioned read from offset 0.
    File file = File::OpenRead(path);
    Bytes bytes(static_cast<std::size_t>(file.Size()));
    file.ReadExactAt(0, bytes);
    return bytes;
}

// Returns the Failure's message when ReadAt throws, or the marker "(read)" when the read succeeds,
// so one string check covers both outcomes; exceptions other than Failure propagate.
std::string ReadFailure(BlockDevice& device, std::uint64_t offset, std::size_t size) {
    Bytes buffer(size);
    try {
        device.ReadAt(offset, buffer);
    } catch (const Failure& failure) {
        return failure.what();
    }
    return "(read)";
}

TEST(Ext4BlockDevice, SparseReadsGiveTheExpandedImageAtAnyOffset) {
    constexpr std::uint32_t kBlock = 1024;
    // The expanded image is ten 1024-byte blocks: 3 raw, 2 fill, 3 zero, 1 raw, 1 fill, so Size
    // must be 10240.
    const Bytes raw1 = RandomBytes(3 * kBlock, 1);
    const Bytes raw2 = RandomBytes(kBlock, 2);
    Bytes expected = raw1;
    Append(expected, Repeated(0x11223344, 2 * kBlock));
    // The DontCare(3) chunk must read back as three blocks of zeros.
    Append(expected, Bytes(3 * kBlock, 0));
    // The CRC chunk covers only what precedes it, so the checksum is taken over the first eight
    // blocks, before raw2 and the last fill are appended.
    const std::uint32_t crc = Crc32Update(0, expected);
    Append(expected, raw2);
    Append(expected, Repeated(0xA0B0C0D0, kBlock));
    // Chunks of no blocks and a CRC chunk take no room in the image.
    const Bytes file = SparseFileBuilder(kBlock)
                           .Raw(raw1)
                           .Fill(2, 0x11223344)
                           .DontCare(0)
                           .DontCare(3)
                           .Crc(crc)
                           .Raw({})
                           .Raw(raw2)
                           .Fill(1, 0xA0B0C0D0)
                           .Build();
    TempFolder folder;
    WriteBytes(folder / "in.simg", file);
    const std::unique_ptr<BlockDevice> device = OpenBlockDevice(folder / "in.simg");
    ASSERT_TRUE(device->IsSparse());
    // Size is the expanded length, while StoredSize is the length of the sparse file on disk.
    EXPECT_EQ(device->Size(), expected.size());
    EXPECT_EQ(device->StoredSize(), file.size());

    // A 509-byte stride does not divide 1024, so starts land at many points inside blocks; e.g.
    // offset 3054 is 1006 bytes into block 2, and a 1000-byte read from it runs into the fill
    // chunk at 3072.
    for (std::size_t offset = 0; offset < expected.size(); offset += 509) {
        for (const std::size_t length :
             {std::size_t{1}, std::size_t{3}, std::size_t{1000}, std::size_t{5000}}) {
            // Lengths are clipped to what remains; at offset 10180, the last stride, every length
            // above 60 shrinks to 60.
            const std::size_t size = std::min(length, expected.size() - offset);
            Bytes got(size);
            device->ReadAt(offset, got);
            ASSERT_EQ(got, Bytes(expected.begin() + static_cast<std::ptrdiff_t>(offset),
                                 expected.begin() + static_cast<std::ptrdiff_t>(offset + size)))
                << "offset " << offset << " size " << size;
        }
    }
    // The last byte reads, but one byte past the end, or an offset near 2^64 where offset plus
    // size wraps to a small number, must throw with the expected message fragment.
    EXPECT_EQ(ReadFailure(*device, expected.size() - 1, 1), "(read)");
    EXPECT_NE(ReadFailure(*device, expected.size() - 1, 2).find("镜像不完整"), std::string::npos);
    EXPECT_NE(ReadFailure(*device, ~std::uint64_t{0}, 1).find("镜像不完整"), std::string::npos);
}

TEST(Ext4BlockDevice, RawDeviceReadsTheFileAndWritesOnlyWhenAllowed) {
    TempFolder folder;
    const Bytes content = RandomBytes(10000, 3);
    WriteBytes(folder / "in.img", content);
    const std::unique_ptr<BlockDevice> device = OpenBlockDevice(folder / "in.img");
    EXPECT_FALSE(device->IsSparse());
    // A plain image opened this way is not writable, so WriteAt must throw and the file must stay
    // as written.
    EXPECT_FALSE(device->Writable());
    EXPECT_EQ(device->Size(), content.size());
    Bytes got(100);
    device->ReadAt(9900, got);
    EXPECT_EQ(got, Bytes(content.end() - 100, content.end()));
    // 9901 plus 100 runs one byte past the 10000-byte file, so the short read fails rather than
    // returning a partial buffer.
    EXPECT_NE(ReadFailure(*device, 9901, 100).find("镜像不完整"), std::string::npos);
    EXPECT_THROW(device->WriteAt(0, got), Failure);
    EXPECT_EQ(ReadBytes(folder / "in.img"), content);
}

// A channel opened by name through the manager, closed at the end.
class OpenChannel {
  public:
    // Registers the ImageIo under a generated name and opens that name through the kit's manager;
    // the result is kept in code, not asserted, so tests can check failed opens.
    OpenChannel(std::shared_ptr<ImageIo> io, int flags = 0) : registration_(std::move(io)) {
        code = KitIoManager()->open(registration_.Name().c_str(), flags, &channel);
    }
    // Only a successful open is closed; the body runs before registration_ is destroyed, so the
    // name is still registered while the channel closes.
    ~OpenChannel() {
        if (code == 0) {
            io_channel_close(channel);
        }
    }
    // Bytes at `offset` read with a block size of 1, so any offset is a block.
    errcode_t ReadBytesAt(std::uint64_t offset, Bytes& into) {
        // With a block size of 1 the block number equals the byte offset, and the negative count
        // is read as a byte count.
        io_channel_set_blksize(channel, 1);
        return io_channel_read_blk64(channel, offset, -static_cast<int>(into.size()), into.data());
    }

    io_channel channel = nullptr;
    errcode_t code = 0;

  private:
    IoRegistration registration_;
};

// A fresh ImageIo over the device; the shared pointer lets a test read lastFailure after the
// channel holds it too.
std::shared_ptr<ImageIo> IoOver(std::unique_ptr<BlockDevice> device) {
    auto io = std::make_shared<ImageIo>();
    io->device = std::move(device);
    return io;
}

TEST(Ext4IoManager, ReadsBlocksAndByteCountsAcrossCacheLines) {
    TempFolder folder;
    const Bytes content = RandomBytes(std::size_t{4} << 20, 4);
    WriteBytes(folder / "in.img", content);
    const auto io = IoOver(OpenBlockDevice(folder / "in.img"));
    OpenChannel open(io);
    ASSERT_EQ(open.code, 0);
    io_channel channel = open.channel;
    // A new channel starts at 1024-byte blocks, the size the superblock read in the first row
    // uses.
    ASSERT_EQ(channel->block_size, 1024);

    struct Read {
        int blockSize;
        unsigned long long block;
        int count; // blocks, or bytes when negative
    };
    // With 4096-byte blocks, block 15 covers bytes 61440 to 65535 and so ends exactly at 65536,
    // and two blocks from 15 run past it; 2047 blocks of 2048 bytes end at 4 MiB, the image size.
    const Read reads[] = {
        {1024, 1, -1024}, // the superblock, as libext2fs first reads it
        {1024, 0, 1},     {4096, 3, 2},  {4096, 15, 1}, // ends on a line
        {4096, 15, 2},                                  // crosses one
        {4096, 100, 40},                                // longer than a line
        {2048, 2047, 1},                                // the last block
        {1024, 5, -7},    {4096, 15, 1},                // again, from the cache
    };
    for (const Read& read : reads) {
        ASSERT_EQ(io_channel_set_blksize(channel, read.blockSize), 0);
        // A negative count is bytes, e.g. {1024, 5, -7} reads 7 bytes at 5120; a positive one is
        // blocks, e.g. {4096, 100, 40} reads 163840 bytes at 409600.
        const std::size_t size = read.count < 0 ? static_cast<std::size_t>(-read.count)
                                                : static_cast<std::size_t>(read.count) *
                                                      static_cast<std::size_t>(read.blockSize);
        const std::size_t offset =
            static_cast<std::size_t>(read.block) * static_cast<std::size_t>(read.blockSize);
        Bytes got(size);
        ASSERT_EQ(io_channel_read_blk64(channel, read.block, read.count, got.data()), 0);
        EXPECT_EQ(got, Bytes(content.begin() + static_cast<std::ptrdiff_t>(offset),
                             content.begin() + static_cast<std::ptrdiff_t>(offset + size)))
            << "block " << read.block << " of " << read.blockSize << ", count " << read.count;
    }

    // Past the end, and block numbers whose offset does not fit 64 bits.
    Bytes block(4096);
    ASSERT_EQ(io_channel_set_blksize(channel, 4096), 0);
    // Block 1024 of 4096 bytes starts at 4 MiB, exactly the end, so the read fails as short and
    // the device's message is left in lastFailure.
    EXPECT_EQ(io_channel_read_blk64(channel, 1024, 1, block.data()), EXT2_ET_SHORT_READ);
    EXPECT_NE(io->lastFailure.find("镜像不完整"), std::string::npos) << io->lastFailure;
    // 2^62 times 4096 does not fit 64 bits and must not wrap to a small offset; block 1023 with
    // count 2 starts inside the image but ends 4096 bytes past it.
    EXPECT_EQ(io_channel_read_blk64(channel, 1ULL << 62, 1, block.data()), EXT2_ET_SHORT_READ);
    EXPECT_EQ(io_channel_read_blk64(channel, 1023, 2, block.data()), EXT2_ET_SHORT_READ);

    io_stats stats = nullptr;
    ASSERT_EQ(channel->manager->get_stats(channel, &stats), 0);
    EXPECT_GT(stats->bytes_read, 0u);
    // A read-only device refuses writes, and says why.
    io->lastFailure.clear();
    // The write is refused as short, and comparing the file afterwards shows no byte reached it.
    EXPECT_EQ(io_channel_write_blk64(channel, 0, 1, block.data()), EXT2_ET_SHORT_WRITE);
    EXPECT_NE(io->lastFailure.find("只读"), std::string::npos) << io->lastFailure;
    EXPECT_EQ(FileBytes(folder / "in.img"), content);
}

TEST(Ext4IoManager, OpensOnlyRegisteredNamesAndKeepsTheDeviceWhileOpen) {
    TempFolder folder;
    const Bytes content = RandomBytes(8192, 5);
    WriteBytes(folder / "in.img", content);
    io_channel channel = nullptr;
    // A name that was never registered is refused.
    EXPECT_EQ(KitIoManager()->open("no-such-image", 0, &channel), EXT2_ET_BAD_DEVICE_NAME);
    {
        // Asking to write over a read-only device fails the open, so the destructor skips the
        // close.
        OpenChannel readWrite(IoOver(OpenBlockDevice(folder / "in.img")), IO_FLAG_RW);
        EXPECT_EQ(readWrite.code, EXT2_ET_RO_FILSYS);
    }
    std::string name;
    {
        // The registration ends with this scope, while the channel opened here lives on.
        IoRegistration registration(IoOver(OpenBlockDevice(folder / "in.img")));
        name = registration.Name();
        ASSERT_EQ(KitIoManager()->open(name.c_str(), 0, &channel), 0);
    }
    // The registration is gone: the name no longer opens, the channel still reads.
    io_channel again = nullptr;
    EXPECT_EQ(KitIoManager()->open(name.c_str(), 0, &again), EXT2_ET_BAD_DEVICE_NAME);
    Bytes got(1024);
    // Block 7 of 1024 bytes is bytes 7168 to 8191, the last block of the 8192-byte image.
    ASSERT_EQ(io_channel_read_blk64(channel, 7, 1, got.data()), 0);
    EXPECT_EQ(got, Bytes(content.begin() + 7168, content.end()));
    // A second reference keeps the channel open after one close.
    io_channel_bumpcount(channel);
    EXPECT_EQ(io_channel_close(channel), 0);
    // The first close only dropped the extra reference, so the channel still reads; the second
    // close releases it.
    EXPECT_EQ(io_channel_read_blk64(channel, 0, 1, got.data()), 0);
    EXPECT_EQ(io_channel_close(channel), 0);
}

// Reads and writes through the cache against a plain copy: every read sees
// the writes before it, and the file ends up as the copy.
class CoherenceCheck {
  public:
    // Creates out.img fresh and writes the initial bytes straight to the device before the channel
    // exists; model_ then mirrors every write made through the channel.
    CoherenceCheck(const TempFolder& folder, Bytes initial)
        : path_(folder / "out.img"), model_(std::move(initial)) {
        auto device = std::make_unique<RawBlockDevice>(File::CreateFresh(path_), true);
        device->WriteAt(0, model_);
        open_ = std::make_unique<OpenChannel>(IoOver(std::move(device)), IO_FLAG_RW);
    }
    std::size_t Size() const { return model_.size(); }
    bool Opened() const { return open_->code == 0; }

    // Writes by byte offset, or as blocks of one byte.
    void Write(std::size_t offset, std::size_t size, unsigned seed, bool asBlocks) {
        const Bytes data = RandomBytes(size, seed);
        // The model grows with zeros when a write reaches past its end, so the gap is expected to
        // read as zeros; e.g. a 100-byte model written with 50 bytes at 200 holds zeros at 100 to
        // 199.
        if (offset + size > model_.size()) {
            model_.resize(offset + size, 0);
        }
        std::copy(data.begin(), data.end(), model_.begin() + static_cast<std::ptrdiff_t>(offset));
        io_channel channel = open_->channel;
        // The two branches drive both write paths: one-byte blocks with a negative byte count, or
        // io_channel_write_byte by offset.
        if (asBlocks) {
            ASSERT_EQ(io_channel_set_blksize(channel, 1), 0);
            ASSERT_EQ(io_channel_write_blk64(channel, offset, -static_cast<int>(size), data.data()),
                      0);
        } else {
            ASSERT_EQ(io_channel_write_byte(channel, static_cast<unsigned long>(offset),
                                            static_cast<int>(size), data.data()),
                      0);
        }
    }
    // The model already holds every earlier write, so a stale cached range shows as a mismatch;
    // offset plus size must lie within the model.
    void Read(std::size_t offset, std::size_t size) {
        Bytes got(size);
        ASSERT_EQ(open_->ReadBytesAt(offset, got), 0);
        ASSERT_EQ(got, Bytes(model_.begin() + static_cast<std::ptrdiff_t>(offset),
                             model_.begin() + static_cast<std::ptrdiff_t>(offset + size)))
            << "offset " << offset << ", size " << size;
    }
    // Flushes, then destroys the channel before reading the file, so every write made through it
    // must be in the file for the comparison to pass.
    void Finish() {
        EXPECT_EQ(io_channel_flush(open_->channel), 0);
        open_.reset();
        EXPECT_EQ(FileBytes(path_), model_);
    }

  private:
    std::string path_;
    Bytes model_;
    // Held by pointer so Finish can close the channel before reading the file.
    std::unique_ptr<OpenChannel> open_;
};

TEST(Ext4IoManager, WritesStayCoherentWithTheCache) {
    TempFolder folder;
    constexpr std::size_t kLine = 64 << 10;
    // The image ends 777 bytes into a cache line.
    CoherenceCheck check(folder, RandomBytes(48 * kLine + 777, 6));
    ASSERT_TRUE(check.Opened());
    {
        SCOPED_TRACE("an image grown by a write past the line its short end is cached in");
        // Reads the 777-byte tail, the short end of the image.
        check.Read(48 * kLine, 777);
        // Grows the image to 52 lines plus 100 bytes, leaving zeros between the old end and the
        // write.
        check.Write(52 * kLine, 100, 1, false);
        // Must show the old 777 bytes followed by zeros, not the short read made before the image
        // grew.
        check.Read(48 * kLine, 5000);
        check.Write(48 * kLine + 700, 200, 2, true); // across the old end
        check.Read(48 * kLine, kLine - 1);
    }
    {
        SCOPED_TRACE("a write over several cached lines");
        // These two reads load the ranges around 3 and 5 lines before one write covers both.
        check.Read(3 * kLine - 10, 20);
        check.Read(5 * kLine + 10, 20);
        // Spans 3 lines minus 100 up to 5 lines plus 400, over both ranges just read.
        check.Write(3 * kLine - 100, 2 * kLine + 500, 3, false);
        check.Read(3 * kLine - 200, 3 * kLine - 1);
    }
    // A fixed seed makes each run take the same steps.
    std::mt19937 random(7);
    auto below = [&](std::size_t limit) {
        return static_cast<std::size_t>(random() % static_cast<std::uint32_t>(limit));
    };
    for (unsigned step = 0; step < 600; ++step) {
        SCOPED_TRACE("random step " + std::to_string(step));
        // About one step in 20 uses sizes up to 200000, the rest up to 9000; sizes are never 0.
        const std::size_t size = 1 + below(below(20) == 0 ? 200000 : 9000);
        if (below(2) == 0) {
            // Some writes go past the end, some far past it.
            const std::size_t reach = below(50) == 0 ? 4 * kLine : 2000;
            check.Write(below(check.Size() + reach), size, 100 + step, below(2) == 0);
        } else {
            const std::size_t offset = below(check.Size());
            // The offset is always inside the model, and the length is clipped to the end.
            check.Read(offset, std::min(size, check.Size() - offset));
        }
        // An ASSERT in a helper returns only from that helper, so the loop stops here to avoid
        // piling failures on one fault.
        if (HasFatalFailure()) {
            return;
        }
    }
    check.Finish();
}

} // namespace
} // namespace tandrel::kit
