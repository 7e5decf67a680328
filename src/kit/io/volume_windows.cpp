// The volume seam on Windows: the UTF-16 long-path form at the API.
#include "io/volume.h"
#include "io/windows_text.h"

#include <windows.h>

namespace tandrel::kit {

std::optional<VolumeSpace> SystemVolumeSpace(const std::string& folder) {
    std::wstring wide = LongPath(folder);
    if (wide.back() != L'\\') {
        wide += L'\\'; // a share's root must end with one
    }
    ULARGE_INTEGER available{};
    ULARGE_INTEGER capacity{};
    if (!GetDiskFreeSpaceExW(wide.c_str(), &available, &capacity, nullptr)) {
        return std::nullopt;
    }
    return VolumeSpace{available.QuadPart, capacity.QuadPart};
}

} // namespace tandrel::kit
