/*
 * Reads, checks and writes liblp super metadata: the geometry block, and metadata copies made of a
 * header followed by four tables (partitions, extents, groups, block devices). ParseGeometry and
 * ParseMetadata verify SHA-256 checksums stored with their own field taken as zeros, decode each
 * table through a descriptor bounded by the tables size, then run CheckMetadata. MetadataCopySize
 * reads only a header to learn how many bytes a copy occupies. SerializeGeometry and
 * SerializeMetadata rebuild the same layouts on zero-filled buffers and fill checksums last. Every
 * malformed input ends in a thrown Failure, most of them through Damaged.
 */
#include "super/super_format.h"

#include "core/digest.h"
#include "core/failure.h"
#include "core/little_endian.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace tandrel::kit {
namespace {

// A name field is 36 bytes and must hold its terminating NUL, so usable names are at most 35
// bytes.
constexpr std::size_t kNameSize = 36;
constexpr std::size_t kPartitionEntrySize = 52;
constexpr std::size_t kExtentEntrySize = 24;
constexpr std::size_t kGroupEntrySize = 48;
constexpr std::size_t kBlockDeviceEntrySize = 64;
constexpr std::size_t kChecksumSize = 32;
// Byte offsets inside the header: checksums at 8 (geometry), 12 (header) and 48 (tables); four
// 12-byte table descriptors from 80 (80, 92, 104, 116); the flags word at 128 exists only in minor
// version 2 headers.
constexpr std::size_t kGeometryChecksumAt = 8;
constexpr std::size_t kHeaderChecksumAt = 12;
constexpr std::size_t kTablesChecksumAt = 48;
constexpr std::size_t kTableDescriptorsAt = 80;
constexpr std::size_t kHeaderFlagsAt = 128;
// The most sectors a partition may have: its bytes fit 64 bits.
constexpr std::uint64_t kMaxSectors = UINT64_MAX / kLpSectorSize;

// Every validation failure below goes through here, so callers see one Failure type whose message
// starts with the same prefix.
[[noreturn]] void Damaged(const std::string& what) {
    throw Failure("super 元数据损坏：" + what);
}

std::vector<std::uint8_t> Sha256(std::span<const std::uint8_t> bytes) {
    Digest digest(DigestKind::Sha256);
    digest.Write(bytes);
    return digest.Finish();
}

// SHA-256 of `bytes` with the 32 checksum bytes at `at` taken as zeros.
std::vector<std::uint8_t> ChecksumWithFieldZeroed(std::span<const std::uint8_t> bytes,
                                                  std::size_t at) {
    // Works on a copy so the caller's bytes keep their stored checksum; the sum is taken with the
    // field zeroed because the serializers compute it while that field is still zero.
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(at), kChecksumSize, 0);
    return Sha256(copy);
}

// Compares only as many bytes as `sum` holds (32 for SHA-256); `stored` must have at least that
// many, which each call site's subspan gives.
bool ChecksumMatches(std::span<const std::uint8_t> stored, const std::vector<std::uint8_t>& sum) {
    return std::equal(sum.begin(), sum.end(), stored.begin());
}

// Minor versions 0 and 1 share the shorter header; 2 adds the flags word.
std::size_t HeaderSizeOf(std::uint16_t minorVersion) {
    return minorVersion >= 2 ? kLpHeaderSizeV102 : kLpHeaderSizeV10;
}

std::uint32_t AttributeMaskOf(std::uint16_t minorVersion) {
    return minorVersion >= 1 ? kLpAttributesV101 : kLpAttributesV100;
}

// A name field: its bytes up to the NUL that must end it within 36 bytes.
std::string NameField(const std::uint8_t* p, std::string_view table, std::size_t index) {
    // A 35-byte name followed by NUL is accepted; 36 bytes with no NUL is refused rather than read
    // past the field.
    const auto* end = std::find(p, p + kNameSize, 0);
    if (end == p + kNameSize) {
        Damaged(std::string(table) + "第 " + std::to_string(index) + " 项的名称没有结尾的 NUL");
    }
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
}

void PutName(std::uint8_t* p, const std::string& name) {
    // Copies at most 35 bytes and writes no NUL itself; the terminator comes from the destination
    // buffer having been zero-filled by the serializers.
    std::memcpy(p, name.data(), std::min(name.size(), kNameSize - 1));
}

