#include "jobs/job.h"
#include "jobs/job_names.h"

#include "console/progress.h"
#include "core/failure.h"
#include "io/file.h"
#include "io/path.h"
#include "records/partition_records.h"
#include "records/safe_names.h"

#include <array>

namespace tandrel::kit {
namespace {

constexpr std::array kJobs = {
    JobSpec{"convert_(system.new.dat.br).dat", "把 system_files 中的 *.new.dat.br 解压为 *.new.dat",
            ConvertNewDatBrJob},
    JobSpec{"unpack_system.img", "把 system_files 中的 *.img 解包到 system_files\\NAME",
            UnpackSystemImgJob},
    JobSpec{"unpack_system.new.dat",
            "把 system_files 中的 *.new.dat（或 .new.dat.br）解包到 system_files\\NAME",
            UnpackSystemNewDatJob},
    JobSpec{"repack_(system.img).img", "把 system_files 中解包的分区打包为 done\\NAME.img",
            RepackImageJob},
    JobSpec{"repack_(system.new.dat).img", "把 system_files 中解包的分区打包为 done\\NAME.img",
            RepackImageJob},
    JobSpec{"repack_(system.img).dat",
            "把 system_files 中解包的分区打包为 done\\NAME.new.dat 和 NAME.transfer.list",
            RepackDatJob},
    JobSpec{"repack_(system.new.dat).dat",
            "把 system_files 中解包的分区打包为 done\\NAME.new.dat 和 NAME.transfer.list",
            RepackDatJob},
    JobSpec{"unpack_boot.img", "把 boot_files 中的启动镜像解包到 boot_files\\NAME",
            UnpackBootImgJob},
    JobSpec{"repack_(boot.img)", "把 boot_files 中解包的启动镜像打包为 done\\NAME.img",
            RepackBootImgJob},
    JobSpec{"boot", "在 boot_files 中打开命令行，可以使用工具包的启动镜像命令", BootPromptJob},
    JobSpec{"convert_file_contexts.bin",
            "把 system_files 和 boot_files 中的 file_contexts.bin 转换为文本 file_contexts",
            ConvertFileContextsBinJob},
    JobSpec{"extract_file_contexts",
            "把解包出的 boot 内存盘和分区中的 SELinux file_contexts 合并到 "
            "system_files\\file_contexts",
            ExtractFileContextsJob},
    JobSpec{"Eliminate",
            "清除所有工作目录（system_files、boot_files、done、g-apktool）中的内容，文件夹本身"
            "保留；先列出并要求输入 y 确认；都已是空的时直接成功结束",
            EliminateJob},
    JobSpec{"Uninstall",
            "按 bin\\tools\\tandrel-files.txt 卸载 Tandrel 的文件；Tandrel 文件夹中你自己的文件"
            "另外询问，默认保留；工具目录变空时也删除",
            UninstallJob},
    JobSpec{"adb", "在 bin\\ADB 中打开命令行，可以使用 adb", AdbPromptJob},
    JobSpec{"apktool_d_apk", "用 apktool 反编译 g-apktool 中的每个 *.apk 到 g-apktool\\NAME",
            ApktoolDecompileJob},
    JobSpec{"apktool_b_apk", "用 apktool 把 g-apktool 中反编译的文件夹回编译为 done\\NAME.apk",
            ApktoolBuildJob},
    JobSpec{"apktool_if_apk", "用 apktool 安装 g-apktool 中的框架 APK（framework-res.apk）",
            ApktoolFrameworkJob},
    JobSpec{"apktool", "在 g-apktool 中打开命令行，可以使用 apktool 命令", ApktoolPromptJob},
    JobSpec{"install_java", "查找或安装 Java，并为当前用户设置 JAVA_HOME 和 Path", InstallJavaJob},
};

std::string NativeSeparators(std::string_view path) {
    std::string text(path);
    for (char& c : text) {
        if (c == '/' || c == '\\') {
            c = kPathSeparator;
        }
    }
    return text;
}

} // namespace

JobContext::JobContext(Console& console, JobOptions options)
    : console_(console), options_(std::move(options)), start_(std::chrono::steady_clock::now()) {}

std::string JobContext::PathOf(std::string_view relative) const {
    return JoinPath(options_.root, NativeSeparators(relative));
}

std::string JobContext::Shown(const std::string& path) const {
    const std::string root = JoinPath(options_.root, "");
    if (path.rfind(root, 0) == 0) {
        return path.substr(root.size());
    }
    return path;
}

bool JobContext::Confirm(std::string_view question) {
    ThrowIfStopRequested(); // a stopped job asks nothing more
    if (options_.assumeYes) {
        console_.Say(std::string(question) + "y（--yes）");
        return true;
    }
    const std::optional<std::string> answer = console_.Ask(question);
    if (!answer) {
        console_.Say("");
        return false;
    }
    const std::string word = AsciiLowerCase(*answer);
    return word == "y" || word == "yes" || word == "是";
}

void JobContext::SayFound(std::string_view what, const std::vector<std::string>& items) {
    console_.Say("找到 " + std::to_string(items.size()) + " 个" + std::string(what) + "：");
    for (const std::string& item : items) {
        console_.Say("  " + item);
    }
}

bool JobContext::MayReplace(const std::string& path) {
    if (PathKind(path) && !Confirm(Shown(path) + " 已存在。输入 y 覆盖，直接回车跳过：")) {
        Skipped(path, "已存在，未覆盖");
        return false;
    }
    return true;
}

void JobContext::Produced(const std::string& path, std::uint64_t size) {
    console_.Say("已生成 " + Shown(path) + "（" + FormatSize(size) + "）");
    produced_.push_back({path, FormatSize(size)});
}

void JobContext::Skipped(const std::string& path, std::string_view why) {
    console_.Say("跳过 " + Shown(path) + "：" + std::string(why));
    skipped_.push_back({path, std::string(why)});
}

void JobContext::Failed(const std::string& path, std::string_view why) {
    ListFailed(path, why);
    if (StopRequested()) {
        throw Stopped{};
    }
}

void JobContext::ListFailed(const std::string& path, std::string_view why) {
    console_.Warn("失败 " + Shown(path) + "：" + std::string(why));
    failed_.push_back({path, std::string(why)});
}

void JobContext::NothingToDo(std::string_view why) {
    nothing_ = why;
}

int JobContext::Finish() {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    console_.Say("");
    console_.Say("======== 结果 ========");
    if (!nothing_.empty()) {
        console_.Warn(nothing_);
    }
    auto list = [&](std::string_view heading, const std::vector<Entry>& entries) {
        if (entries.empty()) {
            return;
        }
        console_.Say(std::string(heading));
        for (const Entry& entry : entries) {
            console_.Say("  " + Shown(entry.path) + "（" + entry.note + "）");
        }
    };
    list("已生成：", produced_);
    list("已跳过：", skipped_);
    list("失败：", failed_);
    console_.Say("用时 " + FormatDuration(seconds));
    if (!failed_.empty() || !nothing_.empty()) {
        console_.Say(failed_.empty() ? "没有完成任何工作。" : "有任务失败，请查看上面的信息。");
        return 1;
    }
    return 0;
}

std::string SystemFilesFolder(JobContext& job) {
    const std::string folder = job.PathOf("system_files");
    if (PathKind(folder) != EntryKind::Directory) {
        throw Failure("找不到工作文件夹 system_files：" + folder);
    }
    return folder;
}

std::vector<std::string> FilesEndingIn(const std::string& folder, std::string_view suffix) {
    std::vector<std::string> names;
    for (const DirectoryEntry& entry : ListDirectory(folder)) {
        if (entry.kind == EntryKind::File && entry.name.size() > suffix.size() &&
            EndsWithIgnoringCase(entry.name, suffix)) {
            names.push_back(entry.name);
        }
    }
    return names;
}

std::string UnpackFolder(const std::string& folder, const std::string& name,
                         std::span<const std::string_view> reserved) {
    if (!IsUsableDerivedName(name, HostNamePolicy(), reserved)) {
        throw Failure("“" + EscapeRecordField(name) +
                      "”不能用作文件夹名（为空、以 . 开头、含有本系统不允许的字符，或是工具包"
                      "自己的文件名），请给文件改名");
    }
    const std::string path = JoinPath(folder, name);
    RequireNoLinkBelow(folder, path);
    const std::optional<EntryKind> kind = PathKind(path);
    if (kind && kind != EntryKind::Directory) {
        throw Failure("已有同名的文件（不是文件夹），不会替换它：" + path + "，请给文件改名");
    }
    return path;
}

std::span<const JobSpec> Jobs() {
    return kJobs;
}

const JobSpec* FindJob(std::string_view name) {
    for (const JobSpec& job : kJobs) {
        if (AsciiLowerCase(job.name) == AsciiLowerCase(name)) {
            return &job;
        }
    }
    return nullptr;
}

bool HasJob(std::string_view name) {
    return FindJob(name) != nullptr;
}

int RunJob(const JobSpec& spec, const JobOptions& options, Console& console) {
    JobContext job(console, options);
    console.Say("Tandrel 工具包：" + std::string(spec.title));
    console.Say("工具目录：" + options.root);
    console.Say("");
    try {
        spec.run(job);
    } catch (const JobContext::Stopped&) {
        // the item at hand is listed; the rest is left alone
    } catch (const Failure& failure) {
        job.ListFailed(options.root, failure.what());
    }
    return job.Finish();
}

} // namespace tandrel::kit
