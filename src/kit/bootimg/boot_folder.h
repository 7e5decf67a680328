// A boot image and its unpacked folder (`boot unpack`, `boot repack`,
// `boot info`). The folder holds header.txt ("key: value", editable), one
// file per section, each ramdisk, and under original/ the bytes repack needs
// to give back an unchanged image byte for byte: the header pages, MediaTek
// wrapper headers, the ramdisk table, what follows the sections (Samsung's
// marker, the AVB footer and its vbmeta) and a digest of the original data.
#pragma once

#include "bootimg/boot_image.h"
#include "console/console.h"

#include <string>

namespace tandrel::kit {

// The header text `boot unpack` writes, wrappers and trailers included.
HeaderLines BootImageInfo(const std::string& imagePath);

// Unpacks into `folder`, which replaces an existing one only on success.
void UnpackBootImage(const std::string& imagePath, const std::string& folder, Console& console);

// Builds `outputPath` from an unpacked folder; unchanged sections keep their bytes.
void RepackBootImage(const std::string& folder, const std::string& outputPath, Console& console);

} // namespace tandrel::kit