struct TableDescriptor {
    std::uint32_t offset = 0;
    std::uint32_t count = 0;
    std::uint32_t entrySize = 0;
};

// The table described at `at` of the header, checked to lie inside the tables.
TableDescriptor ReadTableDescriptor(std::span<const std::uint8_t> header, std::size_t at,
                                    std::size_t entrySize, std::uint32_t tablesSize,
                                    std::string_view table) {
    // The end is computed in 64 bits so a large count times entry size cannot wrap past the check;
    // e.g. offset 0, count 3, entry 52 gives end 156, which must not exceed `tablesSize`.
    const TableDescriptor d{Le32(&header[at]), Le32(&header[at + 4]), Le32(&header[at + 8])};
    if (d.entrySize != entrySize) {
        Damaged(std::string(table) + "的表项大小为 " + std::to_string(d.entrySize) + "，应为 " +
                std::to_string(entrySize));
    }
    const std::uint64_t end = std::uint64_t{d.offset} + std::uint64_t{d.count} * d.entrySize;
    if (end > tablesSize) {
        Damaged(std::string(table) + "（" + std::to_string(d.count) + " 项，偏移 " +
                std::to_string(d.offset) + "）超出元数据表的 " + std::to_string(tablesSize) +
                " 字节");
    }
    return d;
}

template <typename Entry, typename Decode>
std::vector<Entry> DecodeTable(std::span<const std::uint8_t> tables, const TableDescriptor& d,
                               Decode decode) {
    // Offsets are relative to `tables`, and the descriptor was already bounded by
    // ReadTableDescriptor, so each entry read stays inside the span; the index is passed along
    // only for error messages.
    std::vector<Entry> entries;
    entries.reserve(d.count);
    for (std::uint32_t i = 0; i < d.count; ++i) {
        entries.push_back(decode(&tables[d.offset + std::size_t{i} * d.entrySize], i));
    }
    return entries;
}

LpPartition DecodePartition(const std::uint8_t* p, std::size_t index) {
    // Partition entry: name in bytes 0–35, then attributes, first extent index, extent count and
    // group index as 32-bit words at 36, 40, 44, 48.
    return {NameField(p, "分区表", index), Le32(p + 36), Le32(p + 40), Le32(p + 44), Le32(p + 48)};
}

LpExtent DecodeExtent(const std::uint8_t* p, std::size_t index) {
    // Type values above Zero's are refused here, so later code only ever sees the enum's known
    // values.
    const std::uint32_t type = Le32(p + 8);
    if (type > static_cast<std::uint32_t>(LpExtentType::Zero)) {
        Damaged("区段表第 " + std::to_string(index) + " 项的类型 " + std::to_string(type) +
                " 未知");
    }
    // Extent entry: sector count at 0, type at 8, target data (starting sector) at 12, target
    // source (block device index) at 20.
    return {Le64(p), static_cast<LpExtentType>(type), Le64(p + 12), Le32(p + 20)};
}

LpGroup DecodeGroup(const std::uint8_t* p, std::size_t index) {
    // Group entry: name, 32-bit flags at 36, 64-bit maximum size at 40.
    return {NameField(p, "分组表", index), Le32(p + 36), Le64(p + 40)};
}

LpBlockDevice DecodeBlockDevice(const std::uint8_t* p, std::size_t index) {
    // Block device entry: first logical sector, alignment, alignment offset, size, then the
    // 36-byte name at 24 and flags at 60, 64 bytes in all.
    return {
        Le64(p),     Le32(p + 8), Le32(p + 12), Le64(p + 16), NameField(p + 24, "块设备表", index),
        Le32(p + 60)};
}

void CheckNames(const std::vector<std::string>& names, std::string_view what) {
    // Names must be non-empty, shorter than 36 bytes, free of embedded NULs and unique; the set's
    // insert reports a duplicate by returning false.
    std::set<std::string> seen;
    for (const std::string& name : names) {
        if (name.empty() || name.size() >= kNameSize || name.find('\0') != std::string::npos) {
            Damaged(std::string(what) + "名称不可用：" + name);
        }
        if (!seen.insert(name).second) {
            Damaged(std::string(what) + "名称重复：" + name);
        }
    }
}

