// The AVB data an image carries: a footer in its last 64 bytes and the
// vbmeta blob it points at (a partition image), or a vbmeta blob at its
// start (vbmeta.img and its kind).
#pragma once

#include "avb/avb_format.h"
#include "image/block_device.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tandrel::kit {

struct AvbImage {
    std::uint64_t partitionSize = 0; // the image's bytes (expanded when sparse)
    std::optional<AvbFooter> footer;
    AvbVbmeta vbmeta;
};

// The AVB data of `device`, or nothing when it has neither a footer nor a
// vbmeta blob; Failure when what it has is damaged.
std::optional<AvbImage> FindAvbImage(BlockDevice& device);
// As FindAvbImage, a Failure naming the image when it has none.
AvbImage ReadAvbImage(BlockDevice& device);

// True when the file at `path` starts with a vbmeta blob (vbmeta.img,
// vbmeta_system.img, ...): verified boot's data, no file system.
bool IsVbmetaImageFile(const std::string& path);

} // namespace tandrel::kit
