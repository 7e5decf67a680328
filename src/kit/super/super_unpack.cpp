/*
 * Extracts the chosen partitions of one slot of a super image into files and writes the layout
 * record beside them. UnpackSuper opens the image, checks the slot and the file names, and picks
 * the partitions that have data and may be written. It then checks free space and copies each
 * partition extent by extent into its own StagedOutput. The record text is staged last, and
 * nothing is committed until every partition has been copied.
 */
#include "super/super_unpack.h"

#include "core/failure.h"
#include "image/raw_image.h"
#include "io/file.h"
#include "io/path.h"
#include "io/staged_output.h"
#include "io/volume.h"
#include "records/partition_records.h"
#include "records/safe_names.h"
#include "super/super_image.h"
#include "super/super_layout.h"

#include <algorithm>
#include <memory>
#include <set>

namespace tandrel::kit {
namespace {

// Block size handed to CopyBlocks for every linear extent copied.
constexpr std::uint32_t kHoleBlock = 4096;

// Returns indices in metadata order, not in the order of `names`; a name given twice still yields
// one index. Example: names {vendor, system} with partitions system (0) and vendor (1) gives {0,
// 1}.
std::vector<std::size_t> ChosenPartitions(const LpMetadata& metadata,
                                          const std::vector<std::string>& names) {
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < metadata.partitions.size(); ++i) {
        if (names.empty() ||
            std::find(names.begin(), names.end(), metadata.partitions[i].name) != names.end()) {
            chosen.push_back(i);
        }
    }
    // Runs after the selection so that any name absent from the metadata fails, even when the
    // other names matched.
    for (const std::string& name : names) {
        const bool known = std::any_of(metadata.partitions.begin(), metadata.partitions.end(),
                                       [&](const LpPartition& p) { return p.name == name; });
        if (!known) {
            throw Failure("super 中没有分区 " + EscapeRecordField(name));
        }
    }
    return chosen;
}

// Every image name may be written in the output folder, and no two meet
// (letter case aside, as Windows compares them), nor the layout record.
void CheckImageNames(const SuperLayout& layout, const std::string& recordName) {
    // The record name is reserved and pre-seeded lowercased, so an image name matching it, or two
    // names like System.img and system.img, fail on the second insert.
    const std::string_view reserved[] = {recordName};
    std::set<std::string> taken{AsciiLowerCase(recordName)};
    for (const std::string& image : layout.images) {
        if (!IsUsableDerivedName(image, HostNamePolicy(), reserved) ||
            !taken.insert(AsciiLowerCase(image)).second) {
            throw Failure(
                "super 中的分区名“" + EscapeRecordField(image) +
                "”不能用作文件名（含本系统不允许的字符、以 . 开头，或与其他分区或布局记录重名）");
        }
    }
}

// Counts only Linear extents, because only they are read; the sum feeds both the space check and
// the progress total.
std::uint64_t LinearBytes(const LpMetadata& metadata, std::size_t index) {
    const LpPartition& partition = metadata.partitions[index];
    std::uint64_t bytes = 0;
    for (std::uint32_t e = 0; e < partition.extentCount; ++e) {
        const LpExtent& extent = metadata.extents[partition.firstExtent + e];
        if (extent.type == LpExtentType::Linear) {
            bytes += extent.sectors * kLpSectorSize;
        }
    }
    return bytes;
}

// `at` advances past every extent, linear or not, so a non-linear extent leaves its range
// unwritten and Finish gets the partition's full length. Example: a linear extent of 8 sectors
// then a non-linear one of 16 gives Finish(24 sectors' worth of bytes).
void WritePartition(SuperImage& image, const LpMetadata& metadata, std::size_t index, File& output,
                    Progress& progress) {
    RawImageWriter writer(output);
    const LpPartition& partition = metadata.partitions[index];
    std::uint64_t at = 0;
    for (std::uint32_t e = 0; e < partition.extentCount; ++e) {
        const LpExtent& extent = metadata.extents[partition.firstExtent + e];
        const std::uint64_t length = extent.sectors * kLpSectorSize;
        if (extent.type == LpExtentType::Linear) {
            // The source device is chosen by targetSource, and the read starts targetData sectors
            // into it.
            CopyBlocks(*image.devices[extent.targetSource], extent.targetData * kLpSectorSize,
                       length, writer, at, kHoleBlock, progress);
        }
        at += length;
    }
    writer.Finish(at);
}

// A build writes the unpacked slot's metadata into every slot: say so when
// the image's slots differ.
void NoteDifferentSlots(const SuperImage& image, std::uint32_t slot, Console& console) {
    // The chosen slot is compared too (it matches itself); the return keeps it to one message
    // however many slots differ.
    for (const LpMetadata& other : image.slots) {
        if (other != image.slots[slot]) {
            console.Say("注意：各槽位的元数据不同；由布局记录重新打包时，每个槽位都写入槽位 " +
                        std::to_string(slot) + " 的元数据");
            return;
        }
    }
}

// The text becomes visible only when the caller commits the returned output.
std::unique_ptr<StagedOutput> StageText(const std::string& path, const std::string& text) {
    auto staged = std::make_unique<StagedOutput>(path);
    staged->Output().Write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return staged;
}

// The callback is consulted only for a path that already exists; with no callback, or no existing
// file, writing goes ahead.
bool MayWrite(const SuperUnpackOptions& options, const std::string& path) {
    return !options.mayReplace || !PathKind(path) || options.mayReplace(path);
}

} // namespace

