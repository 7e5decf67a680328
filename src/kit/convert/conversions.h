// Whole-file conversions shared by the command line and the jobs. Each
// writes its outputs under temporary names and renames them when complete;
// on failure it throws and leaves no output behind. What the input promises
// is weighed against the free space of the output's disk before anything is
// written, and the free space is watched while writing (io/volume.h).
#pragma once

#include "console/console.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tandrel::kit {

struct Output {
    std::string path;
    std::uint64_t size = 0;
};

Output DecompressBrotliFile(const std::string& input, const std::string& output, Console& console);
Output CompressBrotliFile(const std::string& input, const std::string& output, Console& console);

// One sparse file, or a set of split sparse files applied in order.
Output SparseToRaw(const std::vector<std::string>& inputs, const std::string& output,
                   Console& console);
// A raw (or sparse) image to a sparse image.
Output ImageToSparse(const std::string& input, const std::string& output, Console& console);

// DAT may be a .new.dat or a .new.dat.br.
Output SdatToImage(const std::string& list, const std::string& dat, const std::string& output,
                   Console& console);

struct SdatOptions {
    std::string name; // NAME of NAME.new.dat; empty: the image's base name
    bool brotli = false;
};
// A raw or sparse image to NAME.transfer.list, NAME.new.dat (or .new.dat.br)
// and an empty NAME.patch.dat in `folder`.
std::vector<Output> ImageToSdat(const std::string& image, const std::string& folder,
                                const SdatOptions& options, Console& console);

} // namespace tandrel::kit
