// `super unpack`: every partition of one slot that has extents into
// OUTDIR/NAME.img (exactly its bytes; zero blocks left as holes), read in
// extent order, plus the layout record OUTDIR/STEM_layout that `super build`
// rebuilds the image from. Everything is checked before the first byte is
// written; all outputs appear together or not at all.
#pragma once

#include "console/console.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tandrel::kit {

struct SuperUnpackOptions {
    std::uint32_t slot = 0;
    std::vector<std::string> partitions; // empty: all
};

struct SuperUnpackResult {
    std::string layoutPath;
    std::vector<std::string> images; // written
};

SuperUnpackResult UnpackSuper(const std::vector<std::string>& inputs, const std::string& outDir,
                              const SuperUnpackOptions& options, Console& console);

} // namespace tandrel::kit
