// bsdiff patches: the classic "BSDIFF40" format (three bzip2 streams) and
// Android's "BSDF2" (each stream stored, bzip2 or brotli), applied as
// streams with fixed-size buffers.
//
// A patch is a 32-byte header (magic, control length, diff length, new
// size), then the control, diff and extra streams. The control stream holds
// triples (x, y, z): x bytes of the diff stream added to the old data, y
// bytes of the extra stream copied, then the old position moved by z. Old
// bytes outside the old data count as zero, as bspatch has them.
#pragma once

#include "io/stream.h"

#include <cstdint>

namespace tandrel::kit {

// The size of the data the patch makes, from its header; a damaged header
// is a Failure.
std::uint64_t BsdiffNewSize(RandomReader& patch);

// Applies `patch` to `old`, writing exactly the new size's bytes to `out` in
// pieces; a damaged patch is a Failure (some of the output may have been
// written by then), and so is a stop request (console/console.h).
void ApplyBsdiffPatch(RandomReader& patch, RandomReader& old, ByteWriter& out);

} // namespace tandrel::kit
