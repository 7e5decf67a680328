#include "io/temporary_file.h"

#include "core/failure.h"
#include "io/path.h"

#include <cstdio>
#include <random>

namespace tandrel::kit {
namespace {

// Names are drawn at random; a name already taken (even by a link) is never
// opened, another one is drawn.
constexpr int kNameAttempts = 16;

std::string RandomName() {
    static std::mt19937_64 generator{std::random_device{}()};
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
    return ".tandrel-" + std::string(text) + ".tmp";
}

File CreateInTemporaryFolder(std::string& path) {
    const std::string folder = TemporaryFolder();
    for (int attempt = 1;; ++attempt) {
        path = JoinPath(folder, RandomName());
        try {
            File file = File::CreateNew(path);
            MarkHidden(path);
            return file;
        } catch (const Failure&) {
            if (attempt == kNameAttempts || PathKind(path) == std::nullopt) {
                throw; // not a name taken: the folder itself is the trouble
            }
        }
    }
}

} // namespace

TemporaryFile::TemporaryFile()
    : file_(CreateInTemporaryFolder(path_)), removedOnClose_(file_.RemoveWhenClosed()) {}

TemporaryFile::~TemporaryFile() {
    file_.CloseQuietly();
    if (!removedOnClose_) {
        RemoveFile(path_);
    }
}

} // namespace tandrel::kit