void CheckBlockDevices(const LpMetadata& metadata, const LpGeometry& geometry) {
    if (metadata.blockDevices.empty()) {
        Damaged("没有块设备");
    }
    for (const LpBlockDevice& device : metadata.blockDevices) {
        if (device.name.empty() || device.name.size() >= kNameSize) {
            Damaged("块设备名称不可用：" + device.name);
        }
        // A first logical sector equal to the device's sector count is allowed and leaves an empty
        // data area.
        if (device.firstLogicalSector > device.size / kLpSectorSize) {
            Damaged("块设备 " + device.name + " 的首个逻辑扇区 " +
                    std::to_string(device.firstLogicalSector) + " 超出其大小 " +
                    std::to_string(device.size));
        }
    }
    const LpBlockDevice& first = metadata.blockDevices.front();
    // Only the first device is checked against the metadata area, which is measured from the start
    // of that device; e.g. with two slots of 65536 bytes the area ends 262144 bytes after the
    // reserved and geometry space.
    if (first.firstLogicalSector * kLpSectorSize < MetadataAreaSize(geometry)) {
        Damaged("块设备 " + first.name + " 的首个逻辑扇区 " +
                std::to_string(first.firstLogicalSector) + " 落在元数据区（" +
                std::to_string(MetadataAreaSize(geometry)) + " 字节）之内");
    }
}

// Each extent belongs to one partition at most, and a partition's size
// fits 64 bits.
void CheckExtentOwners(const LpMetadata& metadata) {
    // Collects each partition's half-open range of extent-table indices; partitions with no
    // extents are skipped so they cannot appear to overlap anything.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const LpPartition& partition : metadata.partitions) {
        if (partition.extentCount != 0) {
            ranges.emplace_back(partition.firstExtent,
                                std::uint64_t{partition.firstExtent} + partition.extentCount);
        }
        std::uint64_t sectors = 0;
        // Indexing is in bounds because CheckPartitions has already verified each partition's
        // extent range before calling this.
        for (std::uint32_t e = 0; e < partition.extentCount; ++e) {
            const std::uint64_t more = metadata.extents[partition.firstExtent + e].sectors;
            // Testing against the remaining headroom avoids overflowing the addition and keeps
            // sectors × 512 within 64 bits, which PartitionSize relies on.
            if (more > kMaxSectors - sectors) {
                Damaged("分区 " + partition.name + " 的区段加起来超出 64 位");
            }
            sectors += more;
        }
    }
    // After sorting by start, any overlap shows up between neighbours; e.g. ranges [0,2) and [1,3)
    // fail because 1 < 2, while [0,2) and [2,3) pass.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second) {
            Damaged("两个分区共用区段表第 " + std::to_string(ranges[i].first) + " 项");
        }
    }
}

void CheckPartitions(const LpMetadata& metadata) {
    std::vector<std::string> names;
    // Attribute bits are judged against the mask for the metadata's own minor version, so a 10.0
    // layout cannot carry 10.1 attributes.
    const std::uint32_t mask = AttributeMaskOf(metadata.minorVersion);
    for (const LpPartition& partition : metadata.partitions) {
        names.push_back(partition.name);
        if ((partition.attributes & ~mask) != 0) {
            Damaged("分区 " + partition.name + " 的属性 " + LpFlagsText(partition.attributes) +
                    " 含版本 " + LpVersionText(metadata.minorVersion) + " 未定义的位");
        }
        // Summed in 64 bits so a large first index plus count cannot wrap below the table size.
        if (std::uint64_t{partition.firstExtent} + partition.extentCount >
            metadata.extents.size()) {
            Damaged("分区 " + partition.name + " 的区段（从第 " +
                    std::to_string(partition.firstExtent) + " 项起 " +
                    std::to_string(partition.extentCount) + " 项）超出区段表");
        }
        if (partition.group >= metadata.groups.size()) {
            Damaged("分区 " + partition.name + " 的分组序号 " + std::to_string(partition.group) +
                    " 超出分组表");
        }
    }
    CheckNames(names, "分区");
    CheckExtentOwners(metadata);
}

struct PlacedExtent {
    std::uint64_t begin;
    std::uint64_t end;
    std::size_t index;
};

