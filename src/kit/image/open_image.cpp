/*
 * Picks an image source by content: compression is checked first, then the sparse magic, and a raw
 * source is the fallback. OpenSparseImage refuses anything whose decompressed header is not
 * sparse. ImageStemOf gets a partition name from the file name alone.
 */
#include "core/failure.h"
#include "image/compressed_image.h"
#include "image/image_source.h"
#include "image/raw_image.h"
#include "io/path.h"
#include "sparse/sparse_reader.h"

#include <array>

namespace tandrel::kit {
namespace {

// The names compressed images are given by the tools that make them.
constexpr std::array<std::string_view, 7> kCompressionSuffixes = {".gz",   ".lz4", ".xz",  ".zst",
                                                                  ".zstd", ".bz2", ".lzma"};

} // namespace

std::unique_ptr<ImageSource> OpenImage(const std::string& path) {
    File file = File::OpenRead(path);
    const CompressionFormat compression = ImageCompression(file);
    if (compression != CompressionFormat::None) {
        return std::make_unique<CompressedImageSource>(std::move(file), compression);
    }
    // Checked only once compression is ruled out, so a compressed sparse image goes to
    // CompressedImageSource, which follows its chunks itself.
    if (HasSparseMagic(file)) {
        return std::make_unique<SparseImageSource>(std::move(file));
    }
    return std::make_unique<RawImageSource>(std::move(file));
}

std::unique_ptr<ImageSource> OpenSparseImage(const std::string& path) {
    File file = File::OpenRead(path);
    const CompressionFormat compression = ImageCompression(file);
    if (compression == CompressionFormat::None) {
        return std::make_unique<SparseImageSource>(std::move(file));
    }
    // The constructor has already decompressed the whole file once, so IsSparse is known here and
    // a non-sparse image is refused only after that pass.
    auto source = std::make_unique<CompressedImageSource>(std::move(file), compression);
    if (!source->IsSparse()) {
        throw Failure("不是 sparse 镜像（解压后的文件头标识不符）：" + path);
    }
    return source;
}

std::string ImageStemOf(std::string_view path) {
    const std::string_view base = BaseName(path);
    for (const std::string_view suffix : kCompressionSuffixes) {
        // The size test keeps a bare ".zst" from leaving an empty stem; "x/system.img.zst" loses
        // ".zst", then StemOf drops ".img", giving "system".
        if (base.size() > suffix.size() && EndsWithIgnoringCase(base, suffix)) {
            return StemOf(base.substr(0, base.size() - suffix.size()));
        }
    }
    return StemOf(base);
}

} // namespace tandrel::kit