SuperUnpackResult UnpackSuper(const std::vector<std::string>& inputs, const std::string& outDir,
                              const SuperUnpackOptions& options, Console& console) {
    SuperImage image = OpenSuperImage(inputs, console);
    // Must precede NoteDifferentSlots and LayoutOfSlot, which index image.slots with this slot.
    if (options.slot >= image.slots.size()) {
        throw Failure("槽位 " + std::to_string(options.slot) + " 不存在（该 super 有 " +
                      std::to_string(image.slots.size()) + " 份元数据）");
    }
    NoteDifferentSlots(image, options.slot, console);
    SuperLayout layout = LayoutOfSlot(image, options.slot);
    // Replaces whatever LayoutOfSlot set, so the record names the folder given in the options.
    layout.imageFolder = options.imageFolder;
    const LpMetadata& metadata = layout.metadata;
    // Built from the first input before CheckImageNames, which must keep image names clear of it.
    const std::string recordName = SuperStem(inputs.front()) + "_layout";
    CheckImageNames(layout, recordName);

    SuperUnpackResult result;
    result.layoutPath =
        JoinPath(options.recordFolder.empty() ? outDir : options.recordFolder, recordName);
    RequireNotAnInput(result.layoutPath, inputs);
    RequireReplaceable(result.layoutPath);
    // The record path is checked before being declined; a declined record leaves layoutPath empty
    // and is never staged.
    if (!MayWrite(options, result.layoutPath)) {
        result.layoutPath.clear();
    }
    std::vector<std::size_t> withData;
    std::uint64_t bytes = 0;
    std::uint64_t largest = 0;
    for (const std::size_t i : ChosenPartitions(metadata, options.partitions)) {
        // A super_empty image skips every partition, so only the record can be written.
        if (metadata.partitions[i].extentCount == 0 || image.empty) {
            console.Say("分区 " + EscapeRecordField(metadata.partitions[i].name) + " 没有数据（" +
                        (image.empty ? "super_empty 镜像只有布局" : "空分区") + "），跳过");
            continue;
        }
        const std::string path = JoinPath(outDir, layout.images[i]);
        RequireNotAnInput(path, inputs);
        RequireReplaceable(path);
        if (!MayWrite(options, path)) {
            continue;
        }
        withData.push_back(i);
        bytes += LinearBytes(metadata, i);
        largest = std::max(largest, metadata.PartitionSize(i));
    }
    // Checked before any folder is made or any byte is written.
    RequireSpace(outDir, bytes, largest);
    MadeFolders folders(outDir);
    const SpaceWatch watch(outDir);
    Progress progress(console, "解包 " + std::string(BaseName(inputs.front())), bytes);
    std::vector<std::unique_ptr<StagedOutput>> outputs;
    // Each partition is copied completely before the next output is staged.
    for (const std::size_t i : withData) {
        const std::string path = JoinPath(outDir, layout.images[i]);
        outputs.push_back(std::make_unique<StagedOutput>(path));
        WritePartition(image, metadata, i, outputs.back()->Output(), progress);
        result.images.push_back(path);
    }
    if (!result.layoutPath.empty()) {
        outputs.push_back(StageText(result.layoutPath, LayoutRecordText(layout)));
    }
    // Partitions commit in order, and the record (when staged) commits last.
    for (const auto& output : outputs) {
        output->Commit();
    }
    // Reached only after every commit has returned.
    folders.Keep();
    return result;
}

} // namespace tandrel::kit
