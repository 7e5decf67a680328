#include "io/staged_output.h"

#include "core/failure.h"
#include "io/path.h"

namespace tandrel::kit {
namespace {

// A name of our own beside the final file, so the rename stays in one folder.
std::string StagingPathFor(const std::string& finalPath) {
    const std::string name(BaseName(finalPath));
    return JoinPath(ParentPath(finalPath), "." + name + ".tandrel-partial");
}

// The staging file, with errors that name the file the user asked for.
File CreateStaging(const std::string& stagingPath, const std::string& finalPath) {
    try {
        return File::CreateFresh(stagingPath);
    } catch (const Failure& failure) {
        std::string message = failure.what();
        const std::size_t at = message.find(stagingPath);
        if (at != std::string::npos) {
            message.replace(at, stagingPath.size(), finalPath);
        }
        throw Failure(message);
    }
}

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

StagedPath::StagedPath(std::string finalPath)
    : finalPath_(std::move(finalPath)), stagingPath_(StagingPathFor(finalPath_)) {}

StagedPath::~StagedPath() {
    if (!committed_) {
        RemoveFile(stagingPath_);
    }
}

void StagedPath::Commit() {
    RenameReplacing(stagingPath_, finalPath_);
    committed_ = true;
}

StagedOutput::StagedOutput(std::string finalPath)
    : path_(std::move(finalPath)), file_(CreateStaging(path_.Path(), path_.FinalPath())) {}

StagedOutput::~StagedOutput() {
    file_.CloseQuietly(); // before the staged path removes an uncommitted file
}

void StagedOutput::Commit() {
    file_.Close();
    path_.Commit();
}

StagedFolder::StagedFolder(std::string finalPath)
    : finalPath_(std::move(finalPath)), staging_(SiblingPath(".tandrel-partial")),
      old_(SiblingPath(".tandrel-old")), madeParents_(MissingFolders(ParentPath(finalPath_))) {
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