// Only Linear extents are placed on a device; Zero extents name no target and are not checked for
// range or overlap.
void CheckExtents(const LpMetadata& metadata) {
    std::vector<std::vector<PlacedExtent>> perDevice(metadata.blockDevices.size());
    for (std::size_t i = 0; i < metadata.extents.size(); ++i) {
        const LpExtent& extent = metadata.extents[i];
        if (extent.type != LpExtentType::Linear) {
            continue;
        }
        const std::string where = "区段表第 " + std::to_string(i) + " 项";
        if (extent.targetSource >= metadata.blockDevices.size()) {
            Damaged(where + "指向不存在的块设备 " + std::to_string(extent.targetSource));
        }
        const LpBlockDevice& device = metadata.blockDevices[extent.targetSource];
        const std::uint64_t deviceSectors = device.size / kLpSectorSize;
        // The conditions are ordered so the subtraction cannot underflow; e.g. with 2048 device
        // sectors an extent at 2000 may span 48 sectors but not 49.
        if (extent.targetData < device.firstLogicalSector || extent.targetData > deviceSectors ||
            extent.sectors > deviceSectors - extent.targetData) {
            Damaged(where + "（扇区 " + std::to_string(extent.targetData) + " 起 " +
                    std::to_string(extent.sectors) + " 个扇区）超出块设备 " + device.name +
                    " 的数据区（扇区 " + std::to_string(device.firstLogicalSector) + " 到 " +
                    std::to_string(deviceSectors) + "）");
        }
        perDevice[extent.targetSource].push_back(
            {extent.targetData, extent.targetData + extent.sectors, i});
    }
    for (std::vector<PlacedExtent>& placed : perDevice) {
        // Neighbouring extents may touch (end equal to the next begin) but not overlap; the sort
        // by start makes neighbour checks enough.
        std::sort(placed.begin(), placed.end(),
                  [](const PlacedExtent& a, const PlacedExtent& b) { return a.begin < b.begin; });
        for (std::size_t i = 1; i < placed.size(); ++i) {
            if (placed[i].begin < placed[i - 1].end) {
                Damaged("区段表第 " + std::to_string(placed[i - 1].index) + " 项与第 " +
                        std::to_string(placed[i].index) + " 项重叠");
            }
        }
    }
}

void PutTableDescriptor(std::uint8_t* p, std::size_t offset, std::size_t count,
                        std::size_t entrySize) {
    // Offsets, counts and entry sizes are stored as 32-bit words; the caller's values are narrowed
    // without a range check.
    PutLe32(p, static_cast<std::uint32_t>(offset));
    PutLe32(p + 4, static_cast<std::uint32_t>(count));
    PutLe32(p + 8, static_cast<std::uint32_t>(entrySize));
}

void EncodePartition(std::uint8_t* p, const LpPartition& partition) {
    PutName(p, partition.name);
    PutLe32(p + 36, partition.attributes);
    PutLe32(p + 40, partition.firstExtent);
    PutLe32(p + 44, partition.extentCount);
    PutLe32(p + 48, partition.group);
}

void EncodeExtent(std::uint8_t* p, const LpExtent& extent) {
    PutLe64(p, extent.sectors);
    PutLe32(p + 8, static_cast<std::uint32_t>(extent.type));
    PutLe64(p + 12, extent.targetData);
    PutLe32(p + 20, extent.targetSource);
}

void EncodeGroup(std::uint8_t* p, const LpGroup& group) {
    PutName(p, group.name);
    PutLe32(p + 36, group.flags);
    PutLe64(p + 40, group.maximumSize);
}

void EncodeBlockDevice(std::uint8_t* p, const LpBlockDevice& device) {
    PutLe64(p, device.firstLogicalSector);
    PutLe32(p + 8, device.alignment);
    PutLe32(p + 12, device.alignmentOffset);
    PutLe64(p + 16, device.size);
    PutName(p + 24, device.name);
    PutLe32(p + 60, device.flags);
}

template <typename Entry, typename Encode>
std::size_t EncodeTable(std::uint8_t* p, const std::vector<Entry>& entries, std::size_t entrySize,
                        Encode encode) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        encode(p + i * entrySize, entries[i]);
    }
    // Returns the bytes the table occupies, count times entry size.
    return entries.size() * entrySize;
}

} // namespace

