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

MadeFolders::MadeFolders(const std::string& folder) {
    for (std::string path = folder; !PathKind(path); path = ParentPath(path)) {
        made_.push_back(path);
        if (ParentPath(path) == path) {
            break;
        }
    }
    CreateDirectories(folder);
}

MadeFolders::~MadeFolders() {
    if (kept_) {
        return;
    }
    for (const std::string& path : made_) {
        RemoveEmptyDirectory(path);
    }
}

} // namespace tandrel::kit
