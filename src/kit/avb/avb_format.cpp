/*
 * Turns raw AVB bytes into the structs of avb_format.h, and Damaged throws a Failure at the first
 * field that is out of range. ParseAvbVbmeta reads the 256-byte header with a FieldReader.
 * CheckHeader then proves every offset and size against its block, and the authentication and
 * auxiliary blocks are cut out of the blob. ParseDescriptors splits the descriptor area into
 * tag-and-length records. It sends each record through the kKinds table to a per-tag parser, which
 * sizes its variable fields with RequireRoom before copying them. Footers and public keys are
 * parsed separately by ParseAvbFooter and ParseAvbPublicKey.
 */
#include "avb/avb_format.h"

#include "core/failure.h"
#include "core/little_endian.h"

#include <array>
#include <cstring>

namespace tandrel::kit {
namespace {

// Both magics are compared on their first four bytes only, so the terminating NUL of each literal
// is never looked at.
constexpr char kFooterMagic[] = "AVBf";
constexpr char kVbmetaMagic[] = "AVB0";
constexpr std::uint64_t kBlockAlignment = 64;
// Bytes after tag and length that each known descriptor's fixed part takes.
constexpr std::uint64_t kPropertyFixed = 16;
// 164 is the hashtree fields before the tail (4 + 8 + 8 + 8 + 4 + 4 + 4 + 8 + 8 + 32 = 88) plus
// the tail: four 32-bit words (sizes and flags) and 60 skipped bytes, 16 + 60 = 76.
constexpr std::uint64_t kHashtreeFixed = 164;
// 116 is the 8-byte image size, the 32-byte algorithm name and the same 76-byte tail.
constexpr std::uint64_t kHashFixed = 116;
// The flags and the command-line length, 4 bytes each.
constexpr std::uint64_t kKernelCmdlineFixed = 8;
// 76 is the rollback index location, name size, key size and flags at 4 bytes each, then 60
// skipped bytes.
constexpr std::uint64_t kChainFixed = 76;
constexpr std::size_t kHashAlgorithmField = 32;

// Every parse error here goes through this one function, so callers see a single Failure type
// whose message always starts with the same prefix.
[[noreturn]] void Damaged(const std::string& what) {
    throw Failure("AVB 数据损坏：" + what);
}

// A span of fewer than four bytes never matches, so short or empty input reports no magic instead
// of being read past its end.
bool StartsWith(std::span<const std::uint8_t> bytes, const char* magic) {
    return bytes.size() >= 4 && std::memcmp(bytes.data(), magic, 4) == 0;
}

// True when [offset, offset + size) lies within `limit` bytes.
bool Within(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
    // Comparing size with limit - offset, after ruling out offset > limit, never forms offset +
    // size, which could wrap. With offset 10, size UINT64_MAX and limit 100, the first test passes
    // but UINT64_MAX > 90, so the result is false.
    return offset <= limit && size <= limit - offset;
}

// Reads fields in order from a span whose length was checked first.
class FieldReader {
  public:
    // The reader does not own the bytes; the span it is given must outlive it.
    explicit FieldReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint32_t U32() { return Be32(Take(4).data()); }
    std::uint64_t U64() { return Be64(Take(8).data()); }
    std::span<const std::uint8_t> Take(std::uint64_t count) {
        // at_ never exceeds bytes_.size(), so this subtraction cannot wrap. Comparing before the
        // size_t casts also refuses 64-bit counts larger than the span. A count past the end
        // throws rather than returning a short piece.
        if (count > bytes_.size() - at_) {
            Damaged("字段超出描述符的范围");
        }
        const auto piece = bytes_.subspan(at_, static_cast<std::size_t>(count));
        at_ += static_cast<std::size_t>(count);
        return piece;
    }
    AvbBytes Bytes(std::uint64_t count) {
        const auto piece = Take(count);
        return {piece.begin(), piece.end()};
    }
    // Copies the bytes as they are, embedded NULs included.
    std::string Text(std::uint64_t count) {
        const auto piece = Take(count);
        return {piece.begin(), piece.end()};
    }
    // A NUL-padded text field of `width` bytes.
    std::string PaddedText(std::size_t width) {
        const auto piece = Take(width);
        std::size_t length = 0;
        // Stops at the first NUL or at width, so a field with no NUL yields all width bytes, and
        // "sha256" followed by 26 NULs yields "sha256".
        while (length < width && piece[length] != 0) {
            ++length;
        }
        return {piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(length)};
    }
    void Skip(std::uint64_t count) { Take(count); }
    std::uint64_t Left() const { return bytes_.size() - at_; }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// Refuses a descriptor whose variable parts (of `sizes`) need more than is
// left after its fixed part.
void RequireRoom(const FieldReader& fields, std::initializer_list<std::uint64_t> sizes,
                 const char* kind) {
    // Subtracting each size in turn, rather than summing them, cannot overflow, so huge length
    // fields are refused instead of wrapping to a small total.
    std::uint64_t left = fields.Left();
    for (const std::uint64_t size : sizes) {
        if (size > left) {
            Damaged(std::string(kind) + " 描述符的长度字段超出描述符");
        }
        left -= size;
    }
}

// Each of key and value is followed by a NUL, which is why RequireRoom counts two extra bytes. A
// 24-byte body with key size 3 and value size 3 leaves 8 bytes after the sizes, exactly 3 + 1 + 3
// + 1. The NUL after the key is skipped; the one after the value is left unread.
AvbDescriptor ParseProperty(FieldReader& fields) {
    const std::uint64_t keySize = fields.U64();
    const std::uint64_t valueSize = fields.U64();
    RequireRoom(fields, {keySize, 1, valueSize, 1}, "property");
    AvbPropertyDescriptor property;
    property.key = fields.Text(keySize);
    fields.Skip(1);
    property.value = fields.Bytes(valueSize);
    return property;
}

// What hashtree and hash descriptors end with: the sizes of the partition
// name, salt and digest, flags and reserved bytes, then those three.
struct DigestTail {
    std::string partitionName;
    AvbBytes salt;
    AvbBytes digest;
    std::uint32_t flags = 0;
};

// Reads the three sizes and flags, skips 60 bytes, then checks that name, salt and digest together
// fit in what remains before copying them in that order; `kind` only labels the error.
DigestTail ParseDigestTail(FieldReader& fields, const char* kind) {
    const std::uint32_t nameSize = fields.U32();
    const std::uint32_t saltSize = fields.U32();
    const std::uint32_t digestSize = fields.U32();
    DigestTail tail;
    tail.flags = fields.U32();
    fields.Skip(60);
    RequireRoom(fields, {nameSize, saltSize, digestSize}, kind);
    tail.partitionName = fields.Text(nameSize);
    tail.salt = fields.Bytes(saltSize);
    tail.digest = fields.Bytes(digestSize);
    return tail;
}

// Fields are read in stored order, and the tail's digest is kept as rootDigest.
AvbDescriptor ParseHashtree(FieldReader& fields) {
    AvbHashtreeDescriptor tree;
    tree.dmVerityVersion = fields.U32();
    tree.imageSize = fields.U64();
    tree.treeOffset = fields.U64();
    tree.treeSize = fields.U64();
    tree.dataBlockSize = fields.U32();
    tree.hashBlockSize = fields.U32();
    tree.fecNumRoots = fields.U32();
    tree.fecOffset = fields.U64();
    tree.fecSize = fields.U64();
    tree.hashAlgorithm = fields.PaddedText(kHashAlgorithmField);
    DigestTail tail = ParseDigestTail(fields, "hashtree");
    tree.partitionName = std::move(tail.partitionName);
    tree.salt = std::move(tail.salt);
    tree.rootDigest = std::move(tail.digest);
    tree.flags = tail.flags;
    return tree;
}

AvbDescriptor ParseHash(FieldReader& fields) {
    AvbHashDescriptor hash;
    hash.imageSize = fields.U64();
    hash.hashAlgorithm = fields.PaddedText(kHashAlgorithmField);
    DigestTail tail = ParseDigestTail(fields, "hash");
    hash.partitionName = std::move(tail.partitionName);
    hash.salt = std::move(tail.salt);
    hash.digest = std::move(tail.digest);
    hash.flags = tail.flags;
    return hash;
}

AvbDescriptor ParseKernelCmdline(FieldReader& fields) {
    AvbKernelCmdlineDescriptor line;
    line.flags = fields.U32();
    const std::uint32_t size = fields.U32();
    RequireRoom(fields, {size}, "kernel_cmdline");
    line.commandLine = fields.Text(size);
    return line;
}

// Laid out like the digest tail, with the public key in place of salt and digest and a rollback
// index location before the sizes.
AvbDescriptor ParseChain(FieldReader& fields) {
    AvbChainDescriptor chain;
    chain.rollbackIndexLocation = fields.U32();
    const std::uint32_t nameSize = fields.U32();
    const std::uint32_t keySize = fields.U32();
    chain.flags = fields.U32();
    fields.Skip(60);
    RequireRoom(fields, {nameSize, keySize}, "chain_partition");
    chain.partitionName = fields.Text(nameSize);
    chain.publicKey = fields.Bytes(keySize);
    return chain;
}

// `fixed` is compared with the body length before `parse` runs, so each parser can read its fixed
// fields without a length check of its own; FieldReader still guards every read.
struct DescriptorKind {
    std::uint64_t tag;
    std::uint64_t fixed;
    AvbDescriptor (*parse)(FieldReader&);
};

// Looked up by linear search on tags 0 to 4; any other tag becomes an AvbUnknownDescriptor.
constexpr std::array<DescriptorKind, 5> kKinds{{
    {0, kPropertyFixed, ParseProperty},
    {1, kHashtreeFixed, ParseHashtree},
    {2, kHashFixed, ParseHash},
    {3, kKernelCmdlineFixed, ParseKernelCmdline},
    {4, kChainFixed, ParseChain},
}};

// A known tag whose body is shorter than its fixed part is an error. An unknown tag of any length
// is kept whole, so its bytes survive parsing.
AvbDescriptor ParseDescriptor(std::uint64_t tag, std::span<const std::uint8_t> body) {
    for (const DescriptorKind& kind : kKinds) {
        if (kind.tag == tag) {
            if (body.size() < kind.fixed) {
                Damaged("描述符（类型 " + std::to_string(tag) + "）比它的固定部分还短");
            }
            FieldReader fields(body);
            return kind.parse(fields);
        }
    }
    return AvbUnknownDescriptor{tag, AvbBytes(body.begin(), body.end())};
}

// Each record is a 16-byte header (big-endian tag, then the count of bytes that follow) and a
// body; the loop consumes records until the span is empty. For 40 bytes holding tag 3 with length
// 24, the body is bytes 16 to 39 and nothing is left.
std::vector<AvbDescriptor> ParseDescriptors(std::span<const std::uint8_t> bytes) {
    std::vector<AvbDescriptor> descriptors;
    while (!bytes.empty()) {
        if (bytes.size() < 16) {
            Damaged("描述符区末尾有不足一个描述符头的字节");
        }
        const std::uint64_t tag = Be64(bytes.data());
        const std::uint64_t following = Be64(bytes.data() + 8);
        // Compared against size - 16, which cannot wrap since size is at least 16 here, so a huge
        // length is refused rather than overflowing.
        if (following > bytes.size() - 16) {
            Damaged("描述符的长度 " + std::to_string(following) + " 超出描述符区");
        }
        // A body of 20 bytes is refused even when 20 bytes remain; 24 passes.
        if (following % 8 != 0) {
            Damaged("描述符的长度 " + std::to_string(following) + " 不是 8 的倍数");
        }
        const auto body = bytes.subspan(16, static_cast<std::size_t>(following));
        descriptors.push_back(ParseDescriptor(tag, body));
        bytes = bytes.subspan(16 + static_cast<std::size_t>(following));
    }
    return descriptors;
}

// Looks only at the first kAvbHeaderSize bytes, which the caller has checked exist, and skips the
// magic the caller has also checked. The fields end at byte 176 (4 + 8 + 16 + 4 + 80 + 8 + 8 +
// 48), and the rest of the 256 bytes is not read.
AvbHeader ParseHeader(std::span<const std::uint8_t> bytes) {
    FieldReader fields(bytes.first(kAvbHeaderSize));
    fields.Skip(4);
    AvbHeader header;
    header.requiredMajor = fields.U32();
    header.requiredMinor = fields.U32();
    header.authenticationSize = fields.U64();
    header.auxiliarySize = fields.U64();
    header.algorithm = static_cast<AvbAlgorithm>(fields.U32());
    header.hashOffset = fields.U64();
    header.hashSize = fields.U64();
    header.signatureOffset = fields.U64();
    header.signatureSize = fields.U64();
    header.publicKeyOffset = fields.U64();
    header.publicKeySize = fields.U64();
    header.publicKeyMetadataOffset = fields.U64();
    header.publicKeyMetadataSize = fields.U64();
    header.descriptorsOffset = fields.U64();
    header.descriptorsSize = fields.U64();
    header.rollbackIndex = fields.U64();
    header.flags = fields.U32();
    header.rollbackIndexLocation = fields.U32();
    header.releaseString = fields.PaddedText(kAvbReleaseStringSize);
    return header;
}

// Checks run in this order: major version 1, a known algorithm, block sizes that are multiples of
// 64, each block and the total within kAvbMaxVbmetaSize, and last each region inside its own
// block.
void CheckHeader(const AvbHeader& header) {
    if (header.requiredMajor != 1) {
        Damaged("需要 libavb " + std::to_string(header.requiredMajor) + "." +
                std::to_string(header.requiredMinor) + "，本工具只认 1.x");
    }
    // Called only for its throw on an unknown algorithm; the result is discarded.
    AvbAlgorithmOf(header.algorithm);
    if (header.authenticationSize % kBlockAlignment != 0 ||
        header.auxiliarySize % kBlockAlignment != 0) {
        Damaged("认证块或辅助块的大小不是 64 的倍数");
    }
    // Each block is tested on its own as well as through AvbVbmetaSize, whose saturated UINT64_MAX
    // on overflow would also fail this test.
    if (header.authenticationSize > kAvbMaxVbmetaSize || header.auxiliarySize > kAvbMaxVbmetaSize ||
        AvbVbmetaSize(header) > kAvbMaxVbmetaSize) {
        Damaged("vbmeta 超过 " + std::to_string(kAvbMaxVbmetaSize) + " 字节");
    }
    // Hash and signature are measured from the start of the authentication block; key, key
    // metadata and descriptors from the start of the auxiliary block. A 256-byte signature at
    // offset 32 therefore needs an authentication block of at least 288 bytes.
    const struct {
        std::uint64_t offset, size, block;
        const char* what;
    } parts[] = {
        {header.hashOffset, header.hashSize, header.authenticationSize, "哈希"},
        {header.signatureOffset, header.signatureSize, header.authenticationSize, "签名"},
        {header.publicKeyOffset, header.publicKeySize, header.auxiliarySize, "公钥"},
        {header.publicKeyMetadataOffset, header.publicKeyMetadataSize, header.auxiliarySize,
         "公钥元数据"},
        {header.descriptorsOffset, header.descriptorsSize, header.auxiliarySize, "描述符"},
    };
    for (const auto& part : parts) {
        if (!Within(part.offset, part.size, part.block)) {
            Damaged(std::string(part.what) + "（偏移 " + std::to_string(part.offset) + "，" +
                    std::to_string(part.size) + " 字节）超出所在的块");
        }
    }
}

// Relies on CheckHeader having proved that offset and size lie inside `block`. Both are at most
// kAvbMaxVbmetaSize there, so the casts to size_t lose nothing.
AvbBytes Slice(std::span<const std::uint8_t> block, std::uint64_t offset, std::uint64_t size) {
    const auto piece =
        block.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
    return {piece.begin(), piece.end()};
}

} // namespace

// Rows are indexed by the enum's value, so they must stay in enum order; hashSize is the digest
// length in bytes. Value 5, for example, gives SHA512_RSA4096 with 64 and 4096.
AvbAlgorithmInfo AvbAlgorithmOf(AvbAlgorithm algorithm) {
    static constexpr AvbAlgorithmInfo kAlgorithms[] = {
        {"NONE", 0, 0},
        {"SHA256_RSA2048", 32, 2048},
        {"SHA256_RSA4096", 32, 4096},
        {"SHA256_RSA8192", 32, 8192},
        {"SHA512_RSA2048", 64, 2048},
        {"SHA512_RSA4096", 64, 4096},
        {"SHA512_RSA8192", 64, 8192},
    };
    const auto number = static_cast<std::uint32_t>(algorithm);
    // A header can hold any 32-bit value; 7 and above have no row and throw.
    if (number >= std::size(kAlgorithms)) {
        Damaged("未知的签名算法 " + std::to_string(number));
    }
    return kAlgorithms[number];
}

bool IsAvbFooter(std::span<const std::uint8_t> bytes) {
    return StartsWith(bytes, kFooterMagic);
}

// Only the first 36 of the 64 bytes are read: the magic, two 32-bit version numbers and three
// 64-bit fields. The magic is checked before reading, the major version after.
AvbFooter ParseAvbFooter(std::span<const std::uint8_t, kAvbFooterSize> bytes,
                         std::uint64_t partitionSize) {
    if (!IsAvbFooter(bytes)) {
        Damaged("没有 AVB 尾部");
    }
    FieldReader fields(bytes);
    fields.Skip(4);
    AvbFooter footer;
    footer.versionMajor = fields.U32();
    footer.versionMinor = fields.U32();
    footer.originalImageSize = fields.U64();
    footer.vbmetaOffset = fields.U64();
    footer.vbmetaSize = fields.U64();
    if (footer.versionMajor != 1) {
        Damaged("AVB 尾部版本 " + std::to_string(footer.versionMajor) + "." +
                std::to_string(footer.versionMinor) + " 不受支持");
    }
    // The vbmeta blob must end before the footer, and the original image must fit there too. A
    // partition shorter than a footer gives room 0, so any nonzero size fails. With partitionSize
    // 4096, room is 4032, so 64 bytes of vbmeta at offset 4000 are refused.
    const std::uint64_t room = partitionSize < kAvbFooterSize ? 0 : partitionSize - kAvbFooterSize;
    if (footer.vbmetaSize > kAvbMaxVbmetaSize) {
        Damaged("尾部给出的 vbmeta 大小 " + std::to_string(footer.vbmetaSize) + " 超过 " +
                std::to_string(kAvbMaxVbmetaSize) + " 字节");
    }
    if (!Within(footer.vbmetaOffset, footer.vbmetaSize, room) || footer.originalImageSize > room) {
        Damaged("尾部指向镜像之外（vbmeta 偏移 " + std::to_string(footer.vbmetaOffset) + "，" +
                std::to_string(footer.vbmetaSize) + " 字节；原始大小 " +
                std::to_string(footer.originalImageSize) + "；分区 " +
                std::to_string(partitionSize) + " 字节）");
    }
    return footer;
}

bool IsAvbVbmeta(std::span<const std::uint8_t> bytes) {
    return StartsWith(bytes, kVbmetaMagic);
}

// If the two blocks wrap when added, or adding the 256-byte header would wrap, the result is
// UINT64_MAX, so every comparison against a real size fails.
std::uint64_t AvbVbmetaSize(const AvbHeader& header) {
    // Each block is at most kAvbMaxVbmetaSize once checked; before that the
    // sum may not wrap either.
    const std::uint64_t blocks = header.authenticationSize + header.auxiliarySize;
    if (blocks < header.authenticationSize || blocks > UINT64_MAX - kAvbHeaderSize) {
        return UINT64_MAX;
    }
    return kAvbHeaderSize + blocks;
}

// The header must be parsed and checked before any subspan or Slice below, since those trust its
// offsets. Bytes after the blob's own size are ignored.
AvbVbmeta ParseAvbVbmeta(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kAvbHeaderSize || !IsAvbVbmeta(bytes)) {
        Damaged("没有 vbmeta（缺少 AVB0 头）");
    }
    AvbVbmeta vbmeta;
    vbmeta.header = ParseHeader(bytes);
    const AvbHeader& header = vbmeta.header;
    CheckHeader(header);
    // With CheckHeader passed, this makes both blocks lie inside `bytes`, so the subspans and
    // slices that follow stay in range.
    if (AvbVbmetaSize(header) > bytes.size()) {
        Damaged("vbmeta 的块超出它所在的数据（需要 " + std::to_string(AvbVbmetaSize(header)) +
                " 字节，只有 " + std::to_string(bytes.size()) + " 字节）");
    }
    const auto authentication =
        bytes.subspan(kAvbHeaderSize, static_cast<std::size_t>(header.authenticationSize));
    const auto auxiliary = bytes.subspan(kAvbHeaderSize + authentication.size(),
                                         static_cast<std::size_t>(header.auxiliarySize));
    vbmeta.hash = Slice(authentication, header.hashOffset, header.hashSize);
    vbmeta.signature = Slice(authentication, header.signatureOffset, header.signatureSize);
    vbmeta.publicKey = Slice(auxiliary, header.publicKeyOffset, header.publicKeySize);
    vbmeta.publicKeyMetadata =
        Slice(auxiliary, header.publicKeyMetadataOffset, header.publicKeyMetadataSize);
    vbmeta.descriptors =
        ParseDescriptors(auxiliary.subspan(static_cast<std::size_t>(header.descriptorsOffset),
                                           static_cast<std::size_t>(header.descriptorsSize)));
    return vbmeta;
}

// The key holds bits and n0inv (4 bytes each), then the modulus and rr at bits / 8 bytes each, so
// a 2048-bit key must be exactly 8 + 2 * 256 = 520 bytes. Any other length, or a bit count other
// than the three allowed, throws.
AvbPublicKey ParseAvbPublicKey(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8) {
        Damaged("公钥不足 8 字节");
    }
    AvbPublicKey key;
    key.bits = Be32(bytes.data());
    key.n0inv = Be32(bytes.data() + 4);
    if (key.bits != 2048 && key.bits != 4096 && key.bits != 8192) {
        Damaged("公钥位数 " + std::to_string(key.bits) + " 不受支持（只认 2048、4096、8192）");
    }
    const std::size_t half = key.bits / 8;
    if (bytes.size() != 8 + 2 * half) {
        Damaged("公钥长 " + std::to_string(bytes.size()) + " 字节，" + std::to_string(key.bits) +
                " 位的公钥应为 " + std::to_string(8 + 2 * half) + " 字节");
    }
    key.modulus.assign(bytes.begin() + 8, bytes.begin() + 8 + static_cast<std::ptrdiff_t>(half));
    key.rr.assign(bytes.begin() + 8 + static_cast<std::ptrdiff_t>(half), bytes.end());
    return key;
}

// Names are listed in the order of AvbDescriptor's alternatives, so index() picks the matching
// one. A new alternative needs a name at the same position.
const char* AvbDescriptorKind(const AvbDescriptor& descriptor) {
    static constexpr const char* kNames[] = {"property",       "hashtree",        "hash",
                                             "kernel_cmdline", "chain_partition", "unknown"};
    return kNames[descriptor.index()];
}

} // namespace tandrel::kit
