#include "super/super_build.h"

#include "core/failure.h"
#include "image/raw_image.h"
#include "io/file.h"
#include "io/path.h"
#include "io/staged_output.h"
#include "io/volume.h"
#include "records/partition_records.h"
#include "sparse/sparse_writer.h"
#include "super/super_image.h"
#include "super/super_layout.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

namespace tandrel::kit {
namespace {

using ExtentLists = std::vector<std::vector<LpExtent>>;

// `value` rounded up to a multiple of `unit` (0: as it is); nothing when
// that passes 64 bits.
std::optional<std::uint64_t> RoundUp(std::uint64_t value, std::uint64_t unit) {
    if (unit == 0 || value % unit == 0) {
        return value;
    }
    const std::uint64_t up = unit - value % unit;
    if (up > UINT64_MAX - value) {
        return std::nullopt;
    }
    return value + up;
}

std::string NameOf(const LpPartition& partition) {
    return EscapeRecordField(partition.name);
}

ExtentLists ExtentsByPartition(const LpMetadata& metadata) {
    ExtentLists lists;
    for (const LpPartition& partition : metadata.partitions) {
        const auto first = metadata.extents.begin() + partition.firstExtent;
        lists.emplace_back(first, first + partition.extentCount);
    }
    return lists;
}

std::uint64_t SectorsOf(const std::vector<LpExtent>& extents) {
    std::uint64_t sectors = 0;
    for (const LpExtent& extent : extents) {
        sectors += extent.sectors;
    }
    return sectors;
}

// Drops sectors from the end of `extents` until `sectors` are left.
void ShrinkTo(std::vector<LpExtent>& extents, std::uint64_t sectors) {
    std::uint64_t kept = 0;
    for (std::size_t i = 0; i < extents.size(); ++i) {
        if (kept + extents[i].sectors >= sectors) {
            extents[i].sectors = sectors - kept;
            extents.resize(extents[i].sectors == 0 ? i : i + 1);
            return;
        }
        kept += extents[i].sectors;
    }
}

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Each group's partitions within its maximum: one pass over the partitions.
void CheckGroups(const LpMetadata& metadata, const std::vector<std::uint64_t>& sizes) {
    std::vector<std::uint64_t> totals(metadata.groups.size(), 0);
    for (std::size_t i = 0; i < metadata.partitions.size(); ++i) {
        std::uint64_t& total = totals[metadata.partitions[i].group];
        total = SaturatingAdd(total, sizes[i]);
    }
    for (std::size_t g = 0; g < metadata.groups.size(); ++g) {
        const LpGroup& group = metadata.groups[g];
        if (group.maximumSize != 0 && totals[g] > group.maximumSize) {
            throw Failure("分组 " + EscapeRecordField(group.name) + " 放不下其中的分区：上限 " +
                          std::to_string(group.maximumSize) + " 字节，分区共需 " +
                          std::to_string(totals[g]) + " 字节，还差 " +
                          std::to_string(totals[g] - group.maximumSize) + " 字节");
        }
    }
}

// The first sector at or after `sector` on the device's alignment; past
// every device when that passes 64 bits.
std::uint64_t AlignSector(const LpBlockDevice& device, std::uint64_t sector) {
    const std::optional<std::uint64_t> aligned = RoundUp(sector * kLpSectorSize, device.alignment);
    const std::optional<std::uint64_t> bytes =
        aligned ? RoundUp(*aligned, kLpSectorSize) : std::nullopt;
    return bytes ? *bytes / kLpSectorSize : UINT64_MAX / kLpSectorSize;
}

struct FreeRegion {
    std::uint32_t device;
    std::uint64_t start; // sectors
    std::uint64_t end;
};

// The gaps between the linear extents of every device, from each device's
// first logical sector, each start moved up to the device's alignment: every
// extent gathered once and sorted once.
std::vector<FreeRegion> FreeRegions(const LpMetadata& metadata, const ExtentLists& lists) {
    using Used = std::pair<std::uint64_t, std::uint64_t>;
    std::vector<std::vector<Used>> used(metadata.blockDevices.size());
    for (const auto& extents : lists) {
        ThrowIfStopRequested();
        for (const LpExtent& extent : extents) {
            if (extent.type == LpExtentType::Linear && extent.targetSource < used.size()) {
                used[extent.targetSource].emplace_back(extent.targetData,
                                                       extent.targetData + extent.sectors);
            }
        }
    }
    std::vector<FreeRegion> regions;
    for (std::uint32_t d = 0; d < metadata.blockDevices.size(); ++d) {
        const LpBlockDevice& device = metadata.blockDevices[d];
        used[d].emplace_back(device.size / kLpSectorSize, device.size / kLpSectorSize);
        std::sort(used[d].begin(), used[d].end());
        std::uint64_t from = device.firstLogicalSector;
        for (const auto& [begin, end] : used[d]) {
            const std::uint64_t start = AlignSector(device, from);
            if (begin > start) {
                regions.push_back({d, start, begin});
            }
            from = std::max(from, end);
        }
    }
    return regions;
}

void AddExtent(std::vector<LpExtent>& extents, const LpExtent& extent) {
    if (!extents.empty()) {
        LpExtent& last = extents.back();
        if (last.type == LpExtentType::Linear && last.targetSource == extent.targetSource &&
            last.targetData + last.sectors == extent.targetData) {
            last.sectors += extent.sectors;
            return;
        }
    }
    extents.push_back(extent);
}

// The free space left for growing partitions, handed out first fit. A grown
// partition takes whole regions from the front and part of one more, so what
// is left is always the regions from a cursor on, the first one cut short:
// each step uses up a region or ends a partition's growth.
class FreeSpace {
  public:
    FreeSpace(const LpMetadata& metadata, const ExtentLists& lists)
        : metadata_(metadata), regions_(FreeRegions(metadata, lists)) {}

