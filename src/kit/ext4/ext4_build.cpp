/*
 * Turns a planned tree into an ext4 image file. Parameters come from the partition's records, or
 * Android defaults when there are none, and an explicit size overrides them. The size is checked
 * against an estimate from the plan's totals. Ext4Builder then builds the image, and a fresh
 * builder is started at a larger size when one runs out of room. The image is built at a staged
 * path: it is either converted to a sparse copy at the output or committed there. Fill walks the
 * plan in order, so each entry's parent must come earlier, and it adds hard links only after every
 * inode exists.
 */
#include "ext4/ext4_build.h"

#include "console/progress.h"
#include "convert/conversions.h"
#include "core/failure.h"
#include "core/utf8.h"
#include "ext4/ext4_builder.h"
#include "io/file.h"
#include "io/path.h"
#include "io/staged_output.h"
#include "io/volume.h"
#include "records/capabilities.h"
#include "records/partition_records.h"
#include "records/safe_names.h"
#include "records/tree_plan.h"

#include <charconv>
#include <chrono>
#include <unordered_map>
#include <vector>

namespace tandrel::kit {
namespace {

// "size" wins over "image_size" when both are recorded. The journal is on only for the exact text
// "yes"; any other value, such as "no", leaves it off.
Ext4BuildParameters RecordedParameters(const PartitionRecords& records, const std::string& file) {
    const ParameterReader read(records, file);
    Ext4BuildParameters params;
    params.sizeBytes = records.Parameter("size") ? read.Number("size") : read.Number("image_size");
    params.blockSize = read.Number32("block_size");
    params.inodeSize = read.Number32("inode_size");
    params.inodeCount = read.Number32("inode_count");
    params.blocksPerGroup = read.Number32("blocks_per_group");
    params.flexBgSize = read.Number32("flex_bg_size");
    params.reservedBlocks = read.Number("reserved_blocks");
    params.features = read.Text("features");
    params.journal = read.Text("journal") == "yes";
    params.uuid = read.Uuid("uuid");
    params.volumeName = read.EscapedText("volume_name");
    params.lastMounted = read.EscapedText("last_mounted");
    params.hashSeed = read.Uuid("hash_seed");
    params.defaultHash = read.Text("default_hash");
    params.created = read.Time("created");
    params.lastWrite = read.Time("last_write");
    return params;
}

// Every entry counts a directory entry, hard links included: 8 header bytes plus the name padded
// to 4, so a 5-byte name costs 8 + 8 = 16. Hard links add no inode, data or attributes because
// they share their target's inode.
Ext4Totals TotalsOf(const std::vector<PlannedEntry>& plan, std::uint32_t blockSize) {
    Ext4Totals totals;
    for (const PlannedEntry& entry : plan) {
        totals.directoryEntryBytes += 8 + ((entry.name.size() + 3) & ~std::size_t{3});
        if (entry.kind == PlannedKind::HardLink) {
            continue;
        }
        ++totals.inodes;
        if (entry.kind == PlannedKind::Directory) {
            ++totals.directories;
        }
        // Rounded up to whole blocks: 5000 bytes at 4096 take 2 blocks, and an empty file takes 0.
        totals.dataBlocks += (entry.size + blockSize - 1) / blockSize;
        // Targets of 60 bytes or more cannot be kept in the inode itself, so they need one data
        // block.
        if (entry.kind == PlannedKind::Symlink && entry.target.size() >= 60) {
            totals.dataBlocks += 1;
        }
        for (const auto& [name, value] : entry.meta.xattrs) {
            totals.xattrBytes += name.size() + value.size();
        }
    }
    return totals;
}

// The plan records only a modification time, so access, change and creation times all take that
// value.
Ext4Metadata Ext4MetadataOf(const PlannedMetadata& planned) {
    Ext4Metadata meta;
    meta.mode = planned.mode;
    meta.uid = planned.uid;
    meta.gid = planned.gid;
    const Ext4Timestamp time{planned.mtime.seconds, planned.mtime.nanoseconds};
    meta.atime = meta.mtime = meta.ctime = meta.crtime = time;
    meta.xattrs = planned.xattrs;
    return meta;
}

// plan[0] must be the root. Each entry's parent index must point at an earlier directory entry
// whose inode is already in `inodes`, which starts at 0 for unresolved slots.
void Fill(Ext4Builder& builder, const std::vector<PlannedEntry>& plan, Progress& progress) {
    std::vector<Ext4InodeNumber> inodes(plan.size(), 0);
    inodes[0] = builder.Root();
    builder.SetDirectoryMetadata(builder.Root(), Ext4MetadataOf(plan[0].meta));
    for (std::size_t i = 1; i < plan.size(); ++i) {
        const PlannedEntry& entry = plan[i];
        const Ext4InodeNumber parent = inodes[entry.parent];
        switch (entry.kind) {
        case PlannedKind::Directory:
            inodes[i] = builder.AddDirectory(parent, entry.name, Ext4MetadataOf(entry.meta));
            break;
        case PlannedKind::File:
            inodes[i] =
                builder.AddFile(parent, entry.name, Ext4MetadataOf(entry.meta), entry.hostPath);
            // Progress counts file bytes only, matching the total of PlannedFileBytes given when
            // the Progress was made.
            progress.Advance(entry.size);
            break;
        case PlannedKind::Symlink:
            inodes[i] =
                builder.AddSymlink(parent, entry.name, Ext4MetadataOf(entry.meta), entry.target);
            break;
        case PlannedKind::Special:
            inodes[i] = builder.AddSpecial(parent, entry.name, Ext4MetadataOf(entry.meta),
                                           entry.major, entry.minor);
            break;
        case PlannedKind::HardLink:
            break; // after every inode exists
        }
    }
    // A hard link's `linked` entry may come later in the plan than the link, so links wait until
    // all inodes are made.
    for (std::size_t i = 0; i < plan.size(); ++i) {
        if (plan[i].kind == PlannedKind::HardLink) {
            builder.AddHardLink(inodes[plan[i].parent], plan[i].name, inodes[plan[i].linked]);
        }
    }
    // Finish writes and closes the image; the builder cannot be used after it.
    builder.Finish();
}

std::uint64_t NowSeconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Builds into `path` (the image `shown` is made from), growing the size when
// the files do not fit (unless the size was asked for); returns the size used.
// What it writes is checked against the free space first: the image, and a
// sparse copy of it as well when `sparse`.
std::uint64_t BuildGrowingToFit(const std::string& path, const std::string& shown,
                                Ext4BuildParameters params, const std::vector<PlannedEntry>& plan,
                                bool exactSize, bool sparse, Console& console) {
    // A size of 0 means nothing was recorded or asked for, as with AndroidDefaultParameters(0), so
    // the estimate is used as it stands.
    const std::uint64_t needed = EstimateMinimumSize(params, TotalsOf(plan, params.blockSize));
    if (params.sizeBytes == 0) {
        console.Say("镜像大小按文件所需计算（含余量）：" + FormatSize(needed) + "（" +
                    std::to_string(needed) + " 字节）");
        params.sizeBytes = needed;
    } else if (params.sizeBytes < needed) {
        if (exactSize) {
            throw Failure("指定的大小 " + std::to_string(params.sizeBytes) +
                          " 字节放不下这些文件，至少需要 " + std::to_string(needed) + " 字节");
        }
        console.Say("文件放不下原来的大小 " + FormatSize(params.sizeBytes) + "，镜像扩大到 " +
                    FormatSize(needed) + "（" + std::to_string(needed) + " 字节）");
        params.sizeBytes = needed;
    }
    // With `sparse`, the raw image and its sparse copy are on disk together, so twice the estimate
    // is asked for.
    RequireSpace(shown, sparse ? 2 * needed : needed, params.sizeBytes);
    // Attempts 0 to 3 allow three regrowths. Each grows by a quarter and rounds down to a whole
    // block: 1,000,000 bytes with 4096-byte blocks becomes 1,250,000, less its remainder of 720,
    // giving 1,249,280.
    for (int attempt = 0;; ++attempt) {
        try {
            Progress progress(console, "写入 " + std::string(BaseName(shown)),
                              PlannedFileBytes(plan));
            // Each attempt makes a new builder and Progress on the same path, so a failed
            // attempt's partial image is replaced.
            Ext4Builder builder = Ext4Builder::Create(path, params, plan.size());
            Fill(builder, plan, progress);
            return params.sizeBytes;
        } catch (const Ext4NoSpace&) {
            // An asked-for size is never changed, so running out of room there is final.
            if (exactSize || attempt == 3) {
                throw;
            }
            const std::uint64_t grown = params.sizeBytes + params.sizeBytes / 4;
            console.Say("空间不够，镜像扩大到 " + FormatSize(grown) + "（" + std::to_string(grown) +
                        " 字节）后重试");
            params.sizeBytes = grown - grown % params.blockSize;
        }
    }
}

} // namespace

// The record lookup and tree sources come from StartTreeBuild; plan timestamps default to the
// recorded creation time, or the current time when none was recorded.
Ext4BuildResult BuildExt4(const Ext4BuildRequest& request, Console& console) {
    TreeSources sources = StartTreeBuild(request);
    Ext4BuildParameters params;
    if (sources.recorded) {
        params = RecordedParameters(sources.records,
                                    RecordFilePath(request.configDir, request.name, "parameters"));
    } else {
        console.Say("没有找到 " + request.name + " 的记录（" + request.configDir +
                    "），按 Android 的常用参数新建镜像");
        // No size is given here, so BuildGrowingToFit takes the estimate; the recorded mount point
        // stands in for the last-mounted directory.
        params = AndroidDefaultParameters(0);
        params.lastMounted = sources.mountPoint;
    }
    if (request.size) {
        params.sizeBytes = *request.size;
    }
    const std::uint64_t now = NowSeconds();
    std::vector<PlannedEntry> plan =
        PlanTree(request, sources, console, params.created != 0 ? params.created : now);

    const bool sparse = BuildsSparse(request, sources);
    Ext4BuildResult result;
    result.sparse = sparse;
    result.entries = plan.size();
    const SpaceWatch watch(request.output);
    // When sparse, the full image is built beside the output under ".raw" and ImageToSparse writes
    // the output from it; otherwise the staged file itself becomes the output on Commit.
    StagedPath raw(sparse ? request.output + ".raw" : request.output);
    // Passing request.size as exactSize makes an explicitly asked-for size never grow.
    result.size = BuildGrowingToFit(raw.Path(), request.output, params, plan,
                                    request.size.has_value(), sparse, console);
    if (sparse) {
        ImageToSparse(raw.Path(), request.output, console);
    } else {
        raw.Commit();
    }
    result.path = request.output;
    return result;
}

} // namespace tandrel::kit
