// A payload.bin opened for reading, alone or inside an OTA zip: its header
// ("CrAU", big-endian major version 2, manifest size, metadata signature
// size), its manifest, and the operations' data after the signature. In a zip
// a stored payload.bin is read in place at offsets; a deflated one can only
// be read in order, once.
#pragma once

#include "io/stream.h"
#include "payload/payload_manifest.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tandrel::kit {

inline constexpr std::size_t kPayloadHeaderSize = 24;

struct PayloadHeader {
    std::uint64_t version = 0;
    std::uint64_t manifestSize = 0;
    std::uint32_t signatureSize = 0;

    std::uint64_t BlobsOffset() const { return kPayloadHeaderSize + manifestSize + signatureSize; }
};

// Reads and checks the header: the magic, version 2 only, a manifest no
// larger than kMaxManifestSize. `name` names the payload in errors.
PayloadHeader ParsePayloadHeader(std::span<const std::uint8_t, kPayloadHeaderSize> bytes,
                                 const std::string& name);

// The bytes of a payload.bin. ReadAt may be called from several threads at
// once when InOrderOnly is false; otherwise each read must start at or after
// the end of the one before (the bytes in between are passed over).
class PayloadBytes : public RandomReader {
  public:
    virtual bool InOrderOnly() const = 0;
};

struct PayloadFile {
    std::string name; // "x/payload.bin", or "x/ota.zip 中的 payload.bin"
    PayloadHeader header;
    PayloadManifest manifest;
    std::unique_ptr<PayloadBytes> bytes; // the whole payload.bin

    // Bytes of operation data there are after the blobs' start.
    std::uint64_t BlobBytes() const;
};

// Whether the zip archive at `path` holds a payload.bin at its top level;
// throws a Failure naming it when it is no readable zip.
bool ZipHoldsPayload(const std::string& path);

// Opens `path`: a payload.bin, or a zip holding one at its top level (told
// apart by their first bytes). Throws a Failure naming the file when it is
// neither, or when the header or manifest is damaged.
PayloadFile OpenPayload(const std::string& path);

} // namespace tandrel::kit
