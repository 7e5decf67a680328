// An output written under a temporary name in its folder and renamed over
// its final name by Commit(). Dropped before that, the partial file goes and
// any earlier result stays as it was.
#pragma once

#include "io/file.h"

#include <string>

namespace tandrel::kit {

class StagedOutput {
  public:
    explicit StagedOutput(std::string finalPath);
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;
    ~StagedOutput();

    File& Output() { return file_; }
    const std::string& FinalPath() const { return finalPath_; }
    void Commit();

  private:
    std::string finalPath_;
    std::string stagingPath_;
    File file_;
    bool committed_ = false;
};

} // namespace tandrel::kit
