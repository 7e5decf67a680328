// The button jobs: each works on the working folders of a tool root, goes on
// past a partition that fails, and ends with a summary of what it produced.
#pragma once

#include "console/console.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::kit {

struct JobOptions {
    std::string root;             // the tool root
    bool assumeYes = false;       // answer every confirmation with yes
    bool removeUserFiles = false; // Uninstall: remove the user's files too
};

struct JobSpec;

class JobContext {
  public:
    JobContext(Console& console, JobOptions options);

    Console& Out() { return console_; }
    const JobOptions& Options() const { return options_; }
    // A path under the tool root, given with either separator.
    std::string PathOf(std::string_view relative) const;
    // How the summary names a path: relative to the tool root.
    std::string Shown(const std::string& path) const;

    // A typed confirmation: "y", "yes" or "是"; anything else, or the end of
    // input, is no. Once the user has asked to stop, a Halted failure instead.
    bool Confirm(std::string_view question);
    // True when `path` does not exist or the user agrees to replace it;
    // otherwise the path is listed as skipped.
    bool MayReplace(const std::string& path);
    // "找到 N 个 WHAT：" and one line per item.
    void SayFound(std::string_view what, const std::vector<std::string>& items);

    void Produced(const std::string& path, std::uint64_t size);
    void Skipped(const std::string& path, std::string_view why);
    // A vbmeta image among the inputs: listed and left as it is.
    void SkippedVbmeta(const std::string& path) {
        Skipped(path, "vbmeta 镜像（验证启动的元数据，不含文件系统），保持原样");
    }
    // Lists the item as failed; once the user has asked to stop, it also
    // ends the job (throws Stopped), leaving the items after it alone.
    void Failed(const std::string& path, std::string_view why);
    struct Stopped {};
    // Nothing to work on: said once, and the job fails.
    void NothingToDo(std::string_view why);

    // Prints the summary; returns the exit code.
    int Finish();

  private:
    friend int RunJob(const JobSpec& spec, const JobOptions& options, Console& console);
    void ListFailed(const std::string& path, std::string_view why);

    struct Entry {
        std::string path;
        std::string note;
    };

    Console& console_;
    JobOptions options_;
    std::chrono::steady_clock::time_point start_;
    std::vector<Entry> produced_;
    std::vector<Entry> skipped_;
    std::vector<Entry> failed_;
    std::string nothing_;
};

struct JobSpec {
    std::string_view name;  // the button program's file name without ".exe"
    std::string_view title; // what the console says it does
    void (*run)(JobContext& job);
};

// The tool root's system_files folder; throws a Failure when it is missing.
std::string SystemFilesFolder(JobContext& job);
// Files of `folder` whose names end in `suffix` (letter case aside), by name.
std::vector<std::string> FilesEndingIn(const std::string& folder, std::string_view suffix);
// The folder `name` (taken from an input file's name) in `folder`, where a
// job unpacks that file. Throws a Failure saying why when the name cannot
// serve: empty, ".", "..", hidden like the kit's temporary names, not
// storable here as it is, one of `reserved` (what the kit keeps in `folder`
// itself), or already a file rather than a folder (an input).
std::string UnpackFolder(const std::string& folder, const std::string& name,
                         std::span<const std::string_view> reserved = {});

std::span<const JobSpec> Jobs();
// The job of that name, letter case aside; null when there is none.
const JobSpec* FindJob(std::string_view name);
int RunJob(const JobSpec& job, const JobOptions& options, Console& console);

// The jobs themselves.
void ConvertNewDatBrJob(JobContext& job);
void UnpackSystemImgJob(JobContext& job);
void UnpackSystemNewDatJob(JobContext& job);
void RepackImageJob(JobContext& job);
void RepackDatJob(JobContext& job);
void UnpackBootImgJob(JobContext& job);
void RepackBootImgJob(JobContext& job);
void BootPromptJob(JobContext& job);
void ConvertFileContextsBinJob(JobContext& job);
void ExtractFileContextsJob(JobContext& job);
// Clean-up: emptying the working folders, removing the release.
void EliminateJob(JobContext& job);
void UninstallJob(JobContext& job);
// Android tools and Java (android_tool_jobs.cpp, java_jobs.cpp).
void AdbPromptJob(JobContext& job);
void ApktoolDecompileJob(JobContext& job);
void ApktoolBuildJob(JobContext& job);
void ApktoolFrameworkJob(JobContext& job);
void ApktoolPromptJob(JobContext& job);
void InstallJavaJob(JobContext& job);

} // namespace tandrel::kit
