// The partition jobs: images and transfer lists in system_files unpacked into
// system_files\NAME with their records in system_files\config, and those
// folders packed again into done.
#include "avb/avb_image.h"
#include "convert/conversions.h"
#include "core/failure.h"
#include "erofs/erofs_build.h"
#include "erofs/erofs_extract.h"
#include "erofs/erofs_image.h"
#include "ext4/ext4_build.h"
#include "ext4/ext4_extract.h"
#include "ext4/ext4_image.h"
#include "image/image_source.h"
#include "io/file.h"
#include "io/path.h"
#include "io/staged_output.h"
#include "jobs/job.h"
#include "payload/payload_extract.h"
#include "payload/payload_file.h"
#include "records/partition_records.h"
#include "records/safe_names.h"
#include "super/super_build.h"
#include "super/super_image.h"
#include "super/super_layout.h"
#include "super/super_unpack.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

namespace tandrel::kit {
namespace {

constexpr std::string_view kImageSuffix = ".img";
constexpr std::string_view kListSuffix = ".transfer.list";
constexpr std::string_view kFirstPieceSuffix = ".img.0"; // a split super image
constexpr std::string_view kLayoutSuffix = "_layout";
constexpr std::string_view kCompressedImageSuffixes[] = {".img.zst", ".img.lz4", ".img.gz",
                                                         ".img.xz", ".img.bz2"};
constexpr std::string_view kPayloadName = "payload.bin";
constexpr std::string_view kBinSuffix = ".bin";
constexpr std::string_view kZipSuffix = ".zip";
// Partitions of a payload that the boot jobs unpack: they go to boot_files.
constexpr std::string_view kBootImageNames[] = {"boot", "init_boot", "vendor_boot", "recovery",
                                                "vendor_kernel_boot"};
constexpr std::string_view kConfigFolder = "config";
constexpr std::string_view kFileContexts = "file_contexts";
// What system_files holds besides partitions: no partition takes these names.
constexpr std::string_view kOwnNames[] = {kConfigFolder, kFileContexts, "file_contexts.bin"};

std::string ConfigFolder(const std::string& systemFiles) {
    return JoinPath(systemFiles, kConfigFolder);
}

// Refuses a partition whose records would be written through a link.
void RequireNoLinkToConfig(const std::string& systemFiles) {
    RequireNoLinkBelow(systemFiles, ConfigFolder(systemFiles));
}

// Unpacks an EROFS or ext4 image, told apart by its superblock.
void Unpack(JobContext& job, const std::string& image, const std::string& folder,
            const std::string& name, const std::string& source) {
    const std::string systemFiles = SystemFilesFolder(job);
    PartitionExtractOptions options;
    options.configDir = ConfigFolder(systemFiles);
    options.name = name;
    options.source = source;
    const TreeExtractSummary summary = HasErofsSuperblock(image)
                                           ? ExtractErofs(image, folder, options, job.Out())
                                           : ExtractExt4(image, folder, options, job.Out());
    job.Produced(folder, summary.bytes);
}

// The transfer list's data: NAME.new.dat, else NAME.new.dat.br; empty when
// neither is there.
std::string DatOf(const std::string& folder, const std::string& name) {
    for (const char* suffix : {".new.dat", ".new.dat.br"}) {
        const std::string path = JoinPath(folder, name + suffix);
        if (PathKind(path) == EntryKind::File) {
            return path;
        }
    }
    return {};
}

// Partition folders of system_files: every folder with a name an unpack may
// give (not config, not our own temporary ones).
std::vector<std::string> PartitionFolders(const std::string& systemFiles) {
    std::vector<std::string> names;
    for (const DirectoryEntry& entry : ListDirectory(systemFiles)) {
        if (entry.kind == EntryKind::Directory &&
            IsUsableDerivedName(entry.name, HostNamePolicy(), kOwnNames)) {
            names.push_back(entry.name);
        }
    }
    return names;
}

TreeBuildRequest BuildRequestFor(JobContext& job, const std::string& name,
                                 const std::string& output) {
    const std::string systemFiles = SystemFilesFolder(job);
    TreeBuildRequest request;
    request.folder = JoinPath(systemFiles, name);
    request.output = output;
    request.configDir = ConfigFolder(systemFiles);
    request.name = name;
    const std::string supplied = JoinPath(systemFiles, kFileContexts);
    if (PathKind(supplied) == EntryKind::File) {
        request.fileContexts = supplied;
    }
    return request;
}

// True when the partition's parameters record says it came as EROFS.
bool CameAsErofs(const std::string& systemFiles, const std::string& name) {
    const PartitionRecords records = ReadPartitionRecords(ConfigFolder(systemFiles), name);
    return records.Parameter("fs_type") == "erofs";
}

// Builds the partition's folder into `output` in the file system it came in.
void BuildPartition(JobContext& job, const std::string& name, const std::string& output) {
    const TreeBuildRequest request = BuildRequestFor(job, name, output);
    if (CameAsErofs(SystemFilesFolder(job), name)) {
        BuildErofs({request, ""}, job.Out());
    } else {
        BuildExt4({request, std::nullopt}, job.Out());
    }
}

// The partition images a repack built, by partition name, for the super
// images rebuilt after them; the temporary ones go when the job ends.
struct BuiltImages {
    std::map<std::string, std::string> paths;
    std::set<std::string> failed;
    std::vector<std::unique_ptr<StagedPath>> temporary;
};

void RepackToImage(JobContext& job, const std::string& name, BuiltImages& built) {
    const std::string output = JoinPath(job.PathOf("done"), name + ".img");
    RequireNoLinkBelow(job.PathOf("done"), output);
    built.paths[name] = output; // a result the user keeps stands for the partition too
    if (!job.MayReplace(output)) {
        return;
    }
    BuildPartition(job, name, output);
    job.Produced(output, File::OpenRead(output).Size());
}

// NAME.new.dat.br when the partition came as one, NAME.new.dat otherwise.
bool CameAsBrotli(const std::string& systemFiles, const std::string& name) {
    const PartitionRecords records = ReadPartitionRecords(ConfigFolder(systemFiles), name);
    return EndsWithIgnoringCase(records.Parameter("source").value_or(""), ".br");
}

void RepackToDat(JobContext& job, const std::string& name, BuiltImages& built) {
    const std::string done = job.PathOf("done");
    SdatOptions options;
    options.name = name;
    options.brotli = CameAsBrotli(SystemFilesFolder(job), name);
    const std::string dat = JoinPath(done, name + (options.brotli ? ".new.dat.br" : ".new.dat"));
    for (const std::string& output :
         {dat, JoinPath(done, name + ".transfer.list"), JoinPath(done, name + ".patch.dat")}) {
        RequireNoLinkBelow(done, output);
    }
    if (!job.MayReplace(dat)) {
        return;
    }
    auto image = std::make_unique<StagedPath>(JoinPath(done, name + ".img"));
    BuildPartition(job, name, image->Path());
    for (const Output& output : ImageToSdat(image->Path(), done, options, job.Out())) {
        job.Produced(output.path, output.size);
    }
    built.paths[name] = image->Path();
    built.temporary.push_back(std::move(image));
}

// The super layout records in config: STEM_layout, written when a super image
// was unpacked.
std::vector<std::string> LayoutRecords(const std::string& systemFiles) {
    const std::string config = ConfigFolder(systemFiles);
    return PathKind(config) == EntryKind::Directory ? FilesEndingIn(config, kLayoutSuffix)
                                                    : std::vector<std::string>{};
}

// Each partition of the layout whose image this job built takes it; the
// others keep theirs in system_files. A partition whose repack failed stops
// the super: built from its old image, the user's changes would be lost.
ImageOverrides ImagesForSuper(const SuperLayout& layout, const BuiltImages& built) {
    ImageOverrides overrides;
    for (const LpPartition& partition : layout.metadata.partitions) {
        if (built.failed.count(partition.name) != 0) {
            throw Failure("分区 " + partition.name + " 打包失败，不能生成 super");
        }
        const auto found = built.paths.find(partition.name);
        if (found != built.paths.end()) {
            overrides[partition.name] = found->second;
        }
    }
    return overrides;
}

// done\STEM.img from config\STEM_layout, for every layout record.
void RebuildSuperImages(JobContext& job, const BuiltImages& built) {
    const std::string config = ConfigFolder(SystemFilesFolder(job));
    for (const std::string& record : LayoutRecords(SystemFilesFolder(job))) {
        const std::string layoutPath = JoinPath(config, record);
        const std::string output = JoinPath(
            job.PathOf("done"), record.substr(0, record.size() - kLayoutSuffix.size()) + ".img");
        job.Out().Say("");
        job.Out().Say("按布局记录 " + job.Shown(layoutPath) + " 生成 " + job.Shown(output));
        try {
            RequireNoLinkBelow(job.PathOf("done"), output);
            const ImageOverrides images = ImagesForSuper(ReadLayoutRecord(layoutPath), built);
            if (job.MayReplace(output)) {
                const SuperBuildResult result =
                    BuildSuper(layoutPath, {output}, false, job.Out(), images).front();
                job.Produced(output, File::OpenRead(output).Size());
                job.Out().Say(std::string(result.sparse ? "sparse 镜像，" : "原始镜像，") +
                              "展开后 " + std::to_string(result.size) + " 字节");
            }
        } catch (const Failure& failure) {
            job.Failed(layoutPath, failure.what());
        }
    }
}

using Repack = void (*)(JobContext&, const std::string&, BuiltImages&);

// Runs `repack` for every partition folder, a failure ending that partition
// only, then rebuilds the super images recorded.
void RepackEach(JobContext& job, Repack repack) {
    const std::vector<std::string> names = PartitionFolders(SystemFilesFolder(job));
    if (names.empty()) {
        job.NothingToDo("system_files 中没有解包后的分区文件夹。请先解包 system.img 或 "
                        "system.new.dat。");
        return;
    }
    job.SayFound("分区", names);
    CreateDirectories(job.PathOf("done"));
    BuiltImages built;
    for (const std::string& name : names) {
        job.Out().Say("");
        job.Out().Say("打包 " + name);
        try {
            repack(job, name, built);
        } catch (const Failure& failure) {
            built.failed.insert(name);
            built.paths.erase(name);
            job.Failed(JoinPath(SystemFilesFolder(job), name), failure.what());
        }
    }
    RebuildSuperImages(job, built);
}

// The images of system_files sorted by what they hold.
struct SystemImages {
    std::vector<std::string> supers;     // super images, split ones by their first piece
    std::vector<std::string> empties;    // super_empty images: a layout without data
    std::vector<std::string> partitions; // the rest
};

SuperKind SuperKindOrNone(const std::string& path) {
    try {
        return SuperKindOf(path);
    } catch (const Failure&) {
        return SuperKind::None; // unreadable: its unpack says why
    }
}

// The partition images of system_files: every NAME.img, and NAME.img
// compressed (.zst, .lz4, .gz, .xz, .bz2) where no NAME.img stands beside it.
std::vector<std::string> PartitionImages(JobContext& job, const std::string& systemFiles) {
    std::vector<std::string> images = FilesEndingIn(systemFiles, kImageSuffix);
    std::set<std::string> names;
    for (const std::string& image : images) {
        names.insert(AsciiLowerCase(ImageStemOf(image)));
    }
    for (const std::string_view suffix : kCompressedImageSuffixes) {
        for (const std::string& file : FilesEndingIn(systemFiles, suffix)) {
            if (names.insert(AsciiLowerCase(ImageStemOf(file))).second) {
                images.push_back(file);
            } else {
                job.Out().Say("跳过 " + file + "：旁边已有同名的分区镜像");
            }
        }
    }
    return images;
}

// The images of system_files by what they hold; a split super image counts
// by its first piece.
SystemImages SortImages(JobContext& job, const std::string& systemFiles) {
    SystemImages sorted;
    for (const std::string& file : PartitionImages(job, systemFiles)) {
        switch (SuperKindOrNone(JoinPath(systemFiles, file))) {
        case SuperKind::Full:
            sorted.supers.push_back(file);
            break;
        case SuperKind::Empty:
            sorted.empties.push_back(file);
            break;
        case SuperKind::None:
            sorted.partitions.push_back(file);
            break;
        }
    }
    for (const std::string& piece : FilesEndingIn(systemFiles, kFirstPieceSuffix)) {
        if (SuperKindOrNone(JoinPath(systemFiles, piece)) == SuperKind::Full) {
            sorted.supers.push_back(piece);
        }
    }
    return sorted;
}

// Unpacks a super image into its partition images in system_files and its
// layout record in config; returns the images' file names.
std::vector<std::string> UnpackSuperImage(JobContext& job, const std::string& systemFiles,
                                          const std::string& file) {
    const std::string image = JoinPath(systemFiles, file);
    job.Out().Say("");
    job.Out().Say("解包 super 镜像 " + file);
    std::vector<std::string> written;
    try {
        RequireNoLinkToConfig(systemFiles);
        SuperUnpackOptions options;
        options.recordFolder = ConfigFolder(systemFiles);
        options.imageFolder = "..";
        options.mayReplace = [&job](const std::string& path) { return job.MayReplace(path); };
        CreateDirectories(options.recordFolder);
        const SuperUnpackResult result = UnpackSuper({image}, systemFiles, options, job.Out());
        for (const std::string& path : result.images) {
            job.Produced(path, File::OpenRead(path).Size());
            written.emplace_back(BaseName(path));
        }
        if (!result.layoutPath.empty()) {
            job.Produced(result.layoutPath, File::OpenRead(result.layoutPath).Size());
        }
    } catch (const Failure& failure) {
        job.Failed(image, failure.what());
    }
    return written;
}

void UnpackPartitionImage(JobContext& job, const std::string& systemFiles,
                          const std::string& file) {
    const std::string image = JoinPath(systemFiles, file);
    const std::string name = ImageStemOf(file);
    job.Out().Say("");
    job.Out().Say("解包 " + file);
    try {
        if (IsVbmetaImageFile(image)) {
            job.SkippedVbmeta(image);
            return;
        }
        if (!HasExt4Superblock(image) && !HasErofsSuperblock(image)) {
            job.Skipped(image, "不含 ext4 或 EROFS 文件系统（如 vbmeta、dtbo），保持原样");
            return;
        }
        const std::string folder = UnpackFolder(systemFiles, name, kOwnNames);
        RequireNoLinkToConfig(systemFiles);
        if (job.MayReplace(folder)) {
            Unpack(job, image, folder, name, file);
        }
    } catch (const Failure& failure) {
        job.Failed(image, failure.what());
    }
}

// payload.bin and the zips holding one (OTA packages) in system_files.
std::vector<std::string> PayloadFiles(JobContext& job, const std::string& systemFiles) {
    std::vector<std::string> payloads;
    for (const std::string& file : FilesEndingIn(systemFiles, kBinSuffix)) {
        if (AsciiLowerCase(file) == kPayloadName) {
            payloads.push_back(file);
        }
    }
    for (const std::string& file : FilesEndingIn(systemFiles, kZipSuffix)) {
        const std::string path = JoinPath(systemFiles, file);
        try {
            if (ZipHoldsPayload(path)) {
                payloads.push_back(file);
            } else {
                job.Skipped(path, "ZIP 中没有 payload.bin，不是 A/B 设备的 OTA 包");
            }
        } catch (const Failure& failure) {
            job.Failed(path, failure.what());
        }
    }
    return payloads;
}

bool IsBootImageName(const std::string& partition) {
    return std::find(std::begin(kBootImageNames), std::end(kBootImageNames),
                     AsciiLowerCase(partition)) != std::end(kBootImageNames);
}

// Extracts one payload: boot-type images into boot_files, the rest into
// system_files; an incremental one takes the old images from both.
void ExtractPayloadFile(JobContext& job, const std::string& systemFiles, const std::string& file) {
    const std::string path = JoinPath(systemFiles, file);
    const std::string bootFiles = job.PathOf("boot_files");
    job.Out().Say("");
    job.Out().Say("解包 OTA 包 " + file);
    try {
        PayloadExtractOptions options;
        options.sourceFolders = {systemFiles, bootFiles};
        options.outputFolder = [&](const std::string& name) {
            return IsBootImageName(name) ? bootFiles : systemFiles;
        };
        options.mayReplace = [&job](const std::string& output) { return job.MayReplace(output); };
        options.replaceSources = true;
        const PayloadExtractResult result = ExtractPayload(path, options, job.Out());
        for (const std::string& image : result.written) {
            job.Produced(image, File::OpenRead(image).Size());
        }
        for (const PayloadPartitionFailure& failure : result.failed) {
            job.Failed(path, failure.message);
        }
    } catch (const Failure& failure) {
        job.Failed(path, failure.what());
    }
}

} // namespace

void UnpackSystemImgJob(JobContext& job) {
    const std::string systemFiles = SystemFilesFolder(job);
    const std::vector<std::string> payloads = PayloadFiles(job, systemFiles);
    if (!payloads.empty()) {
        job.SayFound("OTA 包", payloads);
    }
    for (const std::string& payload : payloads) {
        ExtractPayloadFile(job, systemFiles, payload);
    }
    SystemImages images = SortImages(job, systemFiles);
    if (images.supers.empty() && images.empties.empty() && images.partitions.empty()) {
        if (payloads.empty()) {
            job.NothingToDo("system_files 中没有 *.img 文件。请先把 NAME.img（原始或 sparse）、"
                            "super.img 或 OTA 包（payload.bin 或含它的 ZIP）放进 system_files "
                            "文件夹。");
        }
        return;
    }
    if (!images.supers.empty()) {
        job.SayFound("super 镜像", images.supers);
    }
    for (const std::string& file : images.supers) {
        for (const std::string& partition : UnpackSuperImage(job, systemFiles, file)) {
            if (std::find(images.partitions.begin(), images.partitions.end(), partition) ==
                images.partitions.end()) {
                images.partitions.push_back(partition);
            }
        }
    }
    for (const std::string& file : images.empties) {
        job.Skipped(JoinPath(systemFiles, file),
                    "super_empty 镜像只有布局，没有分区数据（可用 tandrel-kit super build "
                    "由它和分区镜像生成 super.img）");
    }
    if (!images.partitions.empty()) {
        job.SayFound("分区", images.partitions);
    }
    for (const std::string& file : images.partitions) {
        UnpackPartitionImage(job, systemFiles, file);
    }
}

void UnpackSystemNewDatJob(JobContext& job) {
    const std::string systemFiles = SystemFilesFolder(job);
    const std::vector<std::string> lists = FilesEndingIn(systemFiles, kListSuffix);
    if (lists.empty()) {
        job.NothingToDo("system_files 中没有 *.transfer.list 文件。请先把刷机包里的 "
                        "NAME.transfer.list 和 NAME.new.dat（或 .new.dat.br）放进 system_files "
                        "文件夹。");
        return;
    }
    job.SayFound("分区", lists);
    for (const std::string& file : lists) {
        const std::string list = JoinPath(systemFiles, file);
        const std::string name = file.substr(0, file.size() - kListSuffix.size());
        job.Out().Say("");
        job.Out().Say("解包 " + name);
        try {
            const std::string folder = UnpackFolder(systemFiles, name, kOwnNames);
            RequireNoLinkToConfig(systemFiles);
            const std::string dat = DatOf(systemFiles, name);
            if (dat.empty()) {
                throw Failure("缺少 " + name + ".new.dat 或 " + name + ".new.dat.br");
            }
            if (job.MayReplace(folder)) {
                const StagedPath image(JoinPath(systemFiles, name + ".img"));
                SdatToImage(list, dat, image.Path(), job.Out());
                Unpack(job, image.Path(), folder, name, std::string(BaseName(dat)));
            }
        } catch (const Failure& failure) {
            job.Failed(list, failure.what());
        }
    }
}

void RepackImageJob(JobContext& job) {
    RepackEach(job, RepackToImage);
}

void RepackDatJob(JobContext& job) {
    RepackEach(job, RepackToDat);
}

} // namespace tandrel::kit
