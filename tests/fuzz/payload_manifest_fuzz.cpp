// The payload manifest's reader on mutated manifests: parsed, every operation
// decoded again from the kept bytes (which must give what the parse kept of
// it), and the same bytes as the manifest of a payload.bin opened from a file
// with its info lines. No sanitizer finding, no crash and no hang: a damaged
// manifest is a Failure, nothing more.
#include "core/failure.h"
#include "core/little_endian.h"
#include "fuzz_support.h"
#include "payload/payload_file.h"
#include "payload/payload_info.h"
#include "payload/payload_manifest.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace tandrel::kit;

using Bytes = std::vector<std::uint8_t>;

// Each operation decodes again to what the parse kept of it.
void DecodeEveryOperation(const PayloadManifest& manifest) {
    for (std::size_t p = 0; p < manifest.partitions.size(); ++p) {
        const std::vector<OperationEntry>& entries = manifest.partitions[p].operations;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const InstallOperation op = DecodeOperation(manifest, p, i);
            std::uint64_t blocks = 0;
            for (const PayloadExtent& extent : op.dstExtents) {
                blocks += extent.blockCount;
            }
            if (op.type != entries[i].type || op.dataLength != entries[i].dataLength ||
                op.dataOffset.value_or(0) != entries[i].dataOffset ||
                blocks != entries[i].dstBlocks) {
                std::abort();
            }
        }
    }
}

Bytes PayloadAround(std::span<const std::uint8_t> manifest) {
    Bytes bytes(kPayloadHeaderSize, 0);
    const char magic[] = "CrAU";
    std::copy(magic, magic + 4, bytes.begin());
    PutBe64(&bytes[4], 2);
    PutBe64(&bytes[12], manifest.size());
    bytes.insert(bytes.end(), manifest.begin(), manifest.end());
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    try {
        DecodeEveryOperation(ParsePayloadManifest(Bytes(input.begin(), input.end())));
    } catch (const Failure&) {
    }
    const std::string path = fuzz::WriteInputFile("payload", PayloadAround(input));
    try {
        PayloadInfoLines(OpenPayload(path));
    } catch (const Failure&) {
    }
    return 0;
}
