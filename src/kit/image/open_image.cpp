#include "image/image_source.h"
#include "image/raw_image.h"
#include "sparse/sparse_reader.h"

namespace tandrel::kit {
std::unique_ptr<ImageSource> OpenImage(const std::string& path) {
    File file = File::OpenRead(path);
    if (HasSparseMagic(file)) {
        return std::make_unique<SparseImageSource>(std::move(file));
    }
    return std::make_unique<RawImageSource>(std::move(file));
}

} // namespace tandrel::kit
