/*
 * Finds a block device's AVB data. A footer in the last 64 bytes is tried first, and the vbmeta it
 * points to is read; otherwise a vbmeta blob at offset 0 is looked for. FindAvbImage adds the
 * device path to any parse Failure, and ReadAvbImage makes a Failure of finding nothing.
 */
#include "avb/avb_image.h"

#include "core/failure.h"
#include "io/file.h"

#include <algorithm>

namespace tandrel::kit {
namespace {

AvbBytes ReadBytes(BlockDevice& device, std::uint64_t offset, std::uint64_t size) {
    AvbBytes bytes(static_cast<std::size_t>(size));
    device.ReadAt(offset, bytes);
    return bytes;
}

std::optional<AvbImage> ReadAvbData(BlockDevice& device) {
    AvbImage image;
    image.partitionSize = device.Size();
    // A device shorter than a footer goes straight to the check at offset 0.
    if (image.partitionSize >= kAvbFooterSize) {
        const AvbBytes tail =
            ReadBytes(device, image.partitionSize - kAvbFooterSize, kAvbFooterSize);
        if (IsAvbFooter(tail)) {
            image.footer = ParseAvbFooter(std::span<const std::uint8_t, kAvbFooterSize>(tail),
                                          image.partitionSize);
            // ParseAvbFooter has bounded vbmetaSize by kAvbMaxVbmetaSize and the partition, so
            // this read is limited.
            const AvbBytes blob =
                ReadBytes(device, image.footer->vbmetaOffset, image.footer->vbmetaSize);
            image.vbmeta = ParseAvbVbmeta(blob);
            return image;
        }
    }
    // At most 64 KiB is read; ParseAvbVbmeta takes its blob from the front and ignores what
    // follows.
    const AvbBytes head =
        ReadBytes(device, 0, std::min<std::uint64_t>(image.partitionSize, kAvbMaxVbmetaSize));
    if (!IsAvbVbmeta(head)) {
        return std::nullopt;
    }
    image.vbmeta = ParseAvbVbmeta(head);
    return image;
}

} // namespace

std::optional<AvbImage> FindAvbImage(BlockDevice& device) {
    try {
        return ReadAvbData(device);
    } catch (const Failure& failure) {
        throw Failure(std::string(failure.what()) + "：" + device.Path());
    }
}

bool IsVbmetaImageFile(const std::string& path) {
    File file = File::OpenRead(path);
    std::uint8_t head[4] = {};
    // A file shorter than four bytes gives false instead of throwing.
    return file.ReadAt(0, head) == sizeof head && IsAvbVbmeta(head);
}

AvbImage ReadAvbImage(BlockDevice& device) {
    std::optional<AvbImage> image = FindAvbImage(device);
    if (!image) {
        throw Failure("没有 AVB 数据（既无 vbmeta 也无 AVB 尾部）：" + device.Path());
    }
    return std::move(*image);
}

} // namespace tandrel::kit
