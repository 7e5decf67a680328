/*
 * Turns the superblock's raw bytes into fields, and its feature masks and algorithm numbers into
 * the names erofs-utils prints. ParseErofsSuperblock reads fixed little-endian offsets.
 * ErofsFeatureNames runs AddNames over the compat table first and the incompat table second, so
 * compat names always come first.
 */
#include "erofs/erofs_format.h"

#include "core/little_endian.h"

#include <cstdio>
#include <cstring>

namespace tandrel::kit {
namespace {

struct FeatureName {
    std::uint32_t bit;
    const char* name;
};

constexpr FeatureName kCompatNames[] = {
    {0x1, "sb_csum"},          {0x2, "mtime"},
    {0x4, "xattr_filter"},     {0x8, "shared_ea_in_metabox"},
    {0x10, "plain_xattr_pfx"}, {0x20, "ishare_xattrs"},
};

constexpr FeatureName kIncompatNames[] = {
    {0x1, "0padding"},     {0x2, "compr_cfgs"},      {0x2, "big_pcluster"},  {0x4, "chunked_file"},
    {0x8, "device_table"}, {0x8, "compr_head2"},     {0x10, "ztailpacking"}, {0x20, "fragments"},
    {0x20, "dedupe"},      {0x40, "xattr_prefixes"}, {0x80, "48bit"},        {0x100, "metabox"},
};

// Walks the 32 bits from low to high and appends every table name for each set bit. For example,
// incompat 0x22 gives compr_cfgs, big_pcluster, fragments, dedupe, and an unlisted bit 0x200 gives
// incompat_0x200.
void AddNames(std::uint32_t mask, std::span<const FeatureName> names, const char* unknownKind,
              std::vector<std::string>& out) {
    for (int bit = 0; bit < 32; ++bit) {
        const std::uint32_t value = std::uint32_t{1} << bit;
        if ((mask & value) == 0) {
            continue;
        }
        bool named = false;
        for (const FeatureName& feature : names) {
            if (feature.bit == value) {
                out.emplace_back(feature.name);
                named = true;
            }
        }
        if (!named) {
            // 32 bytes fit the longest result, "incompat_0x80000000", with its terminator.
            char text[32];
            std::snprintf(text, sizeof text, "%s_0x%X", unknownKind, value);
            out.emplace_back(text);
        }
    }
}

} // namespace

ErofsSuperblock ParseErofsSuperblock(std::span<const std::uint8_t, kErofsSuperReadSize> bytes) {
    // The magic at byte 0 isn't kept, because ErofsImage checks it before parsing.
    const std::uint8_t* p = bytes.data();
    ErofsSuperblock super;
    super.checksum = Le32(p + 4);
    super.compat = Le32(p + 8);
    super.blockBits = p[12];
    super.extSlots = p[13];
    super.rootNid = Le16(p + 14);
    super.inodeCount = Le64(p + 16);
    super.epoch = Le64(p + 24);
    super.fixedNanoseconds = Le32(p + 32);
    super.blocks = Le32(p + 36);
    super.metaBlock = Le32(p + 40);
    super.xattrBlock = Le32(p + 44);
    std::memcpy(super.uuid.data(), p + 48, 16);
    const auto* name = reinterpret_cast<const char*>(p + 64);
    // The name field is 16 bytes and need not end in NUL, so strnlen stops at 16.
    super.volumeName.assign(name, strnlen(name, 16));
    super.incompat = Le32(p + 80);
    super.algorithmsOrLz4Distance = Le16(p + 84);
    super.extraDevices = Le16(p + 86);
    super.dirBlockBits = p[90];
    super.xattrPrefixCount = p[91];
    super.xattrPrefixStart = Le32(p + 92);
    super.packedNid = Le64(p + 96);
    super.buildTime = Le32(p + 108);
    return super;
}

std::vector<std::string> ErofsFeatureNames(std::uint32_t compat, std::uint32_t incompat) {
    std::vector<std::string> names;
    AddNames(compat, kCompatNames, "compat", names);
    AddNames(incompat, kIncompatNames, "incompat", names);
    return names;
}

std::string ErofsAlgorithmName(ErofsAlgorithm algorithm) {
    switch (algorithm) {
    case ErofsAlgorithm::Lz4:
        return "lz4";
    case ErofsAlgorithm::Lzma:
        return "lzma";
    case ErofsAlgorithm::Deflate:
        return "deflate";
    case ErofsAlgorithm::Zstd:
        return "zstd";
    }
    // Any value outside the four enumerators.
    return "?";
}

} // namespace tandrel::kit
