#include "update/update_check.h"

#include "shell/operations.h"
#include "shell/properties.h"
#include "shell/tool_kit.h"
#include "update/announcement.h"
#include "update/announcement_address.h"
#include "update/http_visit.h"
#include "update/notice_box.h"

#include <atomic>
#include <memory>
#include <new>
#include <optional>

namespace tandrel {
namespace {

std::atomic<float> currentVersion{0.0f};

// The download address, replaced and read under its lock. It lives on the
// heap so that a worker still running at exit never meets a destroyed string.
SRWLOCK addressLock = SRWLOCK_INIT;
std::string* updateAddress = nullptr;
bool released = false;

// Reads under the lock; the lock is released however the reading ends.
class SharedAddressLock {
  public:
    SharedAddressLock() { AcquireSRWLockShared(&addressLock); }
    ~SharedAddressLock() { ReleaseSRWLockShared(&addressLock); }
    SharedAddressLock(const SharedAddressLock&) = delete;
    SharedAddressLock& operator=(const SharedAddressLock&) = delete;
};

void ReplaceUpdateAddress(const std::string& address) {
    auto replacement = std::make_unique<std::string>(address); // allocated before the lock
    AcquireSRWLockExclusive(&addressLock);
    if (!released) {
        delete updateAddress;
        updateAddress = replacement.release();
    }
    ReleaseSRWLockExclusive(&addressLock);
}

void OpenDownloadAddress() {
    const std::string address = UpdateAddress();
    if (!IsSafeDownloadAddress(address)) {
        NoticeBox("下载地址无效，已取消打开。");
        return;
    }
    LaunchCommand(std::string(toolkit::kExplorerPrefix) + address);
}

void ReportNewerVersion(HWND window, const Announcement& announcement) {
    SetProperty(window, "编辑框1", kVisible, true);
    SetText(window, "编辑框1", NotesAsLines(announcement.notes));
    ShowMessage(NewVersionMessage(announcement.version), "最新版本");
    OpenDownloadAddress();
}

// The published announcement; nothing when the page cannot be read, is too
// long or has none, or memory runs out on the way.
std::optional<Announcement> FetchAnnouncement() {
    try {
        HttpVisitArguments arguments;
        arguments.maxBodySize = kLargestAnnouncementPage;
        return ParseAnnouncement(HttpVisit(kAnnouncementAddress, arguments));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// Fetches the announcement, then reports through the window (which ignores
// every change once it is closed) and message boxes.
void CheckForUpdate(HWND window) {
    const std::optional<Announcement> announcement = FetchAnnouncement();
    if (!announcement) {
        NoticeBox("检测更新失败。");
        return;
    }
    ReplaceUpdateAddress(announcement->address);
    SetText(window, "", announcement->title);
    if (IsNewerVersion(announcement->version, currentVersion.load())) {
        ReportNewerVersion(window, *announcement);
    } else {
        ShowMessage("当前版本已是最新");
    }
}

// The worker thread. Memory running out ends the check, not the program.
DWORD WINAPI CheckerThread(void* window) {
    try {
        CheckForUpdate(static_cast<HWND>(window));
    } catch (const std::bad_alloc&) {
        return 1;
    }
    return 0;
}

} // namespace

void ShowCurrentVersion(HWND window, std::string_view label) {
    currentVersion.store(kProgramVersion);
    SetText(window, label, VersionText(currentVersion.load()));
}

void StartUpdateCheck(HWND window) {
    HANDLE worker = CreateThread(nullptr, 0, CheckerThread, window, 0, nullptr);
    if (worker != nullptr) {
        CloseHandle(worker);
    }
}

std::string UpdateAddress() {
    const SharedAddressLock lock;
    return updateAddress != nullptr ? *updateAddress : std::string();
}

void ReleaseUpdateState() {
    AcquireSRWLockExclusive(&addressLock);
    delete updateAddress;
    updateAddress = nullptr;
    released = true;
    ReleaseSRWLockExclusive(&addressLock);
}

} // namespace tandrel
