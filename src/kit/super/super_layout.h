// A super image's layout as `key: value` lines: what `super info` prints, and
// the layout record that `super unpack` writes and `super build` reads
// (README, "The super layout record"). Plain UTF-8, one item a line, the
// fields of a value separated by one space, names escaped as in the
// partition records; read strictly, every error naming file and line.
#pragma once

#include "super/super_format.h"
#include "super/super_image.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tandrel::kit {

using KeyValueLines = std::vector<std::pair<std::string, std::string>>;

struct SuperLayout {
    LpGeometry geometry;
    LpMetadata metadata;
    bool sparse = false;              // the image came sparse: build it sparse
    std::string imageFolder = ".";    // where the images are, from the record's folder
    std::vector<std::string> images;  // per partition: its image's file name
    std::vector<std::uint64_t> sizes; // per partition: the size asked for
};

// The lines of `super info`: geometry, kind of input, then every slot's
// metadata (a slot equal to slot 0 says so instead).
KeyValueLines SuperInfoLines(const SuperImage& image);

// The layout of `slot` of `image`, each partition's image named NAME.img.
SuperLayout LayoutOfSlot(const SuperImage& image, std::uint32_t slot);

// The record's text, and the record read back from `path`.
std::string LayoutRecordText(const SuperLayout& layout);
SuperLayout ReadLayoutRecord(const std::string& path);

} // namespace tandrel::kit
