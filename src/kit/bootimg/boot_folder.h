// A boot image and its unpacked folder (`boot unpack`, `boot repack`,
// `boot info`):
//
//   header.txt        "key: value" lines, editable: the header's fields, the
//                     id's kind, wrappers, trailers, each ramdisk's compression
//   kernel, second, dt, recovery_dtbo, dtb, signature, bootconfig
//                     one file per section that has data (the kernel without
//                     its MediaTek header)
//   ramdisk/, ramdisk.record
//                     the ramdisk as a folder plus its record (cpio/ramdisk.h);
//                     vendor_boot 4's further ramdisks as ramdisk_NAME/; a
//                     ramdisk of unknown format as a file of its bytes
//   original/         what gives back unchanged bytes: the header pages,
//                     MediaTek headers, the ramdisk table, each ramdisk's
//                     compressed bytes and its archive's digest, what followed
//                     the sections (Samsung's marker), the AVB footer and its
//                     vbmeta, and a digest of the original sections
#pragma once

#include "bootimg/boot_image.h"
#include "console/console.h"

#include <string>

namespace tandrel::kit {

// The header text `boot unpack` writes, wrappers and trailers included.
HeaderLines BootImageInfo(const std::string& imagePath);

// Unpacks into `folder`, which replaces an existing one only on success.
// Refused first when the sections and the ramdisks' recorded sizes do not fit
// the free space; a ramdisk that expands past it stops the unpacking.
void UnpackBootImage(const std::string& imagePath, const std::string& folder, Console& console);

// Builds `outputPath` from an unpacked folder; unchanged sections keep their bytes.
void RepackBootImage(const std::string& folder, const std::string& outputPath, Console& console);

} // namespace tandrel::kit
