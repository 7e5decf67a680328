#include "io/staged_output.h"

#include "io/path.h"

namespace tandrel::kit {
namespace {

// A name of our own beside the final file, so the rename stays in one folder.
std::string StagingPathFor(const std::string& finalPath) {
    const std::string name(BaseName(finalPath));
    return JoinPath(ParentPath(finalPath), "." + name + ".tandrel-partial");
}

} // namespace

StagedOutput::StagedOutput(std::string finalPath)
    : finalPath_(std::move(finalPath)), stagingPath_(StagingPathFor(finalPath_)),
      file_(File::CreateFresh(stagingPath_)) {}

StagedOutput::~StagedOutput() {
    if (!committed_) {
        file_.CloseQuietly();
        RemoveFile(stagingPath_);
    }
}

void StagedOutput::Commit() {
    file_.Close();
    RenameReplacing(stagingPath_, finalPath_);
    committed_ = true;
}

} // namespace tandrel::kit