    // Adds `sectors` to the end of `extents`; returns the sectors that found no room.
    std::uint64_t Take(std::vector<LpExtent>& extents, std::uint64_t sectors) {
        while (sectors > 0 && next_ < regions_.size()) {
            ThrowIfStopRequested();
            ++steps_;
            FreeRegion& region = regions_[next_];
            const std::uint64_t taken = std::min(sectors, region.end - region.start);
            AddExtent(extents, {taken, LpExtentType::Linear, region.start, region.device});
            sectors -= taken;
            // What is left of the region starts on the device's alignment again.
            region.start = AlignSector(metadata_.blockDevices[region.device], region.start + taken);
            if (region.start >= region.end) {
                ++next_;
            }
        }
        return sectors;
    }

    std::uint64_t Steps() const { return steps_; }

  private:
    const LpMetadata& metadata_;
    std::vector<FreeRegion> regions_;
    std::size_t next_ = 0;
    std::uint64_t steps_ = 0;
};

void Grow(const LpMetadata& metadata, ExtentLists& lists, std::size_t index, std::uint64_t sectors,
          FreeSpace& space) {
    const std::uint64_t missing = space.Take(lists[index], sectors - SectorsOf(lists[index]));
    if (missing == 0) {
        return;
    }
    std::string devices;
    for (const LpBlockDevice& device : metadata.blockDevices) {
        devices += (devices.empty() ? "" : "、") + EscapeRecordField(device.name);
    }
    throw Failure("块设备 " + devices + " 的空闲空间放不下分区 " +
                  NameOf(metadata.partitions[index]) + "：还差 " +
                  std::to_string(missing * kLpSectorSize) + " 字节");
}

void SayResize(Console& console, const LpPartition& partition, std::string_view how,
               std::uint64_t from, std::uint64_t to) {
    console.Say("分区 " + NameOf(partition) + " " + std::string(how) + "：" + std::to_string(from) +
                " → " + std::to_string(to) + " 字节");
}

// The bytes each partition takes: its size unchanged, or the size asked for
// rounded up to the logical block; more than every block device holds, or
// past 64 bits once rounded, is refused.
std::vector<std::uint64_t> TargetSizes(const LpMetadata& metadata, const LpGeometry& geometry,
                                       const std::vector<std::uint64_t>& sizes) {
    std::uint64_t room = 0;
    for (const LpBlockDevice& device : metadata.blockDevices) {
        room = SaturatingAdd(room, device.size);
    }
    std::vector<std::uint64_t> targets;
    for (std::size_t i = 0; i < metadata.partitions.size(); ++i) {
        const std::uint64_t current = metadata.PartitionSize(i);
        const std::optional<std::uint64_t> rounded =
            sizes[i] == current ? current : RoundUp(sizes[i], geometry.logicalBlockSize);
        if (sizes[i] > room || (rounded && *rounded > room)) {
            throw Failure("分区 " + NameOf(metadata.partitions[i]) + " 要求 " +
                          std::to_string(sizes[i]) + " 字节，超过全部块设备的大小 " +
                          std::to_string(room) + " 字节");
        }
        if (!rounded) {
            throw Failure("分区 " + NameOf(metadata.partitions[i]) + " 要求 " +
                          std::to_string(sizes[i]) + " 字节，太大：按逻辑块（" +
                          std::to_string(geometry.logicalBlockSize) + " 字节）取整后超出 64 位");
        }
        targets.push_back(*rounded);
    }
    return targets;
}

LpMetadata WithExtents(LpMetadata metadata, const ExtentLists& lists) {
    metadata.extents.clear();
    for (std::size_t i = 0; i < lists.size(); ++i) {
        metadata.partitions[i].firstExtent = static_cast<std::uint32_t>(metadata.extents.size());
        metadata.partitions[i].extentCount = static_cast<std::uint32_t>(lists[i].size());
        metadata.extents.insert(metadata.extents.end(), lists[i].begin(), lists[i].end());
    }
    return metadata;
}

// The partition images the layout names (or `overrides` give): found at
// the start, opened when read and only a few at a time, as a layout may have
// more partitions than the process may open files. A partition whose image
// does not exist and that is recorded empty has none.
class PartitionImages {
  public:
    PartitionImages(const SuperLayout& layout, const std::string& layoutPath,
                    const ImageOverrides& overrides) {
        const std::string folder = JoinPath(ParentPath(layoutPath), layout.imageFolder);
        for (std::size_t i = 0; i < layout.images.size(); ++i) {
            const auto given = overrides.find(layout.metadata.partitions[i].name);
            std::string path =
                given != overrides.end() ? given->second : JoinPath(folder, layout.images[i]);
            if (PathKind(path) == EntryKind::File) {
                found_.push_back(path);
                paths_.push_back(std::move(path));
            } else if (layout.sizes[i] == 0 && layout.metadata.PartitionSize(i) == 0) {
                paths_.emplace_back();
            } else {
                throw Failure("找不到分区 " + NameOf(layout.metadata.partitions[i]) + " 的镜像：" +
                              path);
            }
        }
    }

