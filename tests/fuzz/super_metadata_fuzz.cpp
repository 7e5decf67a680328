// Reading super images on mutated files: the geometry and metadata parsers
// on the bytes themselves, with their checksums made right first so that the
// checks behind them are reached (what parses serializes to metadata that
// parses back the same), and the whole image opened as a file with its info
// lines and layout record. No sanitizer finding, no crash and no hang: a
// damaged image is a Failure, nothing more.
#include "core/digest.h"
#include "core/failure.h"
#include "core/little_endian.h"
#include "fuzz_support.h"
#include "super/super_format.h"
#include "super/super_image.h"
#include "super/super_layout.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace tandrel::kit;

using Bytes = std::vector<std::uint8_t>;

// Writes the SHA-256 of `bytes` (with the checksum field zeroed) at `at`.
void PutChecksum(std::span<std::uint8_t> bytes, std::size_t at,
                 std::span<const std::uint8_t> over) {
    Digest digest(DigestKind::Sha256);
    digest.Write(over);
    const Bytes sum = digest.Finish();
    std::copy(sum.begin(), sum.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// The geometry's and the metadata copy's checksums made right, where the
// sizes in the bytes allow.
Bytes WithChecksums(std::span<const std::uint8_t> data) {
    Bytes bytes(data.begin(), data.end());
    std::fill_n(bytes.begin() + 8, 32, 0);
    PutChecksum(bytes, 8, std::span(bytes).first(kLpGeometrySize));
    const std::span<std::uint8_t> copy = std::span(bytes).subspan(kLpGeometryRoom);
    if (copy.size() < kLpHeaderSizeV10) {
        return bytes;
    }
    const std::uint64_t headerSize = Le32(&copy[8]);
    const std::uint64_t tablesSize = Le32(&copy[44]);
    if (headerSize < kLpHeaderSizeV10 || headerSize + tablesSize > copy.size()) {
        return bytes;
    }
    PutChecksum(copy, 48, copy.subspan(headerSize, tablesSize));
    std::fill_n(copy.begin() + 12, 32, 0);
    PutChecksum(copy, 12, copy.first(headerSize));
    return bytes;
}

// The bytes as a geometry followed by a metadata copy (a super_empty.img's
// start): what parses must survive a round trip.
void ParseBytes(std::span<const std::uint8_t> data) {
    if (data.size() < kLpGeometryRoom) {
        return;
    }
    try {
        const Bytes fixed = WithChecksums(data);
        const LpGeometry geometry = ParseGeometry(fixed);
        const LpMetadata metadata =
            ParseMetadata(std::span(fixed).subspan(kLpGeometryRoom), geometry);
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
