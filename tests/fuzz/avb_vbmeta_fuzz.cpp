// Reading AVB data on mutated bytes: the vbmeta blob parsed from the bytes
// themselves, and the input opened as an image whose footer (last 64 bytes)
// or leading blob is read, with its info lines. No sanitizer finding, no
// crash and no hang: damaged data is a Failure, nothing more.
#include "avb/avb_format.h"
#include "avb/avb_image.h"
#include "avb/avb_info.h"
#include "core/failure.h"
#include "fuzz_support.h"
#include "image/block_device.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace {

using namespace tandrel::kit;

void ParseBytes(std::span<const std::uint8_t> bytes) {
    try {
        const AvbVbmeta vbmeta = ParseAvbVbmeta(bytes);
        for (const AvbDescriptor& descriptor : vbmeta.descriptors) {
            if (const auto* chain = std::get_if<AvbChainDescriptor>(&descriptor)) {
                ParseAvbPublicKey(chain->publicKey);
            }
        }
        ParseAvbPublicKey(vbmeta.publicKey);
    } catch (const Failure&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ParseBytes(std::span(data, size));
    const std::string path = fuzz::WriteInputFile("avb", std::span(data, size));
    try {
        const std::unique_ptr<BlockDevice> device = OpenBlockDevice(path, CompressedExtent::Whole);
        if (const std::optional<AvbImage> image = FindAvbImage(*device)) {
            AvbInfoLines(*image);
        }
    } catch (const Failure&) {
    }
    return 0;
}
