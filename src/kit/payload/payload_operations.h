// One install operation applied: its data (the blob in the payload) and its
// source (the blocks of the old partition it names) come in as RandomReaders,
// its new data goes out through an ExtentWriter onto the blocks of its
// destination extents. Which types can be applied, and how, is one table.
#pragma once

#include "core/range_set.h"
#include "image/block_device.h"
#include "io/stream.h"
#include "payload/payload_manifest.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tandrel::kit {

// The bytes written to it laid over the blocks of `extents` in order and
// passed on in pieces of at most 1 MiB, each with its offset in the partition.
class ExtentWriter : public ByteWriter {
  public:
    using Sink = std::function<void(std::uint64_t offset, std::vector<std::uint8_t> bytes)>;

    ExtentWriter(std::span<const PayloadExtent> extents, std::uint32_t blockSize, Sink sink);
    // Throws a Failure once the bytes pass the end of the extents.
    void Write(std::span<const std::uint8_t> bytes) override;
    // Leaves all the blocks zeros: nothing is passed on (the partition's file
    // starts as zeros).
    void LeaveZeros();
    // Passes on the last piece; throws a Failure unless the data reached the
    // last block (which may end short: the rest of it stays zeros).
    void Finish();

  private:
    void Flush();

    std::span<const PayloadExtent> extents_;
    std::uint32_t blockSize_;
    Sink sink_;
    std::uint64_t total_ = 0;    // bytes of all the extents
    std::uint64_t position_ = 0; // bytes written so far
    std::size_t extent_ = 0;     // the extent being written
    std::uint64_t into_ = 0;     // bytes of it written
    std::vector<std::uint8_t> piece_;
    std::uint64_t pieceOffset_ = 0;
};

// The blocks of `extents` of an image, end to end.
class ExtentReader : public RandomReader {
  public:
    ExtentReader(BlockDevice& device, std::span<const PayloadExtent> extents,
                 std::uint32_t blockSize);
    std::uint64_t Size() const override { return size_; }
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override;

  private:
    BlockDevice& device_;
    std::span<const PayloadExtent> extents_;
    std::uint32_t blockSize_;
    std::vector<std::uint64_t> starts_; // where each extent begins in the run
    std::uint64_t size_ = 0;
};

// Bytes held in memory.
class MemoryRandomReader : public RandomReader {
  public:
    explicit MemoryRandomReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override;

  private:
    std::span<const std::uint8_t> bytes_;
};

// The first `size` bytes of an image.
class DeviceReader : public RandomReader {
  public:
    DeviceReader(BlockDevice& device, std::uint64_t size) : device_(device), size_(size) {}
    std::uint64_t Size() const override { return size_; }
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override;

  private:
    BlockDevice& device_;
    std::uint64_t size_;
};

// `size` bytes of another reader from `offset`.
class ReaderWindow : public RandomReader {
  public:
    ReaderWindow(RandomReader& inner, std::uint64_t offset, std::uint64_t size)
        : inner_(inner), offset_(offset), size_(size) {}
    std::uint64_t Size() const override { return size_; }
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override;

  private:
    RandomReader& inner_;
    std::uint64_t offset_;
    std::uint64_t size_;
};

// The SHA-256 of everything `reader` holds, read in pieces; `done` is told
// the size of each piece hashed (it may throw to end the work), and the stop
// flag is read between pieces.
std::vector<std::uint8_t> Sha256Of(RandomReader& reader,
                                   const std::function<void(std::uint64_t bytes)>& done);

// The same of a file whose bytes outside `written` (sorted and apart) were
// never written: those are hashed as zeros without being read.
std::vector<std::uint8_t> Sha256OfWritten(RandomReader& reader, std::span<const Range> written,
                                          const std::function<void(std::uint64_t bytes)>& done);

// Whether ApplyOperation applies operations of `type`.
bool CanApplyOperation(std::uint32_t type);

// Writes the new data of `op` to `out`, from `data` (its blob) and `source`
// (its source extents; null for an operation that reads none), both checked
// against their hashes already. Does not Finish `out`. Throws a Failure on
// damaged data and for a type CanApplyOperation refuses.
void ApplyOperation(const InstallOperation& op, RandomReader& data, RandomReader* source,
                    ExtentWriter& out);

} // namespace tandrel::kit
