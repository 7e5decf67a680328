// liblp metadata, the layout of Android's dynamic partitions inside `super`
// (version 10.0 to 10.2, little-endian), as plain structs: the geometry and
// each slot's metadata (header, partitions, extents, groups, block devices),
// parsed with every size, count, index and extent checked, and serialized
// back to the same bytes.
//
// On the first block device: 4096 reserved bytes, the geometry at 4096 and
// its backup at 8192 (each in 4096 bytes), each slot's metadata from 12288
// (metadata_max_size bytes each), then the backups of every slot. A
// super_empty.img holds the geometry at 0 and one metadata copy at 4096.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tandrel::kit {

inline constexpr std::uint64_t kLpSectorSize = 512;
inline constexpr std::uint64_t kLpReservedBytes = 4096;
inline constexpr std::uint64_t kLpGeometryRoom = 4096; // bytes a geometry copy takes
inline constexpr std::size_t kLpGeometrySize = 52;
inline constexpr std::uint32_t kLpGeometryMagic = 0x616C4467;
inline constexpr std::uint32_t kLpHeaderMagic = 0x414C5030;
inline constexpr std::size_t kLpHeaderSizeV10 = 128;  // 10.0 and 10.1
inline constexpr std::size_t kLpHeaderSizeV102 = 256; // 10.2
// The largest metadata_max_size read (liblp's own devices use 64 KiB).
inline constexpr std::uint32_t kLpMaxMetadataSize = 16u << 20;
// The most slots read (devices use 2, or 3 with virtual A/B).
inline constexpr std::uint32_t kLpMaxSlotCount = 64;

// Header flag 1 (10.2): the device uses virtual A/B.
inline constexpr std::uint32_t kLpHeaderFlagVirtualAb = 0x1;
// Partition attributes: 1 readonly, 2 slot suffixed (10.0); 4 updated,
// 8 disabled (10.1).
inline constexpr std::uint32_t kLpAttributesV100 = 0x3;
inline constexpr std::uint32_t kLpAttributesV101 = 0xF;

enum class LpExtentType : std::uint32_t { Linear = 0, Zero = 1 };

struct LpGeometry {
    std::uint32_t metadataMaxSize = 0;
    std::uint32_t slotCount = 0;
    std::uint32_t logicalBlockSize = 0;
    bool operator==(const LpGeometry&) const = default;
};

struct LpPartition {
    std::string name;
    std::uint32_t attributes = 0;
    std::uint32_t firstExtent = 0;
    std::uint32_t extentCount = 0;
    std::uint32_t group = 0;
    bool operator==(const LpPartition&) const = default;
};

struct LpExtent {
    std::uint64_t sectors = 0;
    LpExtentType type = LpExtentType::Linear;
    std::uint64_t targetData = 0;   // linear: first sector on the block device
    std::uint32_t targetSource = 0; // linear: index of the block device
    bool operator==(const LpExtent&) const = default;
};

struct LpGroup {
    std::string name;
    std::uint32_t flags = 0;
    std::uint64_t maximumSize = 0; // 0: no limit
    bool operator==(const LpGroup&) const = default;
};

struct LpBlockDevice {
    std::uint64_t firstLogicalSector = 0;
    std::uint32_t alignment = 0;
    std::uint32_t alignmentOffset = 0;
    std::uint64_t size = 0;
    std::string name;
    std::uint32_t flags = 0;
    bool operator==(const LpBlockDevice&) const = default;
};

struct LpMetadata {
    std::uint16_t minorVersion = 0;
    std::uint32_t flags = 0; // 10.2 only
    std::vector<LpPartition> partitions;
    std::vector<LpExtent> extents;
    std::vector<LpGroup> groups;
    std::vector<LpBlockDevice> blockDevices;
    bool operator==(const LpMetadata&) const = default;

    // Bytes of partition `index`: its extents' sectors.
    std::uint64_t PartitionSize(std::size_t index) const;
};

// Bytes of the metadata area of the first block device: reserved bytes, two
// geometry copies, and two copies of every slot.
std::uint64_t MetadataAreaSize(const LpGeometry& geometry);
// Where slot `slot`'s primary (or backup) metadata copy starts on a full device.
std::uint64_t MetadataOffset(const LpGeometry& geometry, std::uint32_t slot, bool backup);

// Parses and checks a geometry (at least kLpGeometrySize bytes); throws a
// Failure saying what is wrong.
LpGeometry ParseGeometry(std::span<const std::uint8_t> bytes);
// The geometry's 52 bytes with their checksum.
std::vector<std::uint8_t> SerializeGeometry(const LpGeometry& geometry);

// The bytes a metadata copy takes (header and tables) as its header says, or
// a Failure when the header is not one we read or does not fit the geometry.
std::size_t MetadataCopySize(std::span<const std::uint8_t> header, const LpGeometry& geometry);
// Parses and checks one metadata copy (`bytes` from its first header byte,
// at least MetadataCopySize long): magic, version, sizes, both checksums,
// every table entry, names, indices, and extents inside their block device
// and not overlapping. Throws a Failure saying what is wrong.
LpMetadata ParseMetadata(std::span<const std::uint8_t> bytes, const LpGeometry& geometry);
// The header and tables of `metadata` as liblp writes them (tables in the
// order partitions, extents, groups, block devices), checksums included.
std::vector<std::uint8_t> SerializeMetadata(const LpMetadata& metadata);
// The checks ParseMetadata makes of the tables' contents, for metadata built
// in memory; throws a Failure.
void CheckMetadata(const LpMetadata& metadata, const LpGeometry& geometry);

// The lowest minor version that can hold `metadata`'s flags and attributes.
std::uint16_t LpVersionNeeded(const LpMetadata& metadata);

// "10.2".
std::string LpVersionText(std::uint16_t minorVersion);
// Flags and attributes as written in the layout: "0x1".
std::string LpFlagsText(std::uint32_t flags);

} // namespace tandrel::kit