    // The images that exist.
    const std::vector<std::string>& Found() const { return found_; }
    bool Has(std::size_t partition) const { return !paths_[partition].empty(); }

    // The image of `partition` (which Has one), valid until the next call.
    BlockDevice& Open(std::size_t partition) {
        const auto it = std::find_if(open_.begin(), open_.end(), [&](const OpenImage& image) {
            return image.partition == partition;
        });
        if (it != open_.end()) {
            std::rotate(it, it + 1, open_.end());
        } else {
            if (open_.size() == kOpenAtOnce) {
                open_.erase(open_.begin());
            }
            open_.push_back({partition, OpenBlockDevice(paths_[partition])});
        }
        return *open_.back().device;
    }

  private:
    // Images kept open, the last used longest: extents in device order take
    // turns among a few partitions.
    static constexpr std::size_t kOpenAtOnce = 8;
    struct OpenImage {
        std::size_t partition;
        std::unique_ptr<BlockDevice> device;
    };

    std::vector<std::string> paths_; // per partition; empty: no image
    std::vector<std::string> found_;
    std::vector<OpenImage> open_; // least recently used first
};

// The size each partition asks for: its image's, or the recorded size when
// that was edited (never less than the image).
std::vector<std::uint64_t> WantedSizes(const SuperLayout& layout, PartitionImages& images) {
    std::vector<std::uint64_t> sizes;
    for (std::size_t i = 0; i < layout.images.size(); ++i) {
        ThrowIfStopRequested();
        const std::uint64_t recorded = layout.metadata.PartitionSize(i);
        const std::uint64_t asked = layout.sizes[i];
        if (!images.Has(i)) {
            sizes.push_back(asked);
        } else {
            const std::uint64_t image = images.Open(i).Size();
            sizes.push_back(asked != recorded ? std::max(asked, image) : image);
        }
    }
    return sizes;
}

bool HoldsOnlyZeros(BlockDevice& image, std::uint64_t from, std::uint64_t length) {
    constexpr std::uint64_t kPiece = std::uint64_t{1} << 20;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(kPiece, length)));
    for (std::uint64_t done = 0; done < length;) {
        ThrowIfStopRequested();
        const auto piece = static_cast<std::size_t>(std::min(kPiece, length - done));
        const std::span<std::uint8_t> bytes(buffer.data(), piece);
        image.ReadAt(from + done, bytes);
        if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; })) {
            return false;
        }
        done += piece;
    }
    return true;
}

