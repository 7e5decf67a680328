// The partition jobs: images and transfer lists in system_files unpacked into
// system_files\NAME with their records in system_files\config, and those
// folders packed again into done.
#include "convert/conversions.h"
#include "core/failure.h"
#include "erofs/erofs_build.h"
#include "erofs/erofs_extract.h"
#include "erofs/erofs_image.h"
#include "ext4/ext4_build.h"
#include "ext4/ext4_extract.h"
#include "image/image_source.h"
#include "io/file.h"
#include "io/path.h"
#include "io/staged_output.h"
#include "jobs/job.h"
#include "records/partition_records.h"
#include "records/safe_names.h"

#include <set>

namespace tandrel::kit {
namespace {

constexpr std::string_view kImageSuffix = ".img";
constexpr std::string_view kListSuffix = ".transfer.list";
constexpr std::string_view kCompressedImageSuffixes[] = {".img.zst", ".img.lz4", ".img.gz",
                                                         ".img.xz", ".img.bz2"};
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

void RepackToImage(JobContext& job, const std::string& name) {
    const std::string output = JoinPath(job.PathOf("done"), name + ".img");
    RequireNoLinkBelow(job.PathOf("done"), output);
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

void RepackToDat(JobContext& job, const std::string& name) {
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
    const StagedPath image(JoinPath(done, name + ".img"));
    BuildPartition(job, name, image.Path());
    for (const Output& output : ImageToSdat(image.Path(), done, options, job.Out())) {
        job.Produced(output.path, output.size);
    }
}

// Runs `repack` for every partition folder, a failure ending that partition only.
void RepackEach(JobContext& job, void (*repack)(JobContext&, const std::string&)) {
    const std::vector<std::string> names = PartitionFolders(SystemFilesFolder(job));
    if (names.empty()) {
        job.NothingToDo("system_files 中没有解包后的分区文件夹。请先解包 system.img 或 "
                        "system.new.dat。");
        return;
    }
    job.SayFound("分区", names);
    CreateDirectories(job.PathOf("done"));
    for (const std::string& name : names) {
        job.Out().Say("");
        job.Out().Say("打包 " + name);
        try {
            repack(job, name);
        } catch (const Failure& failure) {
            job.Failed(JoinPath(SystemFilesFolder(job), name), failure.what());
        }
    }
}

} // namespace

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

void UnpackSystemImgJob(JobContext& job) {
    const std::string systemFiles = SystemFilesFolder(job);
    const std::vector<std::string> images = PartitionImages(job, systemFiles);
    if (images.empty()) {
        job.NothingToDo("system_files 中没有 *.img 文件。请先把 NAME.img（原始或 sparse）放进 "
                        "system_files 文件夹。");
        return;
    }
    job.SayFound("分区", images);
    for (const std::string& file : images) {
        const std::string image = JoinPath(systemFiles, file);
        const std::string name = ImageStemOf(file);
        job.Out().Say("");
        job.Out().Say("解包 " + file);
        try {
            const std::string folder = UnpackFolder(systemFiles, name, kOwnNames);
            RequireNoLinkToConfig(systemFiles);
            if (job.MayReplace(folder)) {
                Unpack(job, image, folder, name, file);
            }
        } catch (const Failure& failure) {
            job.Failed(image, failure.what());
        }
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
