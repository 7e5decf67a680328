#include "io/staged_folder.h"

#include "core/failure.h"
#include "io/file.h"
#include "io/path.h"

namespace tandrel::kit {
namespace {

// `path` and those of its parents that do not exist yet, deepest first.
std::vector<std::string> MissingFolders(std::string path) {
    std::vector<std::string> missing;
    while (!PathKind(path)) {
        missing.push_back(path);
        std::string parent = ParentPath(path);
        if (parent == path) {
            break;
        }
        path = std::move(parent);
    }
    return missing;
}

void RemoveLeftover(const std::string& path) {
    if (PathKind(path) && !RemoveTree(path).empty()) {
        throw Failure("无法删除上次留下的临时文件夹：" + path);
    }
}

} // namespace

void RequireInputOutside(const std::string& input, const std::string& folder) {
    if (LiesWithin(input, folder)) {
        throw Failure("输出文件夹 " + folder + " 就是输入 " + input +
                      "，或者包含它：替换这个文件夹会删除输入。请换一个输出文件夹。");
    }
}

StagedFolder::StagedFolder(std::string finalPath)
    : finalPath_(std::move(finalPath)), staging_(SiblingPath(".tandrel-partial")),
      old_(SiblingPath(".tandrel-old")), madeParents_(MissingFolders(ParentPath(finalPath_))) {
    const std::optional<EntryKind> existing = PathKind(finalPath_);
    if (existing && existing != EntryKind::Directory) {
        throw Failure("已有同名的文件（不是文件夹），不会替换它：" + finalPath_);
    }
    RemoveLeftover(staging_);
    CreateDirectories(staging_);
}

StagedFolder::~StagedFolder() {
    if (!committed_) {
        RemoveTree(staging_);
        for (const std::string& parent : madeParents_) {
            RemoveEmptyDirectory(parent);
        }
    }
}

void StagedFolder::Commit(Console& console) {
    const bool replacing = PathKind(finalPath_).has_value();
    if (replacing) {
        RemoveLeftover(old_);
        RenameReplacing(finalPath_, old_);
    }
    try {
        RenameReplacing(staging_, finalPath_);
    } catch (const Failure&) {
        if (replacing) {
            RenameReplacing(old_, finalPath_);
        }
        throw;
    }
    committed_ = true;
    if (replacing && !RemoveTree(old_).empty()) {
        console.Warn("警告：旧的文件夹未能完全删除：" + old_);
    }
}

std::string StagedFolder::SiblingPath(std::string_view suffix) const {
    return JoinPath(ParentPath(finalPath_),
                    "." + std::string(BaseName(finalPath_)) + std::string(suffix));
}

} // namespace tandrel::kit
