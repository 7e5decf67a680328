// Work files of the kit's own in the system's temporary folder, for data that
// must be read at random but comes as a stream (a compressed image).
#pragma once

#include "io/file.h"

#include <string>

namespace tandrel::kit {

// A hidden file created empty, exclusively and never through a link, in the
// system's temporary folder. The system removes it once it is closed, so it
// goes whatever ends the work (a failure, a stop request, an exception, even
// the program being killed); where the system refuses that, this removes it
// when dropped.
class TemporaryFile {
  public:
    TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    const std::string& Path() const { return path_; }
    // The open file; it may be moved out, to be closed before this is dropped.
    File& Handle() { return file_; }

  private:
    std::string path_;
    File file_;
    bool removedOnClose_;
};

// Platform side: the system's folder for temporary files (TMPDIR or /tmp;
// GetTempPathW), and marking a file hidden where the system has the notion.
std::string TemporaryFolder();
void MarkHidden(const std::string& path) noexcept;

} // namespace tandrel::kit
