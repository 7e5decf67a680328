// The boot jobs: every boot image in boot_files unpacked into boot_files\NAME,
// those folders packed again into done, and a command prompt in boot_files.
#include "avb/avb_image.h"
#include "bootimg/boot_folder.h"
#include "core/failure.h"
#include "io/file.h"
#include "io/path.h"
#include "io/process.h"
#include "jobs/job.h"

#include <array>
#include <cstring>

namespace tandrel::kit {
namespace {

// Lines shown before the prompt opens, naming this program's own commands.
constexpr std::string_view kBootCommands[] = {
    "tandrel-kit boot info IMAGE                 显示启动镜像的头部信息",
    "tandrel-kit boot unpack IMAGE DIR           解包启动镜像到文件夹 DIR",
    "tandrel-kit boot repack DIR OUT.img         把文件夹 DIR 打包为启动镜像",
    "tandrel-kit file-contexts IN.bin OUT        把 file_contexts.bin 转换为文本",
    "tandrel-kit --help                          所有命令的说明",
    "exit                                        关闭命令行",
};

// A missing boot_files folder, or a file with that name, ends the job with a Failure.
std::string BootFiles(JobContext& job) {
    const std::string folder = job.PathOf("boot_files");
    if (PathKind(folder) != EntryKind::Directory) {
        throw Failure("找不到工作文件夹 boot_files：" + folder);
    }
    return folder;
}

// Boot and vendor_boot images start with their magic ("ANDROID!", "VNDRBOOT").
bool StartsLikeBootImage(const std::string& path) {
    // ReadAt returns the count read; a file shorter than eight bytes is not taken as a boot image.
    std::array<std::uint8_t, 8> magic{};
    File file = File::OpenRead(path);
    if (file.ReadAt(0, magic) != magic.size()) {
        return false;
    }
    return std::memcmp(magic.data(), "ANDROID!", 8) == 0 ||
           std::memcmp(magic.data(), "VNDRBOOT", 8) == 0;
}

// Unpacked boot folders: those holding a header.txt.
std::vector<std::string> UnpackedFolders(const std::string& bootFiles) {
    std::vector<std::string> names;
    for (const DirectoryEntry& entry : ListDirectory(bootFiles)) {
        // Dot-named folders are skipped; only those holding a regular header.txt are repacked.
        if (entry.kind == EntryKind::Directory && entry.name.front() != '.' &&
            PathKind(JoinPath(JoinPath(bootFiles, entry.name), "header.txt")) == EntryKind::File) {
            names.push_back(entry.name);
        }
    }
    return names;
}

} // namespace

void UnpackBootImgJob(JobContext& job) {
    const std::string bootFiles = BootFiles(job);
    const std::vector<std::string> images = FilesEndingIn(bootFiles, ".img");
    if (images.empty()) {
        job.NothingToDo("boot_files 中没有 *.img 文件。请先把 boot.img（或 recovery.img、"
                        "vendor_boot.img、init_boot.img）放进 boot_files 文件夹。");
        return;
    }
    job.SayFound("镜像", images);
    for (const std::string& file : images) {
        const std::string image = JoinPath(bootFiles, file);
        job.Out().Say("");
        job.Out().Say("解包 " + file);
        try {
            // vbmeta images are set apart with their own note before the magic test runs.
            if (IsVbmetaImageFile(image)) {
                job.SkippedVbmeta(image);
                continue;
            }
            if (!StartsLikeBootImage(image)) {
                job.Skipped(image, "不是启动镜像（没有 ANDROID! 或 VNDRBOOT 头）");
                continue;
            }
            const std::string folder = UnpackFolder(bootFiles, StemOf(file));
            // If MayReplace declines an existing folder, the image is passed over without a
            // failure.
            if (!job.MayReplace(folder)) {
                continue;
            }
            UnpackBootImage(image, folder, job.Out());
            job.Produced(folder, File::OpenRead(image).Size());
        } catch (const Failure& failure) {
            job.Failed(image, failure.what());
        }
    }
}

void RepackBootImgJob(JobContext& job) {
    const std::string bootFiles = BootFiles(job);
    const std::vector<std::string> names = UnpackedFolders(bootFiles);
    if (names.empty()) {
        job.NothingToDo("boot_files 中没有解包后的启动镜像文件夹（含 header.txt）。请先解包 "
                        "boot.img。");
        return;
    }
    job.SayFound("解包后的启动镜像", names);
    const std::string done = job.PathOf("done");
    CreateDirectories(done);
    for (const std::string& name : names) {
        const std::string folder = JoinPath(bootFiles, name);
        const std::string output = JoinPath(done, name + ".img");
        job.Out().Say("");
        job.Out().Say("打包 " + name);
        try {
            // Runs before MayReplace, so its Failure comes before any question about replacing the
            // output.
            RequireNoLinkBelow(done, output);
            if (!job.MayReplace(output)) {
                continue;
            }
            RepackBootImage(folder, output, job.Out());
            // The size reported is the repacked image's, read from the output once RepackBootImage
            // returns.
            job.Produced(output, File::OpenRead(output).Size());
        } catch (const Failure& failure) {
            job.Failed(folder, failure.what());
        }
    }
}

void BootPromptJob(JobContext& job) {
    const std::string folder = job.PathOf("boot_files");
    CreateDirectories(folder);
    job.Out().Say("在 " + job.Shown(folder) + " 中打开命令行。可用的命令：");
    for (const std::string_view line : kBootCommands) {
        job.Out().Say("  " + std::string(line));
    }
    job.Out().Say("");
    // Unlike the unpack and repack jobs, this one creates boot_files when it is missing. The
    // executable's folder goes first on the search path, so the commands listed above run by name.
    RunCommandPrompt(folder, ParentPath(ExecutablePath()));
}

} // namespace tandrel::kit
