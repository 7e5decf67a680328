#include "ext4/ext4_info.h"

#include "core/utf8.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tandrel::kit {
namespace {

// A fixed-size text field of the superblock, up to its first NUL.
std::string FieldText(const void* field, std::size_t size) {
    const auto* bytes = static_cast<const char*>(field);
    const void* nul = std::memchr(bytes, 0, size);
    return std::string(bytes, nul == nullptr ? size : static_cast<const char*>(nul) - bytes);
}

std::uint64_t Stamp(std::uint32_t low, std::uint8_t high) {
    return std::uint64_t{low} | (std::uint64_t{high} << 32);
}

std::string OsName(std::uint32_t os) {
    char* name = e2p_os2string(static_cast<int>(os));
    if (name == nullptr) {
        return "(unknown)";
    }
    std::string text(name);
    std::free(name);
    return text;
}

// The length of the UTF-8 sequence at `text[0]` that stands for a printable
// character, or 0.
std::size_t PrintableSequence(std::string_view text) {
    const Utf8Char decoded = DecodeUtf8At(text, 0);
    if (!decoded.codePoint) {
        return 0;
    }
    const char32_t code = *decoded.codePoint;
    const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
    return control || code == '\\' ? 0 : decoded.length;
}

} // namespace

std::string EscapeText(std::string_view bytes) {
    std::string text;
    while (!bytes.empty()) {
        const std::size_t length = PrintableSequence(bytes);
        if (length > 0) {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
            continue;
        }
        char escape[5];
        std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(bytes[0]));
        text += escape;
        bytes.remove_prefix(1);
    }
    return text;
}

std::string UtcTimeText(std::uint64_t seconds) {
    // Days to a civil date in the proleptic Gregorian calendar.
    const std::uint64_t days = seconds / 86400;
    const std::uint64_t rest = seconds % 86400;
    const std::uint64_t z = days + 719468;
    const std::uint64_t era = z / 146097;
    const std::uint64_t dayOfEra = z - era * 146097;
    const std::uint64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::uint64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const std::uint64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const std::uint64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const std::uint64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[128];
    std::snprintf(text, sizeof text, "%04llu-%02llu-%02lluT%02llu:%02llu:%02lluZ",
                  static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                  static_cast<unsigned long long>(day),
                  static_cast<unsigned long long>(rest / 3600),
                  static_cast<unsigned long long>(rest / 60 % 60),
                  static_cast<unsigned long long>(rest % 60));
    return text;
}

std::optional<std::uint64_t> ParseUtcTime(std::string_view text) {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char zone = 0;
    int consumed = 0;
    const std::string copy(text);
    if (std::sscanf(copy.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%c%n", &year, &month, &day, &hour,
                    &minute, &second, &zone, &consumed) != 7 ||
        static_cast<std::size_t>(consumed) != copy.size() || zone != 'Z' || year < 1970 ||
        month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    // Days from a civil date, the inverse of UtcTimeText's.
    const std::uint64_t y = year - (month <= 2 ? 1 : 0);
    const std::uint64_t era = y / 400;
    const std::uint64_t yearOfEra = y - era * 400;
    const std::uint64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::uint64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const std::uint64_t days = era * 146097 + dayOfEra - 719468;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

Ext4Parameters ReadExt4Parameters(const Ext4Image& image) {
    const ext2_filsys fs = image.Fs();
    const ext2_super_block& super = *fs->super;
    Ext4Parameters params;
    params.sparse = image.Device().IsSparse();
    params.storedSize = image.Device().StoredSize();
    params.imageSize = image.Device().Size();
    params.blockCount = ext2fs_blocks_count(fs->super);
    params.blockSize = fs->blocksize;
    params.fsSize = params.blockCount * params.blockSize;
    params.blocksPerGroup = super.s_blocks_per_group;
    params.inodeSize = EXT2_INODE_SIZE(fs->super);
    params.inodeCount = super.s_inodes_count;
    params.inodesPerGroup = super.s_inodes_per_group;
    params.freeBlocks = ext2fs_free_blocks_count(fs->super);
    params.freeInodes = super.s_free_inodes_count;
    params.reservedBlocks = ext2fs_r_blocks_count(fs->super);
    const std::uint32_t masks[3] = {super.s_feature_compat, super.s_feature_incompat,
                                    super.s_feature_ro_compat};
    for (int kind = 0; kind < 3; ++kind) {
        for (int bit = 0; bit < 32; ++bit) {
            const std::uint32_t mask = std::uint32_t{1} << bit;
            if ((masks[kind] & mask) != 0) {
                params.features.emplace_back(e2p_feature2string(kind, mask));
            }
        }
    }
    params.journal = ext2fs_has_feature_journal(fs->super);
    if (ext2fs_has_feature_flex_bg(fs->super)) {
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
        features += (features.empty() ? "" : " ") + feature;
    }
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
