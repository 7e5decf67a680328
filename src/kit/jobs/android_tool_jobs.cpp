// The Android tool jobs: a command prompt for adb, and apktool.jar run
// through Java over the APKs and decompiled folders in g-apktool.
#include "core/failure.h"
#include "io/file.h"
#include "io/path.h"
#include "io/process.h"
#include "io/staged_folder.h"
#include "io/staged_output.h"
#include "jobs/java_runtime.h"
#include "jobs/job.h"

namespace tandrel::kit {
namespace {

// Lines shown before the adb prompt opens; the padding lines up the descriptions in one column.
constexpr std::string_view kAdbCommands[] = {
    "adb devices                 列出连接的设备",
    "adb shell                   打开设备的命令行",
    "adb push 本地文件 设备路径  把文件复制到设备",
    "adb pull 设备路径 本地文件  把文件从设备复制出来",
    "adb reboot bootloader       重启到引导程序（fastboot）",
    "exit                        关闭命令行",
};

// What every apktool job needs, filled by FindApktool: the java program, the jar, and g-apktool,
// which holds the inputs and is where apktool runs.
struct Apktool {
    std::string java;   // the java program
    std::string jar;    // bin/apktool/apktool.jar
    std::string folder; // g-apktool
};

std::string ApktoolJar(JobContext& job) {
    const std::string jar = job.PathOf("bin/apktool/apktool.jar");
    if (PathKind(jar) != EntryKind::File) {
        throw Failure("找不到 " + job.Shown(jar) +
                      "。请从 https://apktool.org 下载 apktool 的 jar 文件，改名为 apktool.jar，"
                      "放进 " +
                      job.Shown(job.PathOf("bin/apktool")) + " 文件夹。");
    }
    return jar;
}

JavaRuntime RequiredJava(JobContext& job) {
    // The runtime's program and how it was found are echoed, so the user sees which Java will run.
    std::optional<JavaRuntime> java = FindJava(job.PathOf(""));
    if (!java) {
        throw Failure("找不到 Java：apktool 需要 Java 才能运行。请先点击“一键安装配置JAVA环境”，"
                      "再重试。");
    }
    job.Out().Say("Java：" + java->program + "（" + java->foundBy + "）");
    return std::move(*java);
}

// apktool.jar, Java and g-apktool, or a Failure saying what is missing.
Apktool FindApktool(JobContext& job) {
    // The jar is checked first, then the folder, then Java, so the first Failure names the
    // earliest missing piece.
    std::string jar = ApktoolJar(job);
    const std::string folder = job.PathOf("g-apktool");
    if (PathKind(folder) != EntryKind::Directory) {
        throw Failure("找不到工作文件夹 g-apktool：" + folder);
    }
    return {RequiredJava(job).program, std::move(jar), folder};
}

// Runs apktool.jar with `arguments` in g-apktool, its command line shown
// first; returns apktool's exit code.
int RunApktool(JobContext& job, const Apktool& apktool, const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {"-jar", apktool.jar};
    // The arguments follow -jar and the jar path; the working folder is g-apktool, so relative
    // names resolve there.
    words.insert(words.end(), arguments.begin(), arguments.end());
    job.Out().Say("> " + CommandLineText(apktool.java, words));
    return RunProgram(apktool.java, words, apktool.folder);
}

std::string ExitCodeNote(int code) {
    return "apktool 出错（退出码 " + std::to_string(code) + "）";
}

// Framework APKs: framework-res.apk and vendors' framework APKs.
bool IsFrameworkApk(std::string_view name) {
    // Lowercased once, so names like Framework.apk or vendor-res.apk match as well.
    const std::string lower = AsciiLowerCase(name);
    return lower.find("framework") != std::string::npos || EndsWithIgnoringCase(lower, "-res.apk");
}

// Decompiled folders: those holding an apktool.yml.
std::vector<std::string> DecompiledFolders(const std::string& folder) {
    std::vector<std::string> names;
    for (const DirectoryEntry& entry : ListDirectory(folder)) {
        // Folders whose names start with a dot are skipped; only those holding a regular
        // apktool.yml file count.
        if (entry.kind == EntryKind::Directory && entry.name.front() != '.' &&
            PathKind(JoinPath(JoinPath(folder, entry.name), "apktool.yml")) == EntryKind::File) {
            names.push_back(entry.name);
        }
    }
    return names;
}

void Decompile(JobContext& job, const Apktool& apktool, const std::string& file) {
    const std::string apk = JoinPath(apktool.folder, file);
    const std::string folder = UnpackFolder(apktool.folder, StemOf(file));
    // The target is checked against the APK path before MayReplace is asked; if MayReplace
    // declines, the APK is passed over without a failure.
    RequireInputOutside(apk, folder);
    if (!job.MayReplace(folder)) {
        return;
    }
    // apktool writes into the staged folder, with -f letting it overwrite. The folder is committed
    // only after exit code 0; a nonzero code returns before Commit.
    StagedFolder staged(folder);
    const int code = RunApktool(job, apktool, {"d", "-f", apk, "-o", staged.Path()});
    if (code != 0) {
        job.Failed(apk, ExitCodeNote(code));
        return;
    }
    staged.Commit(job.Out());
    job.Produced(folder, File::OpenRead(apk).Size());
}

void Rebuild(JobContext& job, const Apktool& apktool, const std::string& name,
             const std::string& done) {
    const std::string folder = JoinPath(apktool.folder, name);
    const std::string output = JoinPath(done, name + ".apk");
    if (!job.MayReplace(output)) {
        return;
    }
    // apktool writes to a dot-named file beside the output. If this returns early or throws, the
    // StagedPath destructor removes that file, and any earlier APK of that name stays.
    StagedPath staged(output);
    const int code = RunApktool(job, apktool, {"b", folder, "-o", staged.Path()});
    if (code != 0) {
        job.Failed(folder, ExitCodeNote(code));
        return;
    }
    // An exit code of 0 alone is not trusted; the file must exist before it is renamed into place.
    if (PathKind(staged.Path()) != EntryKind::File) {
        job.Failed(folder, "apktool 没有生成 APK");
        return;
    }
    staged.Commit();
    job.Produced(output, File::OpenRead(output).Size());
}

} // namespace

void AdbPromptJob(JobContext& job) {
    const std::string folder = job.PathOf("bin/ADB");
    const std::string adb = JoinPath(folder, ProgramFileName("adb"));
    // If adb cannot be run, the Failure says where the platform tools belong.
    if (!IsRunnableFile(adb)) {
        throw Failure("找不到 " + job.Shown(adb) +
                      "。请从 https://developer.android.com/tools/releases/platform-tools "
                      "下载 Android SDK Platform-Tools，解压后把其中 platform-tools 文件夹里的文件"
                      "（adb.exe、AdbWinApi.dll、AdbWinUsbApi.dll 等）放进 " +
                      job.Shown(folder) + " 文件夹。");
    }
    job.Out().Say("在 " + job.Shown(folder) + " 中打开命令行。常用的命令：");
    for (const std::string_view line : kAdbCommands) {
        job.Out().Say("  " + std::string(line));
    }
    job.Out().Say("");
    // The same folder is passed first on the search path, so adb runs by its bare name.
    RunCommandPrompt(folder, folder);
}

void ApktoolDecompileJob(JobContext& job) {
    const Apktool apktool = FindApktool(job);
    const std::vector<std::string> apks = FilesEndingIn(apktool.folder, ".apk");
    if (apks.empty()) {
        job.NothingToDo("g-apktool 中没有 *.apk 文件。请把要反编译的 APK 放进 g-apktool 文件夹。");
        return;
    }
    job.SayFound(" APK", apks);
    for (const std::string& file : apks) {
        job.Out().Say("");
        job.Out().Say("反编译 " + file);
        // Each APK is tried alone: a Failure is recorded against that APK, and the loop goes on.
        try {
            Decompile(job, apktool, file);
        } catch (const Failure& failure) {
            job.Failed(JoinPath(apktool.folder, file), failure.what());
        }
    }
}

void ApktoolBuildJob(JobContext& job) {
    const Apktool apktool = FindApktool(job);
    const std::vector<std::string> names = DecompiledFolders(apktool.folder);
    if (names.empty()) {
        job.NothingToDo("g-apktool 中没有反编译后的文件夹（含 apktool.yml）。请先反编译 APK。");
        return;
    }
    job.SayFound("反编译后的文件夹", names);
    const std::string done = job.PathOf("done");
    // Created once before the loop, since each rebuilt APK is staged beside its final name in this
    // folder.
    CreateDirectories(done);
    for (const std::string& name : names) {
        job.Out().Say("");
        job.Out().Say("回编译 " + name);
        try {
            Rebuild(job, apktool, name, done);
        } catch (const Failure& failure) {
            job.Failed(JoinPath(apktool.folder, name), failure.what());
        }
    }
}

void ApktoolFrameworkJob(JobContext& job) {
    const Apktool apktool = FindApktool(job);
    std::vector<std::string> frameworks;
    for (const std::string& file : FilesEndingIn(apktool.folder, ".apk")) {
        if (IsFrameworkApk(file)) {
            frameworks.push_back(file);
        }
    }
    if (frameworks.empty()) {
        job.NothingToDo("g-apktool 中没有框架 APK。请把手机 /system/framework 中的 "
                        "framework-res.apk（以及厂商的框架 APK，文件名含 framework 或以 -res.apk "
                        "结尾）放进 g-apktool 文件夹。");
        return;
    }
    job.SayFound("框架 APK", frameworks);
    for (const std::string& file : frameworks) {
        const std::string apk = JoinPath(apktool.folder, file);
        job.Out().Say("");
        job.Out().Say("安装框架 " + file);
        try {
            const int code = RunApktool(job, apktool, {"if", apk});
            if (code != 0) {
                job.Failed(apk, ExitCodeNote(code));
                continue;
            }
            // This job writes no file of its own, so the installed input APK is what gets
            // reported.
            job.Produced(apk, File::OpenRead(apk).Size());
        } catch (const Failure& failure) {
            job.Failed(apk, failure.what());
        }
    }
}

void ApktoolPromptJob(JobContext& job) {
    const std::string jar = ApktoolJar(job);
    const JavaRuntime java = RequiredJava(job);
    const std::string tools = ParentPath(jar);
    // A launcher is written next to the jar so that apktool can be typed as a command.
    const std::string launcher = WriteJarLauncher(tools, "apktool", BaseName(jar));
    job.Out().Say("apktool 命令：" + job.Shown(launcher));
    const std::string folder = job.PathOf("g-apktool");
    CreateDirectories(folder);
    // The tools folder comes first on the search path, then Java's bin when the runtime has a
    // home, so both apktool and java resolve by name.
    std::string firstOnPath = tools;
    if (!java.home.empty()) {
        firstOnPath += kSearchPathSeparator + JoinPath(java.home, "bin");
    }
    job.Out().Say("在 " + job.Shown(folder) + " 中打开命令行。例如：");
    job.Out().Say("  apktool d 文件.apk      反编译");
    job.Out().Say("  apktool b 文件夹        回编译");
    job.Out().Say("  exit                    关闭命令行");
    job.Out().Say("");
    RunCommandPrompt(folder, firstOnPath);
}

} // namespace tandrel::kit