// A zero extent stores nothing: the image must hold zeros there, or its data
// would be lost.
void RequireZerosUnderZeroExtents(const LpMetadata& metadata, PartitionImages& images) {
    for (std::size_t i = 0; i < metadata.partitions.size(); ++i) {
        const LpPartition& partition = metadata.partitions[i];
        std::uint64_t at = 0;
        for (std::uint32_t e = 0; e < partition.extentCount && images.Has(i); ++e) {
            const LpExtent& extent = metadata.extents[partition.firstExtent + e];
            const std::uint64_t length = extent.sectors * kLpSectorSize;
            if (extent.type == LpExtentType::Zero) {
                BlockDevice& image = images.Open(i);
                const std::uint64_t stored =
                    at >= image.Size() ? 0 : std::min(length, image.Size() - at);
                if (!HoldsOnlyZeros(image, at, stored)) {
                    throw Failure("分区 " + NameOf(partition) + " 的镜像在零区段（第 " +
                                  std::to_string(at) + " 字节起 " + std::to_string(length) +
                                  " 字节）中有非零数据，super 无法保存这些数据");
                }
            }
            at += length;
        }
    }
}

// Sparse blocks of 4096 bytes when every region starts on one, else of one sector.
std::uint32_t BlockSizeFor(const LpGeometry& geometry, const LpMetadata& metadata) {
    constexpr std::uint32_t kBlock = 4096;
    bool aligned = geometry.metadataMaxSize % kBlock == 0;
    for (const LpBlockDevice& device : metadata.blockDevices) {
        aligned = aligned && device.size % kBlock == 0;
    }
    for (const LpExtent& extent : metadata.extents) {
        aligned = aligned && (extent.targetData * kLpSectorSize) % kBlock == 0 &&
                  (extent.sectors * kLpSectorSize) % kBlock == 0;
    }
    return aligned ? kBlock : static_cast<std::uint32_t>(kLpSectorSize);
}

struct PlacedExtent {
    std::uint64_t deviceOffset;
    std::uint64_t length;
    std::size_t partition;
    std::uint64_t partitionOffset;
};

// The linear extents on block device `device`, by their place there.
std::vector<PlacedExtent> ExtentsInDeviceOrder(const LpMetadata& metadata, std::uint32_t device) {
    std::vector<PlacedExtent> placed;
    for (std::size_t i = 0; i < metadata.partitions.size(); ++i) {
        const LpPartition& partition = metadata.partitions[i];
        std::uint64_t at = 0;
        for (std::uint32_t e = 0; e < partition.extentCount; ++e) {
            const LpExtent& extent = metadata.extents[partition.firstExtent + e];
            const std::uint64_t length = extent.sectors * kLpSectorSize;
            if (extent.type == LpExtentType::Linear && extent.targetSource == device) {
                placed.push_back({extent.targetData * kLpSectorSize, length, i, at});
            }
            at += length;
        }
    }
    std::sort(placed.begin(), placed.end(), [](const PlacedExtent& a, const PlacedExtent& b) {
        return a.deviceOffset < b.deviceOffset;
    });
    return placed;
}

