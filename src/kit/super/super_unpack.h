// `super unpack`: every partition of one slot that has extents into
// OUTDIR/NAME.img (exactly its bytes; zero blocks left as holes), read in
// extent order, plus the layout record OUTDIR/STEM_layout that `super build`
// rebuilds the image from; a super_empty.img gives its record only, its
// partitions having no data. Everything is checked before the first byte is
// written; all outputs appear together or not at all.
#pragma once

#include "console/console.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tandrel::kit {

struct SuperUnpackOptions {
    std::uint32_t slot = 0;
    std::vector<std::string> partitions; // empty: all
    std::string recordFolder;            // where the layout record goes; empty: OUTDIR
    std::string imageFolder = ".";       // OUTDIR as the record names it, from its folder
    // Asked about each output that exists already; one it declines is kept
    // as it is and not written. None: existing outputs are replaced.
    std::function<bool(const std::string& path)> mayReplace;
};

struct SuperUnpackResult {
    std::string layoutPath;          // empty when declined
    std::vector<std::string> images; // written
};

SuperUnpackResult UnpackSuper(const std::vector<std::string>& inputs, const std::string& outDir,
                              const SuperUnpackOptions& options, Console& console);

} // namespace tandrel::kit
