// Random access to the bytes an image stands for, whether the file holding it
// is raw, sparse or compressed. The file system readers (libext2fs through
// ext4/io_manager.h, EROFS), super and payload read images through these.
#pragma once

#include "compress/formats.h"
#include "image/compressed_image.h"
#include "io/file.h"
#include "io/temporary_file.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tandrel::kit {

class BlockDevice {
  public:
    virtual ~BlockDevice() = default;
    // Bytes of the image (a sparse file's expanded size).
    virtual std::uint64_t Size() const = 0;
    // Bytes of the file holding it.
    virtual std::uint64_t StoredSize() const = 0;
    virtual bool IsSparse() const = 0;
    virtual bool Writable() const { return false; }
    virtual const std::string& Path() const = 0;

    // Fills `buffer` from `offset`; throws a Failure when that reaches past
    // the end of the image.
    virtual void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
    // Writes `bytes` at `offset`, growing the image when they reach past its
    // end; throws a Failure on a read-only device.
    virtual void WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Says that [offset, offset + length) will be read soon, so the system
    // may start reading it meanwhile; a hint that may do nothing.
    virtual void WillRead(std::uint64_t, std::uint64_t) {}

  protected:
    // The Failure for a read of `length` bytes at `offset` beyond Size().
    [[noreturn]] void ThrowPastEnd(std::uint64_t offset, std::uint64_t length) const;
};

// A raw image: the file itself. Writable when `writable` (and the file was
// opened for writing).
class RawBlockDevice : public BlockDevice {
  public:
    explicit RawBlockDevice(File file, bool writable = false);
    std::uint64_t Size() const override { return size_; }
    std::uint64_t StoredSize() const override { return size_; }
    bool IsSparse() const override { return false; }
    bool Writable() const override { return writable_; }
    const std::string& Path() const override { return file_.Path(); }
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
    void WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    void WillRead(std::uint64_t offset, std::uint64_t length) override {
        file_.WillRead(offset, length);
    }
    // Closes the file, reporting a failure to write it out.
    void Close() { file_.Close(); }

  private:
    File file_;
    std::uint64_t size_;
    bool writable_;
};

// A sparse image, read-only. Its chunk layout is checked and indexed once (one
// entry per chunk that holds blocks); reads come from RAW chunks, FILL words,
// and zeros for "don't care". A CRC32 chunk is not checked here: that needs
// the whole image read in order.
class SparseBlockDevice : public BlockDevice {
  public:
    explicit SparseBlockDevice(File file);
    std::uint64_t Size() const override { return size_; }
    std::uint64_t StoredSize() const override { return storedSize_; }
    bool IsSparse() const override { return true; }
    const std::string& Path() const override { return file_.Path(); }
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override;

  private:
    struct Extent {
        std::uint64_t start;  // image byte where the chunk begins
        std::uint64_t source; // RAW: file offset of its data; FILL: the word
        std::uint16_t type;
    };

    File file_;
    std::vector<Extent> extents_;
    std::uint64_t size_ = 0;
    std::uint64_t storedSize_ = 0;
};

// A compressed raw or sparse image (image/compressed_image.h), read-only. A
// compressed stream gives no random access, so it is expanded once, up to
// `extent`, into a raw file of the kit's own in the system's temporary folder
// (io/temporary_file.h), its data weighed against the folder's free space as
// it is written (less the reserve) and watched; the file goes with the
// device. Path() is still the compressed file.
class ExpandedBlockDevice : public BlockDevice {
  public:
    ExpandedBlockDevice(File file, CompressionFormat format, CompressedExtent extent);
    std::uint64_t Size() const override { return expanded_->Size(); }
    std::uint64_t StoredSize() const override { return storedSize_; }
    bool IsSparse() const override { return sparse_; }
    const std::string& Path() const override { return path_; }
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override;

  private:
    void Expand(File file, CompressionFormat format, CompressedExtent extent);

    std::string path_;
    std::uint64_t storedSize_;
    bool sparse_ = false;
    TemporaryFile temporary_;
    std::unique_ptr<RawBlockDevice> expanded_; // closed before the file is removed
};

// Opens `path` read-only as a raw or sparse image, or one of them compressed
// (told apart by their magic numbers); of a compressed one, `extent` is
// expanded. Its reads keep no state: several threads may read it at once.
std::unique_ptr<BlockDevice> OpenBlockDevice(const std::string& path,
                                             CompressedExtent extent = CompressedExtent::Whole);

// The first `length` bytes of the image at `path` (raw, sparse, or one of
// them compressed), read without expanding a compressed image: fewer when
// the image is shorter, or when a compressed sparse image's first chunks do
// not reach that far within a little more than `length` bytes of its data.
// For telling what an image holds by its magic numbers.
std::vector<std::uint8_t> ReadImageHead(const std::string& path, std::size_t length);

} // namespace tandrel::kit
