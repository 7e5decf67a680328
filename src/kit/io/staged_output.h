// Outputs written under a temporary name in their folder and renamed over
// their final name by Commit(). Dropped before that, the partial file goes and
// any earlier result stays as it was.
#pragma once

#include "io/file.h"

#include <string>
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

// The folders made for outputs (the missing part of the path), removed again
// when the work fails: only what was made, and only when empty.
class MadeFolders {
  public:
    explicit MadeFolders(const std::string& folder);
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    ~MadeFolders();
    void Keep() { kept_ = true; }

  private:
    std::vector<std::string> made_; // deepest first
    bool kept_ = false;
};

} // namespace tandrel::kit