// Adds the sectors of the partition's extents and converts to bytes; `index` must be valid, and
// only metadata passed through CheckMetadata is known not to overflow here.
std::uint64_t LpMetadata::PartitionSize(std::size_t index) const {
    const LpPartition& partition = partitions[index];
    std::uint64_t sectors = 0;
    for (std::uint32_t i = 0; i < partition.extentCount; ++i) {
        sectors += extents[partition.firstExtent + i].sectors;
    }
    return sectors * kLpSectorSize;
}

// Both copies of every slot: the reserved and geometry space followed by 2 × slotCount ×
// metadataMaxSize bytes.
std::uint64_t MetadataAreaSize(const LpGeometry& geometry) {
    return MetadataOffset(geometry, 0, true) +
           std::uint64_t{geometry.slotCount} * geometry.metadataMaxSize;
}

std::uint64_t MetadataOffset(const LpGeometry& geometry, std::uint32_t slot, bool backup) {
    const std::uint64_t first = kLpReservedBytes + 2 * kLpGeometryRoom;
    // Primary copies take slots 0 to slotCount-1 and backups follow; e.g. with 2 slots the backup
    // of slot 1 sits at index 3.
    const std::uint64_t slots = backup ? std::uint64_t{geometry.slotCount} + slot : slot;
    return first + slots * geometry.metadataMaxSize;
}

LpGeometry ParseGeometry(std::span<const std::uint8_t> bytes) {
    // A missing magic gets its own message outside Damaged, telling "not a super image" apart from
    // a damaged one.
    if (bytes.size() < kLpGeometrySize || Le32(&bytes[0]) != kLpGeometryMagic) {
        throw Failure("不是 super 镜像（没有 liblp 几何信息）");
    }
    if (Le32(&bytes[4]) != kLpGeometrySize) {
        Damaged("几何信息的大小为 " + std::to_string(Le32(&bytes[4])) + "，应为 52");
    }
    const std::span<const std::uint8_t> geometryBytes = bytes.first(kLpGeometrySize);
    // Only the first kLpGeometrySize bytes are summed, so trailing bytes in `bytes` do not affect
    // the checksum.
    if (!ChecksumMatches(geometryBytes.subspan(kGeometryChecksumAt),
                         ChecksumWithFieldZeroed(geometryBytes, kGeometryChecksumAt))) {
        Damaged("几何信息的校验和不符");
    }
    const LpGeometry geometry{Le32(&bytes[40]), Le32(&bytes[44]), Le32(&bytes[48])};
    // The maximum metadata size must fit at least the largest header, stay under the format
    // maximum and be whole sectors, so slot offsets stay sector-aligned.
    if (geometry.metadataMaxSize < kLpHeaderSizeV102 ||
        geometry.metadataMaxSize > kLpMaxMetadataSize ||
        geometry.metadataMaxSize % kLpSectorSize != 0) {
        Damaged("元数据最大大小 " + std::to_string(geometry.metadataMaxSize) + " 不可用");
    }
    if (geometry.slotCount == 0 || geometry.slotCount > kLpMaxSlotCount) {
        Damaged("槽位数 " + std::to_string(geometry.slotCount) + " 不可用");
    }
    if (geometry.logicalBlockSize == 0 || geometry.logicalBlockSize % kLpSectorSize != 0) {
        Damaged("逻辑块大小 " + std::to_string(geometry.logicalBlockSize) + " 不是 512 的倍数");
    }
    return geometry;
}

std::vector<std::uint8_t> SerializeGeometry(const LpGeometry& geometry) {
    // Zero-filled, so the checksum field is zero when the sum is taken, matching
    // ChecksumWithFieldZeroed on the reading side.
    std::vector<std::uint8_t> bytes(kLpGeometrySize, 0);
    PutLe32(&bytes[0], kLpGeometryMagic);
    PutLe32(&bytes[4], kLpGeometrySize);
    PutLe32(&bytes[40], geometry.metadataMaxSize);
    PutLe32(&bytes[44], geometry.slotCount);
    PutLe32(&bytes[48], geometry.logicalBlockSize);
    const std::vector<std::uint8_t> sum = Sha256(bytes);
    std::copy(sum.begin(), sum.end(), bytes.begin() + kGeometryChecksumAt);
    return bytes;
}

