// `super build`: a super image from a layout record and the partition images
// it names. Unchanged images give the original bytes; a partition whose
// image (or recorded size) changed is resized by liblp's rules: shrunk in
// place, or grown first fit from the device's first logical sector into free
// space aligned to the device's alignment, sizes rounded up to the logical
// block, within its group's maximum and the device's size. What cannot fit
// is refused before anything is written, naming the group or device and the
// missing bytes.
#pragma once

#include "console/console.h"
#include "super/super_format.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tandrel::kit {

// `metadata` with partition i resized to `sizes[i]` bytes (rounded up to the
// logical block when it differs from the partition's size). Says each resize
// on `console`. `placementSteps`, when given, is set to the steps first-fit
// placement took (each uses up a free region or ends a partition's growth).
LpMetadata ResizePartitions(const LpMetadata& metadata, const LpGeometry& geometry,
                            const std::vector<std::uint64_t>& sizes, Console& console,
                            std::uint64_t* placementSteps = nullptr);

struct SuperBuildResult {
    std::string path;
    std::uint64_t size = 0; // bytes of the image (expanded, when sparse)
    bool sparse = false;
};

// Partition name -> the image to take instead of the one the layout names.
using ImageOverrides = std::map<std::string, std::string>;

// Writes block device i to outputs[i]: one output for a super of one device,
// one per device for a retrofit super (only the first holds the metadata).
// Every output appears, or none.
std::vector<SuperBuildResult> BuildSuper(const std::string& layoutPath,
                                         const std::vector<std::string>& outputs, bool sparse,
                                         Console& console, const ImageOverrides& overrides = {});

} // namespace tandrel::kit
