// A super image opened for reading: one input per block device (raw, sparse,
// or split sparse `super.img.0`, `.1`, ... given as one name), its geometry
// and every slot's metadata. A primary copy (geometry or a slot's metadata)
// that fails its checks is replaced by its backup, and the console says so;
// both damaged is a Failure.
#pragma once

#include "console/console.h"
#include "console/progress.h"
#include "image/block_device.h"
#include "image/image_source.h"
#include "super/super_format.h"

#include <memory>
#include <string>
#include <vector>

namespace tandrel::kit {

struct SuperImage {
    std::vector<std::unique_ptr<BlockDevice>> devices; // in block device order
    LpGeometry geometry;
    std::vector<LpMetadata> slots; // one for a super_empty.img
    bool empty = false;            // super_empty.img: metadata only, no data
};

// Opens `inputs` (the first block device first) and reads the layout; the
// inputs must be as many as the block devices and hold their sizes.
SuperImage OpenSuperImage(const std::vector<std::string>& inputs, Console& console);

// The pieces `path` names: itself, or `path.0`, `path.1`, ... when `path`
// does not exist and `path.0` does, or `X.0`, `X.1`, ... when `path` is `X.0`.
std::vector<std::string> SplitPieces(const std::string& path);

// One input as a block device; several pieces are applied in order onto one
// sparse image (later pieces over earlier ones). A piece missing before a
// later one is a Failure naming it.
std::unique_ptr<BlockDevice> OpenSuperInput(const std::string& path);

enum class SuperKind { None, Full, Empty };

// What the image at `path` (the first piece of a split one) holds, told by the
// geometry's magic number without expanding a compressed image: a super image
// (geometry after the reserved bytes), a super_empty.img (geometry at the
// start), or neither.
SuperKind SuperKindOf(const std::string& path);

// The name a super image's outputs are named after: the input's base name
// without extension and compression suffix, a split piece's `.N` dropped
// first ("super" for super.img, super.img.zst and super.img.0).
std::string SuperStem(const std::string& path);

// Refuses (a Failure) to write `output` when it is one of `inputs` (split
// pieces included), by real location: the output would replace its input.
void RequireNotAnInput(const std::string& output, const std::vector<std::string>& inputs);

// Refuses (a Failure) to write `output` when a folder stands there: outputs
// are committed together, and one that cannot replace what stands at its
// name must fail before any other replaces an older result.
void RequireReplaceable(const std::string& output);

// Passes `length` bytes of `source` from `from` on to `visitor` at `to`, in
// pieces of whole blocks of `blockSize` (counted from `to`): zero blocks as
// fills of 0, the rest as data; bytes past the end of `source` read as
// zeros. Counts the bytes on `progress`.
void CopyBlocks(BlockDevice& source, std::uint64_t from, std::uint64_t length,
                ImageVisitor& visitor, std::uint64_t to, std::uint32_t blockSize,
                Progress& progress);

} // namespace tandrel::kit