// Needs only the header's fixed part, so the bytes a copy occupies are known before the whole copy
// is read.
std::size_t MetadataCopySize(std::span<const std::uint8_t> header, const LpGeometry& geometry) {
    if (header.size() < kLpHeaderSizeV10 || Le32(&header[0]) != kLpHeaderMagic) {
        Damaged("元数据头的标识不对");
    }
    const std::uint16_t major = Le16(&header[4]);
    const std::uint16_t minor = Le16(&header[6]);
    if (major != 10 || minor > 2) {
        Damaged("不支持的元数据版本 " + std::to_string(major) + "." + std::to_string(minor));
    }
    const std::uint32_t headerSize = Le32(&header[8]);
    if (headerSize != HeaderSizeOf(minor)) {
        Damaged("版本 " + LpVersionText(minor) + " 的元数据头大小为 " + std::to_string(headerSize) +
                "，应为 " + std::to_string(HeaderSizeOf(minor)));
    }
    // Header size plus the tables size word at 44, added in 64 bits so a huge tables size cannot
    // wrap below the limit.
    const std::uint64_t total = std::uint64_t{headerSize} + Le32(&header[44]);
    if (total > geometry.metadataMaxSize) {
        Damaged("元数据（" + std::to_string(total) + " 字节）超过最大大小 " +
                std::to_string(geometry.metadataMaxSize));
    }
    return static_cast<std::size_t>(total);
}

LpMetadata ParseMetadata(std::span<const std::uint8_t> bytes, const LpGeometry& geometry) {
    // Validates magic, version and header size first, so the header slice below uses a size
    // matching the declared minor version.
    const std::size_t total = MetadataCopySize(bytes, geometry);
    if (bytes.size() < total) {
        Damaged("元数据被截断");
    }
    LpMetadata metadata;
    metadata.minorVersion = Le16(&bytes[6]);
    const std::size_t headerSize = HeaderSizeOf(metadata.minorVersion);
    const std::span<const std::uint8_t> header = bytes.first(headerSize);
    if (!ChecksumMatches(header.subspan(kHeaderChecksumAt),
                         ChecksumWithFieldZeroed(header, kHeaderChecksumAt))) {
        Damaged("元数据头的校验和不符");
    }
    const std::uint32_t tablesSize = Le32(&header[44]);
    // Lies inside `bytes` because `total` (header plus tables) was checked against its size above.
    const std::span<const std::uint8_t> tables = bytes.subspan(headerSize, tablesSize);
    if (!ChecksumMatches(header.subspan(kTablesChecksumAt), Sha256(tables))) {
        Damaged("元数据表的校验和不符");
    }
    // Older headers have no flags word, so flags keep their default and CheckMetadata's flags rule
    // holds for them.
    if (metadata.minorVersion >= 2) {
        metadata.flags = Le32(&header[kHeaderFlagsAt]);
    }
    const std::size_t at = kTableDescriptorsAt;
    metadata.partitions = DecodeTable<LpPartition>(
        tables, ReadTableDescriptor(header, at, kPartitionEntrySize, tablesSize, "分区表"),
        DecodePartition);
    metadata.extents = DecodeTable<LpExtent>(
        tables, ReadTableDescriptor(header, at + 12, kExtentEntrySize, tablesSize, "区段表"),
        DecodeExtent);
    metadata.groups = DecodeTable<LpGroup>(
        tables, ReadTableDescriptor(header, at + 24, kGroupEntrySize, tablesSize, "分组表"),
        DecodeGroup);
    metadata.blockDevices = DecodeTable<LpBlockDevice>(
        tables, ReadTableDescriptor(header, at + 36, kBlockDeviceEntrySize, tablesSize, "块设备表"),
        DecodeBlockDevice);
    // Runs after decoding so cross-table references (extent and group indices, device targets) are
    // checked only once all four tables exist.
    CheckMetadata(metadata, geometry);
    return metadata;
}

// Runs the same checks on metadata built in memory as on parsed metadata; devices and group names
// come first, then partitions (which also check extent ownership and sizes), then extent
// placement.
void CheckMetadata(const LpMetadata& metadata, const LpGeometry& geometry) {
    if (metadata.minorVersion > 2) {
        Damaged("不支持的元数据版本 " + LpVersionText(metadata.minorVersion));
    }
    // Flags are only representable in a 10.2 header, so non-zero flags at a lower version are
    // refused.
    if (metadata.flags != 0 && metadata.minorVersion < 2) {
        Damaged("版本 " + LpVersionText(metadata.minorVersion) + " 的元数据不能有标志");
    }
    CheckBlockDevices(metadata, geometry);
    std::vector<std::string> groupNames;
    for (const LpGroup& group : metadata.groups) {
        groupNames.push_back(group.name);
    }
    CheckNames(groupNames, "分组");
    CheckPartitions(metadata);
    CheckExtents(metadata);
}

