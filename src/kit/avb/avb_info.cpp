/*
 * Builds the ordered key-value pairs that `avb info` prints. The footer fields come first, then
 * the header fields, the vbmeta hash and the public key's SHA-1. After them comes a `descriptor`
 * line for each descriptor, followed by that descriptor's fields. DescriptorLines has one overload
 * per variant alternative, so std::visit reaches the matching one, and every line it adds gets a
 * two-space indent. Text that may hold any bytes goes through EscapeText, while salts, digests and
 * unknown bodies print as hex.
 */
#include "avb/avb_info.h"

#include "core/digest.h"
#include "core/utf8.h"

namespace tandrel::kit {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

std::string Text(const std::string& bytes) {
    return EscapeText(bytes);
}

// Views the vector's bytes as characters so byte values print the same way as string fields do.
std::string Text(const AvbBytes& bytes) {
    return EscapeText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string Version(std::uint32_t major, std::uint32_t minor) {
    return std::to_string(major) + "." + std::to_string(minor);
}

// Adds the fields of one descriptor, indented under its kind.
class DescriptorLines {
  public:
    explicit DescriptorLines(Lines& lines) : lines_(lines) {}

    void operator()(const AvbPropertyDescriptor& property) {
        Field("key", Text(property.key));
        Field("value", Text(property.value));
    }
    void operator()(const AvbHashtreeDescriptor& tree) {
        Field("dm_verity_version", tree.dmVerityVersion);
        Field("image_size", tree.imageSize);
        Field("tree_offset", tree.treeOffset);
        Field("tree_size", tree.treeSize);
        Field("data_block_size", tree.dataBlockSize);
        Field("hash_block_size", tree.hashBlockSize);
        Field("fec_num_roots", tree.fecNumRoots);
        Field("fec_offset", tree.fecOffset);
        Field("fec_size", tree.fecSize);
        Field("hash_algorithm", Text(tree.hashAlgorithm));
        Field("partition_name", Text(tree.partitionName));
        Field("salt", HexOf(tree.salt));
        Field("root_digest", HexOf(tree.rootDigest));
        Field("flags", tree.flags);
    }
    void operator()(const AvbHashDescriptor& hash) {
        Field("image_size", hash.imageSize);
        Field("hash_algorithm", Text(hash.hashAlgorithm));
        Field("partition_name", Text(hash.partitionName));
        Field("salt", HexOf(hash.salt));
        Field("digest", HexOf(hash.digest));
        Field("flags", hash.flags);
    }
    void operator()(const AvbKernelCmdlineDescriptor& line) {
        Field("flags", line.flags);
        Field("command_line", Text(line.commandLine));
    }
    void operator()(const AvbChainDescriptor& chain) {
        Field("rollback_index_location", chain.rollbackIndexLocation);
        Field("partition_name", Text(chain.partitionName));
        Field("public_key_sha1", AvbKeySha1(chain.publicKey));
        Field("flags", chain.flags);
    }
    // An unknown descriptor's layout is not known, so its tag and whole body are printed, the body
    // in hex.
    void operator()(const AvbUnknownDescriptor& unknown) {
        Field("tag", unknown.tag);
        Field("data", HexOf(unknown.body));
    }

  private:
    void Field(const char* key, const std::string& value) {
        lines_.emplace_back(std::string("  ") + key, value);
    }
    // The 32-bit fields reach this overload by widening to uint64_t.
    void Field(const char* key, std::uint64_t value) { Field(key, std::to_string(value)); }

    Lines& lines_;
};

// partition_size and footer always appear. The four footer fields appear only when there is a
// footer, so a bare vbmeta image gives just these two lines.
void AddFooter(const AvbImage& image, Lines& lines) {
    lines.emplace_back("partition_size", std::to_string(image.partitionSize));
    lines.emplace_back("footer", image.footer ? "yes" : "no");
    if (!image.footer) {
        return;
    }
    const AvbFooter& footer = *image.footer;
    lines.emplace_back("footer_version", Version(footer.versionMajor, footer.versionMinor));
    lines.emplace_back("original_image_size", std::to_string(footer.originalImageSize));
    lines.emplace_back("vbmeta_offset", std::to_string(footer.vbmetaOffset));
    lines.emplace_back("vbmeta_size", std::to_string(footer.vbmetaSize));
}

void AddHeader(const AvbVbmeta& vbmeta, Lines& lines) {
    const AvbHeader& header = vbmeta.header;
    const auto number = [&lines](const char* key, std::uint64_t value) {
        lines.emplace_back(key, std::to_string(value));
    };
    lines.emplace_back("required_libavb_version",
                       Version(header.requiredMajor, header.requiredMinor));
    // AvbAlgorithmOf throws on an unknown value; a header from ParseAvbVbmeta has already passed
    // that check.
    lines.emplace_back("algorithm", AvbAlgorithmOf(header.algorithm).name);
    number("authentication_block_size", header.authenticationSize);
    number("auxiliary_block_size", header.auxiliarySize);
    number("hash_offset", header.hashOffset);
    number("hash_size", header.hashSize);
    number("signature_offset", header.signatureOffset);
    number("signature_size", header.signatureSize);
    number("public_key_offset", header.publicKeyOffset);
    number("public_key_size", header.publicKeySize);
    number("public_key_metadata_offset", header.publicKeyMetadataOffset);
    number("public_key_metadata_size", header.publicKeyMetadataSize);
    number("descriptors_offset", header.descriptorsOffset);
    number("descriptors_size", header.descriptorsSize);
    number("rollback_index", header.rollbackIndex);
    number("rollback_index_location", header.rollbackIndexLocation);
    number("flags", header.flags);
    lines.emplace_back("release_string", Text(header.releaseString));
    lines.emplace_back("hash", HexOf(vbmeta.hash));
    lines.emplace_back("public_key_sha1", AvbKeySha1(vbmeta.publicKey));
}

} // namespace

// Hashes the key bytes exactly as stored in AVB form. An empty key returns "none" rather than the
// SHA-1 of no bytes.
std::string AvbKeySha1(const AvbBytes& publicKey) {
    if (publicKey.empty()) {
        return "none";
    }
    Digest sha1(DigestKind::Sha1);
    sha1.Write(publicKey);
    return HexOf(sha1.Finish());
}

// Descriptors keep their stored order, so the output follows the vbmeta's own order.
Lines AvbInfoLines(const AvbImage& image) {
    Lines lines;
    AddFooter(image, lines);
    AddHeader(image.vbmeta, lines);
    for (const AvbDescriptor& descriptor : image.vbmeta.descriptors) {
        lines.emplace_back("descriptor", AvbDescriptorKind(descriptor));
        std::visit(DescriptorLines(lines), descriptor);
    }
    return lines;
}

} // namespace tandrel::kit
