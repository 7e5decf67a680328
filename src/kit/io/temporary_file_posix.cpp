// The temporary folder on POSIX systems; a leading dot already hides a file.
#include "io/temporary_file.h"

#include <cstdlib>

namespace tandrel::kit {

std::string TemporaryFolder() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

void MarkHidden(const std::string&) noexcept {}

} // namespace tandrel::kit
