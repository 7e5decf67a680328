// A folder built under a temporary name beside its final one and put in its
// place by Commit(); dropped before that, the partial folder (and any parent
// folders it made) goes and an earlier folder stays as it was.
#pragma once

#include "console/console.h"

#include <string>
#include <vector>

namespace tandrel::kit {

// Refuses (a Failure) to make `folder` from `input` when the folder is the
// input or holds it, since putting the new folder in its place would delete
// the input. Whatever unpacks an input into a StagedFolder that may replace
// an old folder asks this first.
void RequireInputOutside(const std::string& input, const std::string& folder);

class StagedFolder {
  public:
    // Throws a Failure when `finalPath` is something other than a folder (a
    // file, a link): only an older folder is ever replaced.
    explicit StagedFolder(std::string finalPath);
    ~StagedFolder();
    StagedFolder(const StagedFolder&) = delete;
    StagedFolder& operator=(const StagedFolder&) = delete;

    const std::string& Path() const { return staging_; }

    // Puts the staging folder in place of the final one; an old folder is
    // moved aside first, put back when the rename fails, removed after.
    void Commit(Console& console);

  private:
    std::string SiblingPath(std::string_view suffix) const;

    std::string finalPath_;
    std::string staging_;
    std::string old_;
    std::vector<std::string> madeParents_; // removed again when nothing is committed
    bool committed_ = false;
};

} // namespace tandrel::kit
