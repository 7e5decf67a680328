// The Java installer job: finds an installed Java or installs the JDK the
// user placed in bin\java, then makes it the user's Java (JAVA_HOME and PATH).
#include "core/failure.h"
#include "io/file.h"
#include "io/java_environment.h"
#include "io/path.h"
#include "io/process.h"
#include "jobs/java_runtime.h"
#include "jobs/job.h"
#include "zip/zip_archive.h"

namespace tandrel::kit {
namespace {

constexpr std::string_view kJavaHomeEntry = "%JAVA_HOME%\\bin";
// msiexec's code for a good install that needs a restart to finish.
constexpr int kMsiRestartRequired = 3010;

std::optional<JavaRuntime> UnpackZip(JobContext& job, const std::string& zip) {
    const std::string target = JoinPath(ParentPath(zip), StemOf(zip));
    job.Out().Say("解压 " + job.Shown(zip) + " 到 " + job.Shown(target));
    ExtractZip(zip, target, job.Out());
    return FindJava(job.PathOf(""));
}

std::optional<JavaRuntime> RunMsi(JobContext& job, const std::string& msi) {
    const std::vector<std::string> arguments = {"/i", msi, "/passive"};
    job.Out().Say("安装 " + job.Shown(msi) + "（请在安装程序的窗口中确认）");
    job.Out().Say("> " + CommandLineText("msiexec", arguments));
    const int code = RunProgram("msiexec", arguments, ParentPath(msi));
    if (code != 0 && code != kMsiRestartRequired) {
        throw Failure("安装程序出错（msiexec 退出码 " + std::to_string(code) + "）");
    }
    return FindJava(job.PathOf(""));
}

// Installs the first JDK placed in bin\java that gives a Java: zips first
// (unpacked beside themselves), then MSI installers. Nothing when none was
// placed there; a Failure when none gave a Java.
std::optional<JavaRuntime> InstallPlacedJava(JobContext& job) {
    const std::string folder = job.PathOf("bin/java");
    if (PathKind(folder) != EntryKind::Directory) {
        return std::nullopt;
    }
    const std::vector<std::string> zips = FilesEndingIn(folder, ".zip");
    const std::vector<std::string> msis = FilesEndingIn(folder, ".msi");
    if (zips.empty() && msis.empty()) {
        return std::nullopt;
    }
    using Install = std::optional<JavaRuntime> (*)(JobContext&, const std::string&);
    const std::pair<const std::vector<std::string>*, Install> kinds[] = {{&zips, UnpackZip},
                                                                         {&msis, RunMsi}};
    for (const auto& [files, install] : kinds) {
        for (const std::string& file : *files) {
            const std::string path = JoinPath(folder, file);
            try {
                if (std::optional<JavaRuntime> java = install(job, path)) {
                    return java;
                }
                job.Failed(path, "安装后仍找不到 Java（bin\\java.exe）");
            } catch (const Failure& failure) {
                job.Failed(path, failure.what());
            }
        }
    }
    throw Failure("bin\\java 中的安装包都没有装好 Java。");
}

void SetUserJava(JobContext& job, const JavaRuntime& java) {
    if (java.home.empty()) {
        job.Out().Say("这个 Java 已在 PATH 上，但不在 Java 目录的 bin 中，不设置 JAVA_HOME。");
        return;
    }
    SetUserEnvironmentValue("JAVA_HOME", java.home, false);
    job.Out().Say("已设置用户环境变量 JAVA_HOME=" + java.home);
    const std::string path = UserEnvironmentValue("Path").value_or("");
    const std::string updated =
        SearchPathWithEntryFirst(path, kJavaHomeEntry, {JoinPath(java.home, "bin")});
    if (updated == path) {
        job.Out().Say("用户环境变量 Path 中已有 Java 的 bin 文件夹。");
    } else {
        SetUserEnvironmentValue("Path", updated, true);
        job.Out().Say("已把 " + std::string(kJavaHomeEntry) + " 加到用户环境变量 Path 的最前面。");
    }
    AnnounceEnvironmentChange();
    job.Out().Say("新打开的命令行窗口和程序会使用这些设置。");
}

} // namespace

void InstallJavaJob(JobContext& job) {
    std::optional<JavaRuntime> java = FindJava(job.PathOf(""));
    if (!java) {
        java = InstallPlacedJava(job);
    }
    if (!java) {
        throw Failure("找不到 Java，" + job.Shown(job.PathOf("bin/java")) +
                      " 中也没有 JDK 安装包。请从 https://adoptium.net 下载 JDK（Windows x64 的 "
                      ".zip 或 .msi），放进 " +
                      job.Shown(job.PathOf("bin/java")) + " 文件夹，再点击本按钮。");
    }
    job.Out().Say("找到 Java：" + java->program + "（" + java->foundBy + "）");
    if (HasUserEnvironment()) {
        SetUserJava(job, *java);
    } else {
        job.Out().Say("在这个系统上，JAVA_HOME 和 PATH 由用户的 shell 配置文件（如 ~/.profile）"
                      "设置，本任务不做修改。");
    }
    const std::vector<std::string> arguments = {"-version"};
    job.Out().Say("> " + CommandLineText(java->program, arguments));
    const int code = RunProgram(java->program, arguments, job.PathOf(""));
    if (code != 0) {
        throw Failure("java -version 出错（退出码 " + std::to_string(code) + "）");
    }
}

} // namespace tandrel::kit
