// The volume seam on POSIX systems.
#include "io/volume.h"

#include <sys/statvfs.h>

namespace tandrel::kit {

// Block counts are in units of f_frsize, with f_bsize used when that is zero; f_bavail counts only
// the blocks an unprivileged process may use.
std::optional<VolumeSpace> SystemVolumeSpace(const std::string& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) {
        return std::nullopt;
    }
    const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    return VolumeSpace{static_cast<std::uint64_t>(info.f_bavail) * unit,
                       static_cast<std::uint64_t>(info.f_blocks) * unit};
}

} // namespace tandrel::kit