std::vector<std::uint8_t> SerializeMetadata(const LpMetadata& metadata) {
    const std::size_t headerSize = HeaderSizeOf(metadata.minorVersion);
    // Tables are laid back to back in a fixed order; e.g. 2 partitions, 3 extents, 1 group and 1
    // device put extents at 104, groups at 176, devices at 224, and the tables total 288 bytes.
    const std::size_t partitionsAt = 0;
    const std::size_t extentsAt = partitionsAt + metadata.partitions.size() * kPartitionEntrySize;
    const std::size_t groupsAt = extentsAt + metadata.extents.size() * kExtentEntrySize;
    const std::size_t devicesAt = groupsAt + metadata.groups.size() * kGroupEntrySize;
    const std::size_t tablesSize = devicesAt + metadata.blockDevices.size() * kBlockDeviceEntrySize;
    std::vector<std::uint8_t> bytes(headerSize + tablesSize, 0);
    std::uint8_t* tables = bytes.data() + headerSize;
    EncodeTable(tables + partitionsAt, metadata.partitions, kPartitionEntrySize, EncodePartition);
    EncodeTable(tables + extentsAt, metadata.extents, kExtentEntrySize, EncodeExtent);
    EncodeTable(tables + groupsAt, metadata.groups, kGroupEntrySize, EncodeGroup);
    EncodeTable(tables + devicesAt, metadata.blockDevices, kBlockDeviceEntrySize,
                EncodeBlockDevice);

    std::uint8_t* header = bytes.data();
    PutLe32(header, kLpHeaderMagic);
    PutLe16(header + 4, 10);
    PutLe16(header + 6, metadata.minorVersion);
    PutLe32(header + 8, static_cast<std::uint32_t>(headerSize));
    PutLe32(header + 44, static_cast<std::uint32_t>(tablesSize));
    PutTableDescriptor(header + 80, partitionsAt, metadata.partitions.size(), kPartitionEntrySize);
    PutTableDescriptor(header + 92, extentsAt, metadata.extents.size(), kExtentEntrySize);
    PutTableDescriptor(header + 104, groupsAt, metadata.groups.size(), kGroupEntrySize);
    PutTableDescriptor(header + 116, devicesAt, metadata.blockDevices.size(),
                       kBlockDeviceEntrySize);
    if (metadata.minorVersion >= 2) {
        PutLe32(header + kHeaderFlagsAt, metadata.flags);
    }
    // The tables checksum is written before the header checksum because the header checksum covers
    // the tables checksum field; the header sum is taken while its own field is still zero.
    const std::vector<std::uint8_t> tablesSum = Sha256({tables, tablesSize});
    std::copy(tablesSum.begin(), tablesSum.end(), header + kTablesChecksumAt);
    const std::vector<std::uint8_t> headerSum = Sha256({header, headerSize});
    std::copy(headerSum.begin(), headerSum.end(), header + kHeaderChecksumAt);
    return bytes;
}

// The lowest minor version that can hold the metadata: non-zero flags need 2, attribute bits
// beyond those of 10.0 need 1, otherwise 0.
std::uint16_t LpVersionNeeded(const LpMetadata& metadata) {
    if (metadata.flags != 0) {
        return 2;
    }
    for (const LpPartition& partition : metadata.partitions) {
        if ((partition.attributes & ~kLpAttributesV100) != 0) {
            return 1;
        }
    }
    return 0;
}

std::string LpVersionText(std::uint16_t minorVersion) {
    // E.g. minor version 2 gives "10.2".
    return "10." + std::to_string(minorVersion);
}

std::string LpFlagsText(std::uint32_t flags) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // Builds lowercase hex from the low digit up without leading zeros; the do-while makes 0 print
    // as "0x0", and 18 gives "0x12".
    do {
        text.insert(text.begin(), digits[flags % 16]);
        flags /= 16;
    } while (flags != 0);
    return "0x" + text;
}

} // namespace tandrel::kit
