// libext2fs reads and writes images through this I/O manager, never through
// its own: our block devices do the file access (UTF-8 paths, the wide API on
// Windows, 64-bit offsets), and a small cache of 64 KiB lines turns the
// library's many one-block reads into few larger ones.
//
// libext2fs opens a device by name, so an image's I/O is registered under a
// name of its own for as long as the registration lives; the name is what is
// passed to ext2fs_open2 with KitIoManager().
#pragma once

#include "image/block_device.h"
#include "ext4/libext2fs.h"

#include <memory>
#include <string>

namespace tandrel::kit {

// One image's I/O. libext2fs passes on only error codes; the message of the
// last read or write that failed is kept here.
struct ImageIo {
    std::unique_ptr<BlockDevice> device;
    std::string lastFailure;
};

io_manager KitIoManager();

class IoRegistration {
  public:
    explicit IoRegistration(std::shared_ptr<ImageIo> io);
    ~IoRegistration();
    IoRegistration(const IoRegistration&) = delete;
    IoRegistration& operator=(const IoRegistration&) = delete;

    const std::string& Name() const { return name_; }

  private:
    std::string name_;
};

} // namespace tandrel::kit