// The metadata area: reserved bytes (don't care), both geometry copies, and
// every slot's primary then backup copies, each padded to its room.
void WriteMetadataArea(const LpGeometry& geometry, const LpMetadata& metadata,
                       ImageVisitor& visitor) {
    visitor.Hole(0, kLpReservedBytes, HoleKind::Unknown);
    std::vector<std::uint8_t> geometries(2 * kLpGeometryRoom, 0);
    const std::vector<std::uint8_t> geometryBytes = SerializeGeometry(geometry);
    std::copy(geometryBytes.begin(), geometryBytes.end(), geometries.begin());
    std::copy(geometryBytes.begin(), geometryBytes.end(), geometries.begin() + kLpGeometryRoom);
    visitor.Data(kLpReservedBytes, geometries);
    std::vector<std::uint8_t> copy = SerializeMetadata(metadata);
    copy.resize(geometry.metadataMaxSize, 0);
    for (const bool backup : {false, true}) {
        for (std::uint32_t slot = 0; slot < geometry.slotCount; ++slot) {
            visitor.Data(MetadataOffset(geometry, slot, backup), copy);
        }
    }
}

// Block device `device`: the first holds the metadata area, every one the
// extents placed on it, the rest is free space.
void WriteDevice(const SuperLayout& layout, const LpMetadata& metadata, std::uint32_t device,
                 PartitionImages& images, ImageVisitor& visitor, std::uint32_t blockSize,
                 Console& console) {
    std::uint64_t at = 0;
    if (device == 0) {
        WriteMetadataArea(layout.geometry, metadata, visitor);
        at = MetadataAreaSize(layout.geometry);
    }
    const std::vector<PlacedExtent> placed = ExtentsInDeviceOrder(metadata, device);
    std::uint64_t data = 0;
    for (const PlacedExtent& extent : placed) {
        data += extent.length;
    }
    Progress progress(console, "生成 " + EscapeRecordField(metadata.blockDevices[device].name),
                      data);
    for (const PlacedExtent& extent : placed) {
        if (extent.deviceOffset > at) {
            visitor.Hole(at, extent.deviceOffset - at, HoleKind::Unknown);
        }
        CopyBlocks(images.Open(extent.partition), extent.partitionOffset, extent.length, visitor,
                   extent.deviceOffset, blockSize, progress);
        at = extent.deviceOffset + extent.length;
    }
    const std::uint64_t end = metadata.blockDevices[device].size;
    if (end > at) {
        visitor.Hole(at, end - at, HoleKind::Unknown);
    }
}

// Bytes that block device `device` stores once written raw: its metadata
// area and its extents.
std::uint64_t StoredBytes(const LpGeometry& geometry, const LpMetadata& metadata,
                          std::uint32_t device) {
    std::uint64_t bytes = device == 0 ? MetadataAreaSize(geometry) : 0;
    for (const PlacedExtent& extent : ExtentsInDeviceOrder(metadata, device)) {
        bytes += extent.length;
    }
    return bytes;
}

// Whether two outputs would be one file: the same name (letter case aside,
// as on Windows) in the same folder.
bool SameOutput(const std::string& a, const std::string& b) {
    return AsciiLowerCase(BaseName(a)) == AsciiLowerCase(BaseName(b)) &&
           LiesWithin(ParentPath(a), ParentPath(b)) && LiesWithin(ParentPath(b), ParentPath(a));
}

// One output per block device, none of them an input or another's.
void RequireOutputsFor(const LpMetadata& metadata, const std::vector<std::string>& outputs,
                       const std::vector<std::string>& inputs) {
    if (outputs.size() != metadata.blockDevices.size()) {
        std::string devices;
        for (const LpBlockDevice& device : metadata.blockDevices) {
            devices += (devices.empty() ? "" : "、") + EscapeRecordField(device.name);
        }
        throw Failure("这个 super 由 " + std::to_string(metadata.blockDevices.size()) +
                      " 个块设备组成（" + devices + "），需要同样多的输出文件，给出的是 " +
                      std::to_string(outputs.size()) + " 个");
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        RequireNotAnInput(outputs[i], inputs);
        RequireReplaceable(outputs[i]);
        for (std::size_t j = 0; j < i; ++j) {
            if (SameOutput(outputs[i], outputs[j])) {
                throw Failure("输出文件 " + outputs[i] + " 给出了两次");
            }
        }
    }
}

} // namespace

