/*
 * Gives libext2fs an I/O manager that reads and writes an image through the program's BlockDevice
 * rather than a file path. IoRegistration stores an ImageIo under a generated name in a
 * process-wide registry. When libext2fs opens that name, Open finds it and builds a channel whose
 * private data is a Channel holding a read cache. The block callbacks turn block numbers into byte
 * ranges with Locate and run their work under Guarded, so exceptions become error codes, and
 * Failure messages are kept in the ImageIo's lastFailure. The registration must exist when
 * libext2fs opens the name; channels already open hold their own shared reference.
 */
#include "ext4/io_manager.h"

#include "core/failure.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <vector>

namespace tandrel::kit {
namespace {

// 32 lines of 64 KiB each: at most 2 MiB cached per channel.
constexpr std::size_t kLineBytes = std::size_t{64} << 10;
constexpr std::size_t kLineCount = 32;
// Marks a line that holds nothing.
constexpr std::uint64_t kNoLine = ~std::uint64_t{0};

// Recently read 64 KiB lines of a device, the least recently used replaced.
// Reads of a line or more go to the device directly. Writes go through to the
// device at once and update the lines they touch, so the device is always
// current.
class BlockCache {
  public:
    explicit BlockCache(BlockDevice& device) : device_(device), lines_(kLineCount) {}

    void Read(std::uint64_t offset, std::span<std::uint8_t> out) {
        const std::uint64_t size = device_.Size();
        // Reads of a full line or more, and reads not wholly inside the device, bypass the cache.
        // The range test uses a subtraction so offset + size cannot overflow.
        if (out.size() >= kLineBytes || offset > size || out.size() > size - offset) {
            device_.ReadAt(offset, out); // past the end, the device says so
            return;
        }
        while (!out.empty()) {
            const Line& line = Load(offset / kLineBytes);
            const auto into = static_cast<std::size_t>(offset % kLineBytes);
            // Only the last line can be short, and the range check above keeps the read inside it.
            const std::size_t piece = std::min(out.size(), line.size - into);
            std::memcpy(out.data(), line.bytes.data() + into, piece);
            out = out.subspan(piece);
            offset += piece;
        }
    }

    void Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        const std::uint64_t oldSize = device_.Size();
        // The device is written first. If that throws, the cached lines are left untouched and
        // still match the device.
        device_.WriteAt(offset, bytes);
        const std::uint64_t end = offset + bytes.size();
        for (Line& line : lines_) {
            if (line.index == kNoLine) {
                continue;
            }
            // A write that grows the device makes a short last line stale in size, so it is
            // dropped; Load reads it again at the new size.
            if (end > oldSize && line.size < kLineBytes) {
                line.index = kNoLine; // the short last line of an image that has grown
                continue;
            }
            const std::uint64_t start = line.index * kLineBytes;
            const std::uint64_t from = std::max(offset, start);
            const std::uint64_t to = std::min(end, start + line.size);
            if (from < to) {
                std::memcpy(line.bytes.data() + (from - start), bytes.data() + (from - offset),
                            static_cast<std::size_t>(to - from));
            }
        }
    }

  private:
    struct Line {
        std::uint64_t index = kNoLine;
        std::uint64_t lastUse = 0;
        std::size_t size = 0;
        std::vector<std::uint8_t> bytes;
    };

    // Returns the line if cached, else refills the least recently used one. Unused lines keep
    // lastUse 0, so they are filled first.
    const Line& Load(std::uint64_t index) {
        Line* victim = &lines_[0];
        for (Line& line : lines_) {
            if (line.index == index) {
                line.lastUse = ++clock_;
                return line;
            }
            if (line.lastUse < victim->lastUse) {
                victim = &line;
            }
        }
        const std::uint64_t start = index * kLineBytes;
        // The index is cleared before reading, so a failed read leaves no line claiming stale
        // bytes.
        victim->index = kNoLine;
        victim->bytes.resize(kLineBytes);
        // The last line is clipped to the device end. Read calls this only for lines it has
        // checked lie inside the device.
        victim->size =
            static_cast<std::size_t>(std::min<std::uint64_t>(kLineBytes, device_.Size() - start));
        device_.ReadAt(start, std::span(victim->bytes).first(victim->size));
        victim->index = index;
        victim->lastUse = ++clock_;
        return *victim;
    }

