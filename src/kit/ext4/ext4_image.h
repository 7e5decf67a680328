// An ext2/3/4 image, raw or sparse, opened with libext2fs over our own I/O
// (io_manager.h) and closed when the object goes.
#pragma once

#include "image/block_device.h"
#include "ext4/io_manager.h"
#include "ext4/libext2fs.h"

#include <memory>
#include <string>
#include <string_view>

namespace tandrel::kit {

// True when the image at `path` (raw, sparse, or one of them compressed) has
// ext2/3/4's magic number in its superblock, read without expanding a
// compressed image; throws a Failure when it cannot be read.
bool HasExt4Superblock(const std::string& path);

class Ext4Image {
  public:
    // Opens `path` read-only; throws a Failure saying why when it is not an
    // ext2/3/4 image we can read (bad magic, a damaged superblock or group
    // descriptors, a file shorter than its file system, unsupported features).
    // Bytes past the end of the file system (a verity or AVB tail) are fine.
    static Ext4Image OpenRead(const std::string& path);

    Ext4Image(Ext4Image&& other) noexcept;
    Ext4Image& operator=(Ext4Image&& other) noexcept;
    Ext4Image(const Ext4Image&) = delete;
    Ext4Image& operator=(const Ext4Image&) = delete;
    ~Ext4Image();

    ext2_filsys Fs() const { return fs_; }
    const BlockDevice& Device() const { return *io_->device; }
    // For reading file data straight from the image, beside libext2fs.
    BlockDevice& Device() { return *io_->device; }
    const std::string& Path() const { return io_->device->Path(); }

    // Throws a Failure "`doing`: why" when `code` is an error from libext2fs.
    void Check(errcode_t code, std::string_view doing) const;

  private:
    Ext4Image(std::shared_ptr<ImageIo> io, ext2_filsys fs) : io_(std::move(io)), fs_(fs) {}
    void Close() noexcept;

    std::shared_ptr<ImageIo> io_;
    ext2_filsys fs_ = nullptr;
};

// A libext2fs error code in words (Chinese where we know it, the library's
// own text otherwise).
std::string DescribeExt2Error(errcode_t code);

} // namespace tandrel::kit