LpMetadata ResizePartitions(const LpMetadata& metadata, const LpGeometry& geometry,
                            const std::vector<std::uint64_t>& sizes, Console& console,
                            std::uint64_t* placementSteps) {
    const std::vector<std::uint64_t> targets = TargetSizes(metadata, geometry, sizes);
    CheckGroups(metadata, targets);
    ExtentLists lists = ExtentsByPartition(metadata);
    // Shrinks first, so that grown partitions may use the space they free.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        ThrowIfStopRequested();
        const std::uint64_t current = SectorsOf(lists[i]) * kLpSectorSize;
        if (targets[i] < current) {
            SayResize(console, metadata.partitions[i], "缩小", current, targets[i]);
            ShrinkTo(lists[i], targets[i] / kLpSectorSize);
        }
    }
    FreeSpace space(metadata, lists);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        ThrowIfStopRequested();
        const std::uint64_t current = SectorsOf(lists[i]) * kLpSectorSize;
        if (targets[i] > current) {
            SayResize(console, metadata.partitions[i], "扩大", current, targets[i]);
            Grow(metadata, lists, i, targets[i] / kLpSectorSize, space);
        }
    }
    if (placementSteps != nullptr) {
        *placementSteps = space.Steps();
    }
    return WithExtents(metadata, lists);
}

std::vector<SuperBuildResult> BuildSuper(const std::string& layoutPath,
                                         const std::vector<std::string>& outputs, bool sparse,
                                         Console& console, const ImageOverrides& overrides) {
    const SuperLayout layout = ReadLayoutRecord(layoutPath);
    PartitionImages images(layout, layoutPath, overrides);
    std::vector<std::string> inputs{layoutPath};
    inputs.insert(inputs.end(), images.Found().begin(), images.Found().end());
    RequireOutputsFor(layout.metadata, outputs, inputs);
    const LpMetadata metadata =
        ResizePartitions(layout.metadata, layout.geometry, WantedSizes(layout, images), console);
    CheckMetadata(metadata, layout.geometry);
    RequireZerosUnderZeroExtents(metadata, images);
    const std::size_t metadataSize = SerializeMetadata(metadata).size();
    if (metadataSize > layout.geometry.metadataMaxSize) {
        throw Failure("元数据（" + std::to_string(metadataSize) + " 字节）超过最大大小 " +
                      std::to_string(layout.geometry.metadataMaxSize) + " 字节");
    }
    const bool sparseOutput = sparse || layout.sparse;
    std::vector<SuperBuildResult> results;
    for (std::uint32_t d = 0; d < outputs.size(); ++d) {
        results.push_back({outputs[d], metadata.blockDevices[d].size, sparseOutput});
        RequireSpace(outputs[d], StoredBytes(layout.geometry, metadata, d),
                     sparseOutput ? 0 : results.back().size);
    }
    const std::uint32_t blockSize = BlockSizeFor(layout.geometry, metadata);
    std::vector<std::unique_ptr<StagedOutput>> staged;
    for (std::uint32_t d = 0; d < outputs.size(); ++d) {
        const SpaceWatch watch(outputs[d]);
        staged.push_back(std::make_unique<StagedOutput>(outputs[d]));
        File& file = staged.back()->Output();
        if (sparseOutput) {
            SparseWriter writer(file, results[d].size, blockSize);
            WriteDevice(layout, metadata, d, images, writer, blockSize, console);
            writer.Finish();
        } else {
            RawImageWriter writer(file);
            WriteDevice(layout, metadata, d, images, writer, blockSize, console);
            writer.Finish(results[d].size);
        }
    }
    for (const auto& output : staged) {
        output->Commit();
    }
    return results;
}

} // namespace tandrel::kit
