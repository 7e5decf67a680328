// The temporary folder on Windows: what GetTempPathW says (TMP, TEMP, the
// user's profile or the Windows folder, in that order).
#include "io/temporary_file.h"

#include "core/failure.h"
#include "io/windows_text.h"

#include <windows.h>

namespace tandrel::kit {

std::string TemporaryFolder() {
    wchar_t folder[MAX_PATH + 2];
    const DWORD length = GetTempPathW(MAX_PATH + 2, folder);
    if (length == 0 || length > MAX_PATH + 1) {
        throw Failure("找不到系统的临时文件夹（" + SystemMessage(GetLastError()) + "）");
    }
    return WideToUtf8(std::wstring_view(folder, length));
}

// Hiding is a courtesy: a file that cannot be hidden is used as it is.
void MarkHidden(const std::string& path) noexcept {
    try {
        const std::wstring wide = LongPath(path);
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            SetFileAttributesW(wide.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN);
        }
    } catch (...) {
    }
}

} // namespace tandrel::kit
