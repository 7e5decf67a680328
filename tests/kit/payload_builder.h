// Payloads written by hand for the tests: protobuf fields and messages, the
// manifest's pieces, and a payload.bin around a manifest and its data.
#pragma once

#include "core/digest.h"
#include "core/little_endian.h"
#include "kit_test_support.h"

#include <initializer_list>
#include <string>

namespace tandrel::kit::test {

// Protobuf base-128 varint, written seven bits at a time with the lowest bits first. Every byte
// except the last has its high bit set. For example, 150 gives 0x96 0x01. The do-while makes zero
// a single byte, 0x00.
inline Bytes Varint(std::uint64_t value) {
    Bytes out;
    do {
        const auto byte = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
        out.push_back(value != 0 ? static_cast<std::uint8_t>(byte | 0x80) : byte);
    } while (value != 0);
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> pieces) {
    Bytes out;
    for (const Bytes& piece : pieces) {
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

// The field number is shifted past the three wire-type bits. Field 13 with type 2 gives 13 << 3 |
// 2 = 106, a single byte.
inline Bytes Key(std::uint32_t number, int wireType) {
    return Varint(std::uint64_t{number} << 3 | static_cast<std::uint64_t>(wireType));
}

inline Bytes UintField(std::uint32_t number, std::uint64_t value) {
    return Cat({Key(number, 0), Varint(value)});
}

// A length-delimited field (wire type 2): the key, then the byte count as a varint, then the
// bytes.
inline Bytes BytesField(std::uint32_t number, const Bytes& value) {
    return Cat({Key(number, 2), Varint(value.size()), value});
}

inline Bytes TextField(std::uint32_t number, const std::string& text) {
    return BytesField(number, Bytes(text.begin(), text.end()));
}

inline Bytes Sha256(const Bytes& bytes) {
    Digest digest(DigestKind::Sha256);
    digest.Write(bytes);
    return digest.Finish();
}

inline Bytes ExtentMessage(std::uint64_t start, std::uint64_t count) {
    return Cat({UintField(1, start), UintField(2, count)});
}

// A partition update: name, new size (and hash when given), operations.
inline Bytes PartitionMessage(const std::string& name, std::uint64_t size,
                              std::initializer_list<Bytes> operations, const Bytes& hash = {}) {
    // The new-partition info message holds the size as field 1 and the hash as field 2, but the
    // hash goes in only when one is given.
    Bytes info = UintField(1, size);
    if (!hash.empty()) {
        info = Cat({info, BytesField(2, hash)});
    }
    // The name is field 1 and the info nests as field 7. Each operation follows as its own field
    // 8, in the order given.
    Bytes out = Cat({TextField(1, name), BytesField(7, info)});
    for (const Bytes& operation : operations) {
        out = Cat({out, BytesField(8, operation)});
    }
    return out;
}

// "CrAU", version 2, the manifest, an empty signature, the data.
inline Bytes PayloadFileBytes(const Bytes& manifest, const Bytes& blobs) {
    // Bytes 20-23 stay zero because they hold the signature size, so no signature sits between the
    // manifest and the data.
    Bytes header(24, 0);
    header[0] = 'C';
    header[1] = 'r';
    header[2] = 'A';
    header[3] = 'U';
    // The version and the manifest size are big-endian 64-bit values at offsets 4 and 12.
    PutBe64(&header[4], 2);
    PutBe64(&header[12], manifest.size());
    return Cat({header, manifest, blobs});
}

} // namespace tandrel::kit::test
