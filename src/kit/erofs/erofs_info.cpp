/*
 * Turns an opened EROFS image into the ordered key/value pairs of its parameters, drawn from the
 * superblock, the compression record and the block device. Small helpers format the values: hex
 * for feature words, dashed lowercase hex for the UUID, and space-joined names for feature and
 * algorithm sets.
 */
#include "erofs/erofs_info.h"

#include "core/utc_time.h"
#include "core/utf8.h"

#include <cstdio>

namespace tandrel::kit {
namespace {

// Eight uppercase hex digits after 0x, e.g. 3 gives 0x00000003; the 16-byte buffer holds those 10
// characters and the NUL.
std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Groups the 16 bytes 4-2-2-2-6, a dash after bytes 3, 5, 7 and 9, giving the usual 36-character
// form.
std::string UuidText(const std::array<std::uint8_t, 16>& uuid) {
    std::string text;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", uuid[i]);
        text += digits;
        if (i == 3 || i == 5 || i == 7 || i == 9) {
            text += '-';
        }
    }
    return text;
}

// Separates with single spaces and adds none at either end; an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

// Names each set bit below kErofsAlgorithmCount, lowest first; higher bits are ignored. E.g.
// bitmap 0b101 names algorithms 0 and 2.
std::string AlgorithmNames(std::uint16_t bitmap) {
    std::vector<std::string> names;
    for (unsigned algorithm = 0; algorithm < kErofsAlgorithmCount; ++algorithm) {
        if ((bitmap & (1u << algorithm)) != 0) {
            names.push_back(ErofsAlgorithmName(static_cast<ErofsAlgorithm>(algorithm)));
        }
    }
    return Joined(names);
}

// The largest physical cluster the image declares: the LZ4 configuration's,
// else one block.
std::uint64_t MaxClusterSize(const ErofsImage& image) {
    // E.g. 4096-byte blocks and a recorded 16 blocks give 65536; an unrecorded 0 gives one block,
    // 4096.
    const std::uint64_t blocks = image.Compression().lz4MaxClusterBlocks;
    return (blocks != 0 ? blocks : 1) * image.BlockSize();
}

} // namespace

std::vector<std::pair<std::string, std::string>> ErofsParameterLines(const ErofsImage& image) {
    const ErofsSuperblock& super = image.Super();
    const ErofsCompression& compression = image.Compression();
    const BlockDevice& device = image.Device();
    // Lines come out in this order. build_time adds the superblock epoch to buildTime, and
    // checksum only reflects whether the checksum feature bit is set.
    return {
        {"fs_type", "erofs"},
        {"stored_format", device.IsSparse() ? "sparse" : "raw"},
        {"stored_size", std::to_string(device.StoredSize())},
        {"image_size", std::to_string(device.Size())},
        {"fs_size", std::to_string(image.FsSize())},
        {"block_size", std::to_string(image.BlockSize())},
        {"block_count", std::to_string(super.blocks)},
        {"features", Joined(ErofsFeatureNames(super.compat, super.incompat))},
        {"feature_compat", Hex(super.compat)},
        {"feature_incompat", Hex(super.incompat)},
        {"algorithms", AlgorithmNames(compression.algorithms)},
        {"compression_configs", compression.configured ? "yes" : "no"},
        {"max_pcluster_size", std::to_string(MaxClusterSize(image))},
        {"lz4_max_distance", std::to_string(compression.lz4MaxDistance)},
        {"lzma_dict_size", std::to_string(compression.lzmaDictionarySize)},
        {"deflate_window_bits", std::to_string(compression.deflateWindowBits)},
        {"zstd_window_log", std::to_string(compression.zstdWindowLog)},
        {"uuid", UuidText(super.uuid)},
        {"volume_name", EscapeText(super.volumeName)},
        {"build_time", UtcTimeText(super.epoch + super.buildTime)},
        {"build_time_nsec", std::to_string(super.fixedNanoseconds)},
        {"inode_count", std::to_string(super.inodeCount)},
        {"root_nid", std::to_string(super.rootNid)},
        {"meta_block", std::to_string(super.metaBlock)},
        {"xattr_block", std::to_string(super.xattrBlock)},
        {"packed_nid", std::to_string(super.packedNid)},
        {"xattr_prefix_count", std::to_string(super.xattrPrefixCount)},
        {"checksum", image.HasChecksum() ? "ok" : "none"},
    };
}

} // namespace tandrel::kit
