// Android Verified Boot 2.0 as plain structs: the footer that ends a
// partition, and the vbmeta blob (a 256-byte header, the authentication
// block with the hash and signature, the auxiliary block with descriptors,
// public key and its metadata). Big-endian throughout. Parsing checks every
// offset and size against the blob and refuses what libavb would refuse.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tandrel::kit {

using AvbBytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kAvbFooterSize = 64;
inline constexpr std::size_t kAvbHeaderSize = 256;
inline constexpr std::size_t kAvbReleaseStringSize = 48;
// The largest vbmeta blob a device loads (libavb's bound).
inline constexpr std::uint64_t kAvbMaxVbmetaSize = 64 << 10;
// Flags of a top-level vbmeta.
inline constexpr std::uint32_t kAvbFlagHashtreeDisabled = 1;
inline constexpr std::uint32_t kAvbFlagVerificationDisabled = 2;

enum class AvbAlgorithm : std::uint32_t {
    None = 0,
    Sha256Rsa2048,
    Sha256Rsa4096,
    Sha256Rsa8192,
    Sha512Rsa2048,
    Sha512Rsa4096,
    Sha512Rsa8192,
};

struct AvbAlgorithmInfo {
    const char* name;       // "SHA256_RSA4096"
    std::uint64_t hashSize; // 0, 32 or 64
    std::uint32_t keyBits;  // 0 for NONE
};
// Throws a Failure for a number past the known algorithms.
AvbAlgorithmInfo AvbAlgorithmOf(AvbAlgorithm algorithm);

struct AvbFooter {
    std::uint32_t versionMajor = 1;
    std::uint32_t versionMinor = 0;
    std::uint64_t originalImageSize = 0;
    std::uint64_t vbmetaOffset = 0;
    std::uint64_t vbmetaSize = 0;
    bool operator==(const AvbFooter&) const = default;
};

// The header's fields as stored (offsets of hash and signature within the
// authentication block, of the rest within the auxiliary block).
struct AvbHeader {
    std::uint32_t requiredMajor = 1;
    std::uint32_t requiredMinor = 0;
    std::uint64_t authenticationSize = 0;
    std::uint64_t auxiliarySize = 0;
    AvbAlgorithm algorithm = AvbAlgorithm::None;
    std::uint64_t hashOffset = 0, hashSize = 0;
    std::uint64_t signatureOffset = 0, signatureSize = 0;
    std::uint64_t publicKeyOffset = 0, publicKeySize = 0;
    std::uint64_t publicKeyMetadataOffset = 0, publicKeyMetadataSize = 0;
    std::uint64_t descriptorsOffset = 0, descriptorsSize = 0;
    std::uint64_t rollbackIndex = 0;
    std::uint32_t flags = 0;
    std::uint32_t rollbackIndexLocation = 0;
    std::string releaseString; // up to 47 bytes
    bool operator==(const AvbHeader&) const = default;
};

struct AvbPropertyDescriptor {
    std::string key;
    AvbBytes value; // may hold any bytes
    bool operator==(const AvbPropertyDescriptor&) const = default;
};

struct AvbHashtreeDescriptor {
    std::uint32_t dmVerityVersion = 1;
    std::uint64_t imageSize = 0;
    std::uint64_t treeOffset = 0;
    std::uint64_t treeSize = 0;
    std::uint32_t dataBlockSize = 4096;
    std::uint32_t hashBlockSize = 4096;
    std::uint32_t fecNumRoots = 0;
    std::uint64_t fecOffset = 0;
    std::uint64_t fecSize = 0;
    std::string hashAlgorithm; // "sha1", "sha256", ...
    std::string partitionName;
    AvbBytes salt;
    AvbBytes rootDigest;
    std::uint32_t flags = 0;
    bool operator==(const AvbHashtreeDescriptor&) const = default;
};

struct AvbHashDescriptor {
    std::uint64_t imageSize = 0;
    std::string hashAlgorithm;
    std::string partitionName;
    AvbBytes salt;
    AvbBytes digest;
    std::uint32_t flags = 0;
    bool operator==(const AvbHashDescriptor&) const = default;
};

struct AvbKernelCmdlineDescriptor {
    std::uint32_t flags = 0;
    std::string commandLine;
    bool operator==(const AvbKernelCmdlineDescriptor&) const = default;
};

struct AvbChainDescriptor {
    std::uint32_t rollbackIndexLocation = 0;
    std::string partitionName;
    AvbBytes publicKey;
    std::uint32_t flags = 0;
    bool operator==(const AvbChainDescriptor&) const = default;
};

// A descriptor of a tag this kit does not know, kept as its bytes.
struct AvbUnknownDescriptor {
    std::uint64_t tag = 0;
    AvbBytes body; // the bytes after tag and length
    bool operator==(const AvbUnknownDescriptor&) const = default;
};

using AvbDescriptor =
    std::variant<AvbPropertyDescriptor, AvbHashtreeDescriptor, AvbHashDescriptor,
                 AvbKernelCmdlineDescriptor, AvbChainDescriptor, AvbUnknownDescriptor>;

// A public key in AVB's form: key_num_bits, n0inv (-1/n mod 2^32), n and
// rr (R^2 mod n), big-endian.
struct AvbPublicKey {
    std::uint32_t bits = 0;
    std::uint32_t n0inv = 0;
    AvbBytes modulus; // bits / 8 bytes
    AvbBytes rr;      // bits / 8 bytes
};

struct AvbVbmeta {
    AvbHeader header;
    AvbBytes hash;
    AvbBytes signature;
    AvbBytes publicKey;
    AvbBytes publicKeyMetadata;
    std::vector<AvbDescriptor> descriptors;
};

// The footer in the last 64 bytes of a partition; Failure when they are
// not one or it points outside the `partitionSize` bytes.
AvbFooter ParseAvbFooter(std::span<const std::uint8_t, kAvbFooterSize> bytes,
                         std::uint64_t partitionSize);
// True when `bytes` start with the footer's magic.
bool IsAvbFooter(std::span<const std::uint8_t> bytes);

// True when `bytes` start with the vbmeta magic.
bool IsAvbVbmeta(std::span<const std::uint8_t> bytes);
// The vbmeta blob at the start of `bytes` (more may follow it).
AvbVbmeta ParseAvbVbmeta(std::span<const std::uint8_t> bytes);
// The blob's size as its header gives it (header and both blocks).
std::uint64_t AvbVbmetaSize(const AvbHeader& header);

// The key in AVB's form; Failure for a size of key that is not one.
AvbPublicKey ParseAvbPublicKey(std::span<const std::uint8_t> bytes);

// A descriptor's kind, "property", "hashtree", ...
const char* AvbDescriptorKind(const AvbDescriptor& descriptor);

} // namespace tandrel::kit
