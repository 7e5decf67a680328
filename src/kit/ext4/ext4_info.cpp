/*
 * Gathers the parameters of an opened ext4 image into Ext4Parameters and turns them into key/value
 * text lines. ReadExt4Parameters takes the storage form and sizes from the image's block device
 * and the rest from libext2fs's copy of the superblock. Ext4ParameterLines then renders each
 * field: feature names joined by spaces, the volume name and last-mounted path escaped, and the
 * three superblock times as UTC text.
 */
#include "ext4/ext4_info.h"

#include "core/utc_time.h"
#include "core/utf8.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tandrel::kit {
namespace {

// A fixed-size text field of the superblock, up to its first NUL.
std::string FieldText(const void* field, std::size_t size) {
    // Superblock text fields need not end in NUL; a field filled to its full size is taken whole.
    const auto* bytes = static_cast<const char*>(field);
    const void* nul = std::memchr(bytes, 0, size);
    return std::string(bytes, nul == nullptr ? size : static_cast<const char*>(nul) - bytes);
}

std::uint64_t Stamp(std::uint32_t low, std::uint8_t high) {
    // The superblock keeps each time as a low 32-bit word plus an 8-bit high part; low 16 with
    // high 1 gives 4294967312.
    return std::uint64_t{low} | (std::uint64_t{high} << 32);
}

std::string OsName(std::uint32_t os) {
    // e2p hands back a string allocated with malloc, copied and freed here; null gives
    // "(unknown)".
    char* name = e2p_os2string(static_cast<int>(os));
    if (name == nullptr) {
        return "(unknown)";
    }
    std::string text(name);
    std::free(name);
    return text;
}

} // namespace

Ext4Parameters ReadExt4Parameters(const Ext4Image& image) {
    const ext2_filsys fs = image.Fs();
    const ext2_super_block& super = *fs->super;
    Ext4Parameters params;
    params.sparse = image.Device().IsSparse();
    params.storedSize = image.Device().StoredSize();
    params.imageSize = image.Device().Size();
    params.blockCount = ext2fs_blocks_count(fs->super);
    params.blockSize = fs->blocksize;
    // The file system's own size, which can be less than imageSize when the image carries a tail.
    params.fsSize = params.blockCount * params.blockSize;
    params.blocksPerGroup = super.s_blocks_per_group;
    params.inodeSize = EXT2_INODE_SIZE(fs->super);
    params.inodeCount = super.s_inodes_count;
    params.inodesPerGroup = super.s_inodes_per_group;
    params.freeBlocks = ext2fs_free_blocks_count(fs->super);
    params.freeInodes = super.s_free_inodes_count;
    params.reservedBlocks = ext2fs_r_blocks_count(fs->super);
    // The array index doubles as e2p's feature kind: 0 compat, 1 incompat, 2 ro_compat.
    const std::uint32_t masks[3] = {super.s_feature_compat, super.s_feature_incompat,
                                    super.s_feature_ro_compat};
    for (int kind = 0; kind < 3; ++kind) {
        for (int bit = 0; bit < 32; ++bit) {
            const std::uint32_t mask = std::uint32_t{1} << bit;
            if ((masks[kind] & mask) != 0) {
                // Each set bit is named, one the library does not know included, in kind order and
                // then bit order.
                params.features.emplace_back(e2p_feature2string(kind, mask));
            }
        }
    }
    params.journal = ext2fs_has_feature_journal(fs->super);
    if (ext2fs_has_feature_flex_bg(fs->super)) {
        // Stored as a power of two: a log of 4 gives 16 groups per flex group; without flex_bg the
        // field keeps its default.
        params.flexBgSize = std::uint32_t{1} << super.s_log_groups_per_flex;
    }
    params.uuid = e2p_uuid2str(fs->super->s_uuid);
    params.volumeName = FieldText(super.s_volume_name, sizeof super.s_volume_name);
    params.lastMounted = FieldText(super.s_last_mounted, sizeof super.s_last_mounted);
    params.hashSeed = e2p_uuid2str(fs->super->s_hash_seed);
    params.defaultHash = e2p_hash2string(super.s_def_hash_version);
    params.creatorOs = OsName(super.s_creator_os);
    params.created = Stamp(super.s_mkfs_time, super.s_mkfs_time_hi);
    params.lastWrite = Stamp(super.s_wtime, super.s_wtime_hi);
    params.lastMount = Stamp(super.s_mtime, super.s_mtime_hi);
    return params;
}

std::vector<std::pair<std::string, std::string>> Ext4ParameterLines(const Ext4Parameters& params) {
    std::string features;
    for (const std::string& feature : params.features) {
        // One space between names and none at either end; no features give an empty value.
        features += (features.empty() ? "" : " ") + feature;
    }
    // UUID, hash seed and hash name come from e2p and are plain ASCII, so only the two free-text
    // fields are escaped.
    return {
        {"stored_format", params.sparse ? "sparse" : "raw"},
        {"stored_size", std::to_string(params.storedSize)},
        {"image_size", std::to_string(params.imageSize)},
        {"fs_size", std::to_string(params.fsSize)},
        {"block_count", std::to_string(params.blockCount)},
        {"block_size", std::to_string(params.blockSize)},
        {"blocks_per_group", std::to_string(params.blocksPerGroup)},
        {"inode_size", std::to_string(params.inodeSize)},
        {"inode_count", std::to_string(params.inodeCount)},
        {"inodes_per_group", std::to_string(params.inodesPerGroup)},
        {"free_blocks", std::to_string(params.freeBlocks)},
        {"free_inodes", std::to_string(params.freeInodes)},
        {"reserved_blocks", std::to_string(params.reservedBlocks)},
        {"features", features},
        {"journal", params.journal ? "yes" : "no"},
        {"flex_bg_size", std::to_string(params.flexBgSize)},
        {"uuid", params.uuid},
        {"volume_name", EscapeText(params.volumeName)},
        {"last_mounted", EscapeText(params.lastMounted)},
        {"hash_seed", params.hashSeed},
        {"default_hash", params.defaultHash},
        {"creator_os", params.creatorOs},
        {"created", UtcTimeText(params.created)},
        {"last_write", UtcTimeText(params.lastWrite)},
        {"last_mount", UtcTimeText(params.lastMount)},
    };
}

} // namespace tandrel::kit
