// Outputs written under a temporary name in their folder and renamed over
// their final name by Commit(). Dropped before that, the partial file goes and
// any earlier result stays as it was.
#pragma once

#include "console/console.h"
#include "io/file.h"

#include <string>
#include <string_view>
#include <vector>

namespace tandrel::kit {

// The temporary name only, for writers that create the file themselves.
class StagedPath {
  public:
    explicit StagedPath(std::string finalPath);
    StagedPath(const StagedPath&) = delete;
    StagedPath& operator=(const StagedPath&) = delete;
    ~StagedPath();

    const std::string& Path() const { return stagingPath_; }
    const std::string& FinalPath() const { return finalPath_; }
    // Renames the (closed) file over the final name.
    void Commit();

  private:
    std::string finalPath_;
    std::string stagingPath_;
    bool committed_ = false;
};

class StagedOutput {
  public:
    explicit StagedOutput(std::string finalPath);
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;
    ~StagedOutput();

    File& Output() { return file_; }
    const std::string& FinalPath() const { return path_.FinalPath(); }
    void Commit();

  private:
    StagedPath path_;
    File file_;
};

// A folder built under a temporary name beside its final one, removed
// unless Commit() put it in place.
class StagedFolder {
  public:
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