    BlockDevice& device_;
    std::vector<Line> lines_;
    std::uint64_t clock_ = 0;
};

// Per-channel state. The shared ImageIo keeps the device alive for as long as the channel is open.
struct Channel {
    explicit Channel(std::shared_ptr<ImageIo> imageIo)
        : io(std::move(imageIo)), cache(*io->device) {}
    std::shared_ptr<ImageIo> io;
    BlockCache cache;
    struct_io_stats stats{2, 0, 0, 0};
};

// Guards the registry. A spin lock: the work under it is a map look-up, and
// std::mutex is missing from the MinGW compilers' win32 thread model.
std::atomic_flag registryBusy = ATOMIC_FLAG_INIT;

class RegistryLock {
  public:
    // Spins until the flag is clear; the release in the destructor makes registry changes visible
    // to the next holder.
    RegistryLock() {
        while (registryBusy.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~RegistryLock() { registryBusy.clear(std::memory_order_release); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};

std::map<std::string, std::shared_ptr<ImageIo>>& Registry() {
    static std::map<std::string, std::shared_ptr<ImageIo>> registry;
    return registry;
}

// Returns null for any handle without the I/O channel magic, so each entry point rejects such
// handles with that code.
Channel* ChannelOf(io_channel channel) {
    if (channel == nullptr || channel->magic != EXT2_ET_MAGIC_IO_CHANNEL) {
        return nullptr;
    }
    return static_cast<Channel*>(channel->private_data);
}

// Runs `work`, turning what it throws into `failed` (its message kept for the
// caller of libext2fs); nothing is thrown through the library's C code.
template <class Work> errcode_t Guarded(Channel& channel, errcode_t failed, Work&& work) noexcept {
    // bad_alloc maps to EXT2_ET_NO_MEMORY and any other exception maps to `failed`. Saving the
    // message may itself throw, and that is swallowed.
    try {
        work();
        return 0;
    } catch (const Failure& failure) {
        try {
            channel.io->lastFailure = failure.what();
        } catch (...) {
        }
        return failed;
    } catch (const std::bad_alloc&) {
        return EXT2_ET_NO_MEMORY;
    } catch (...) {
        return failed;
    }
}

// Where a transfer of `count` (blocks; bytes when negative) at `block` lies,
// or false when that cannot be an offset and size of this process.
bool Locate(io_channel channel, unsigned long long block, int count, std::uint64_t& offset,
            std::size_t& size) {
    // A negative count means bytes: -100 is 100 bytes. Otherwise count is in blocks: block 10 with
    // count 3 and 4096-byte blocks is 12288 bytes at offset 40960.
    const auto blockSize = static_cast<std::uint64_t>(channel->block_size);
    const std::uint64_t bytes = count < 0
                                    ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(count))
                                    : static_cast<std::uint64_t>(count) * blockSize;
    // Refused when the block size is 0, the offset would pass 64 bits, or the size would pass
    // size_t.
    if (blockSize == 0 || block > std::numeric_limits<std::uint64_t>::max() / blockSize ||
        bytes > std::numeric_limits<std::size_t>::max()) {
        return false;
    }
    offset = block * blockSize;
    size = static_cast<std::size_t>(bytes);
    return true;
}

void SetFailure(Channel& channel, const std::string& message) noexcept {
    try {
        channel.io->lastFailure = message;
    } catch (...) {
    }
}

errcode_t ReadBlocks(io_channel channel, unsigned long long block, int count, void* data) {
    Channel* state = ChannelOf(channel);
    if (state == nullptr) {
        return EXT2_ET_MAGIC_IO_CHANNEL;
    }
    std::uint64_t offset = 0;
    std::size_t size = 0;
    errcode_t error = EXT2_ET_SHORT_READ;
    if (Locate(channel, block, count, offset, size)) {
        error = Guarded(*state, EXT2_ET_SHORT_READ, [&] {
            state->cache.Read(offset, std::span(static_cast<std::uint8_t*>(data), size));
            state->stats.bytes_read += size;
        });
    } else {
        SetFailure(*state, "读取位置超出范围：第 " + std::to_string(block) + " 块");
    }
    // read_error is the channel user's handler, and its result replaces the error.
    if (error != 0 && channel->read_error != nullptr) {
        return channel->read_error(channel, static_cast<unsigned long>(block), count, data, size, 0,
                                   error);
    }
    return error;
}

errcode_t WriteBytes(io_channel channel, std::uint64_t offset, std::size_t size, const void* data) {
    Channel* state = ChannelOf(channel);
    if (state == nullptr) {
        return EXT2_ET_MAGIC_IO_CHANNEL;
    }
    return Guarded(*state, EXT2_ET_SHORT_WRITE, [&] {
        state->cache.Write(offset, std::span(static_cast<const std::uint8_t*>(data), size));
        state->stats.bytes_written += size;
    });
}

errcode_t WriteBlocks(io_channel channel, unsigned long long block, int count, const void* data) {
    Channel* state = ChannelOf(channel);
    if (state == nullptr) {
        return EXT2_ET_MAGIC_IO_CHANNEL;
    }
    std::uint64_t offset = 0;
    std::size_t size = 0;
    errcode_t error = EXT2_ET_SHORT_WRITE;
    if (Locate(channel, block, count, offset, size)) {
        error = WriteBytes(channel, offset, size, data);
    } else {
        SetFailure(*state, "写入位置超出范围：第 " + std::to_string(block) + " 块");
    }
    if (error != 0 && channel->write_error != nullptr) {
        return channel->write_error(channel, static_cast<unsigned long>(block), count, data, size,
                                    0, error);
    }
    return error;
}

errcode_t Open(const char* name, int flags, io_channel* result) {
    if (name == nullptr || result == nullptr) {
        return EXT2_ET_BAD_DEVICE_NAME;
    }
    try {
        std::shared_ptr<ImageIo> io;
        {
            // The shared_ptr is copied out under the lock, so the rest of Open runs without
            // holding it.
            const RegistryLock lock;
            const auto it = Registry().find(name);
            if (it == Registry().end()) {
                return EXT2_ET_BAD_DEVICE_NAME;
            }
            io = it->second;
        }
        // A read-write open of a read-only device is refused with a message naming the image.
        if ((flags & IO_FLAG_RW) != 0 && !io->device->Writable()) {
            io->lastFailure = "镜像以只读方式打开，不能写入：" + io->device->Path();
            return EXT2_ET_RO_FILSYS;
        }
        // Each allocation stays owned by a unique_ptr until all have succeeded, so a bad_alloc
        // frees the earlier ones. Ownership then passes to the channel and is freed in Close.
        auto channel = std::make_unique<struct_io_channel>();
        auto state = std::make_unique<Channel>(std::move(io));
        const std::size_t length = std::strlen(name);
        auto channelName = std::make_unique<char[]>(length + 1);
        std::memcpy(channelName.get(), name, length + 1);
        channel->magic = EXT2_ET_MAGIC_IO_CHANNEL;
        channel->manager = KitIoManager();
        channel->name = channelName.release();
        // Starts at 1024 bytes until libext2fs sets the real block size through set_blksize.
        channel->block_size = 1024;
        channel->refcount = 1;
        channel->private_data = state.release();
        *result = channel.release();
        return 0;
    } catch (const std::bad_alloc&) {
        return EXT2_ET_NO_MEMORY;
    }
}

errcode_t Close(io_channel channel) {
    Channel* state = ChannelOf(channel);
    if (state == nullptr) {
        return EXT2_ET_MAGIC_IO_CHANNEL;
    }
    // Other holders remain, so nothing is freed yet.
    if (--channel->refcount > 0) {
        return 0;
    }
    delete state;
    delete[] channel->name;
    delete channel;
    return 0;
}

errcode_t SetBlockSize(io_channel channel, int blockSize) {
    if (ChannelOf(channel) == nullptr) {
        return EXT2_ET_MAGIC_IO_CHANNEL;
    }
    if (blockSize <= 0) {
        return EXT2_ET_INVALID_ARGUMENT;
    }
    channel->block_size = blockSize;
    return 0;
}

errcode_t ReadBlock32(io_channel channel, unsigned long block, int count, void* data) {
    return ReadBlocks(channel, block, count, data);
}

errcode_t WriteBlock32(io_channel channel, unsigned long block, int count, const void* data) {
    return WriteBlocks(channel, block, count, data);
}

// The offset and count are in bytes; a negative count is rejected.
errcode_t WriteByte(io_channel channel, unsigned long offset, int count, const void* data) {
    if (count < 0) {
        return EXT2_ET_INVALID_ARGUMENT;
    }
    return WriteBytes(channel, offset, static_cast<std::size_t>(count), data);
}

errcode_t Flush(io_channel channel) {
    // Writes reach the file at once; there is nothing held back.
    return ChannelOf(channel) == nullptr ? EXT2_ET_MAGIC_IO_CHANNEL : 0;
}

// Accepts no options at all.
errcode_t SetOption(io_channel channel, const char*, const char*) {
    return ChannelOf(channel) == nullptr ? EXT2_ET_MAGIC_IO_CHANNEL : EXT2_ET_INVALID_ARGUMENT;
}

errcode_t GetStats(io_channel channel, io_stats* stats) {
    Channel* state = ChannelOf(channel);
    if (state == nullptr) {
        return EXT2_ET_MAGIC_IO_CHANNEL;
    }
    // The pointer refers into the channel and stays valid until Close frees it.
    if (stats != nullptr) {
        *stats = &state->stats;
    }
    return 0;
}

// Discard and zero-out are reported as unsupported.
errcode_t Unimplemented(io_channel, unsigned long long, unsigned long long) {
    return EXT2_ET_UNIMPLEMENTED;
}

// Table handed to libext2fs; cache_readahead is left null.
struct_io_manager kitManager = {
    .magic = EXT2_ET_MAGIC_IO_MANAGER,
    .name = "Tandrel I/O manager",
    .open = Open,
    .close = Close,
    .set_blksize = SetBlockSize,
    .read_blk = ReadBlock32,
    .write_blk = WriteBlock32,
    .flush = Flush,
    .write_byte = WriteByte,
    .set_option = SetOption,
    .get_stats = GetStats,
    .read_blk64 = ReadBlocks,
    .write_blk64 = WriteBlocks,
    .discard = Unimplemented,
    .cache_readahead = nullptr,
    .zeroout = Unimplemented,
    .reserved = {},
};

} // namespace

io_manager KitIoManager() {
    return &kitManager;
}

IoRegistration::IoRegistration(std::shared_ptr<ImageIo> io) {
    // The counter is advanced under the lock, so each registration gets a distinct name even
    // across threads.
    static std::uint64_t counter = 0;
    const RegistryLock lock;
    name_ = "tandrel-image-" + std::to_string(++counter);
    Registry().emplace(name_, std::move(io));
}

IoRegistration::~IoRegistration() {
    const RegistryLock lock;
    // Removing the name stops new opens; channels already open keep their shared_ptr.
    Registry().erase(name_);
}

} // namespace tandrel::kit
