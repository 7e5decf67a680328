// The boot job: a command prompt in boot_files with the tool kit on its path.
#include "core/failure.h"
#include "io/file.h"
#include "io/path.h"
#include "io/process.h"
#include "jobs/job.h"

namespace tandrel::kit {
namespace {

constexpr std::string_view kBootCommands[] = {
    "tandrel-kit boot info IMAGE                 显示启动镜像的头部信息",
    "tandrel-kit boot unpack IMAGE DIR           解包启动镜像到文件夹 DIR",
    "tandrel-kit boot repack DIR OUT.img         把文件夹 DIR 打包为启动镜像",
    "tandrel-kit file-contexts IN.bin OUT        把 file_contexts.bin 转换为文本",
    "tandrel-kit --help                          所有命令的说明",
    "exit                                        关闭命令行",
};

} // namespace

void BootPromptJob(JobContext& job) {
    const std::string folder = job.PathOf("boot_files");
    CreateDirectories(folder);
    job.Out().Say("在 " + job.Shown(folder) + " 中打开命令行。可用的命令：");
    for (const std::string_view line : kBootCommands) {
        job.Out().Say("  " + std::string(line));
    }
    job.Out().Say("");
    RunCommandPrompt(folder, ParentPath(ExecutablePath()));
}

} // namespace tandrel::kit
