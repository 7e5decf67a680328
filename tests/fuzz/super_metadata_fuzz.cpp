// Reading super images on mutated files: the geometry and metadata parsers
// on the bytes themselves (what parses serializes to metadata that parses
// back the same), and the whole image opened as a file with its info lines
// and layout record. No sanitizer finding, no crash and no hang: a damaged
// image is a Failure, nothing more.
#include "core/failure.h"
#include "fuzz_support.h"
#include "super/super_format.h"
#include "super/super_image.h"
#include "super/super_layout.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace {

using namespace tandrel::kit;

// The bytes as a geometry followed by a metadata copy (a super_empty.img's
// start): what parses must survive a round trip.
void ParseBytes(std::span<const std::uint8_t> data) {
    if (data.size() < kLpGeometryRoom) {
        return;
    }
    try {
        const LpGeometry geometry = ParseGeometry(data);
        const LpMetadata metadata = ParseMetadata(data.subspan(kLpGeometryRoom), geometry);
        if (ParseMetadata(SerializeMetadata(metadata), geometry) != metadata) {
            std::abort();
        }
    } catch (const Failure&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ParseBytes(std::span(data, size));
    const std::string path = fuzz::WriteInputFile("super", std::span(data, size));
    try {
        fuzz::QuietConsole console;
        const SuperImage image = OpenSuperImage({path}, console);
        SuperInfoLines(image);
        LayoutRecordText(LayoutOfSlot(image, 0));
    } catch (const Failure&) {
    }
    return 0;
}
