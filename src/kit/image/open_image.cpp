#include "core/little_endian.h"
#include "image/image_source.h"
#include "image/raw_image.h"
#include "sparse/sparse_format.h"
#include "sparse/sparse_reader.h"

namespace tandrel::kit {
namespace {

bool StartsWithSparseMagic(File& file) {
    std::uint8_t magic[4];
    return file.ReadAt(0, magic) == sizeof magic && Le32(magic) == kSparseMagic;
}

} // namespace

bool IsSparseImage(const std::string& path) {
    File file = File::OpenRead(path);
    return StartsWithSparseMagic(file);
}

std::unique_ptr<ImageSource> OpenImage(const std::string& path) {
    File file = File::OpenRead(path);
    if (StartsWithSparseMagic(file)) {
        return std::make_unique<SparseImageSource>(std::move(file));
    }
    return std::make_unique<RawImageSource>(std::move(file));
}

} // namespace tandrel::kit
