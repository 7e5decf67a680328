// The file seam on Windows: wide API, long paths, 64-bit offsets.
#include "core/failure.h"
#include "io/file.h"
#include "io/file_platform.h"
#include "io/path.h"
#include "io/windows_text.h"

#include <windows.h>

#include <tlhelp32.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace tandrel::kit {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
    const DWORD code = GetLastError();
    throw Failure(what + "：" + path + "（" + SystemMessage(code) + "）");
}

HANDLE AsHandle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

constexpr DWORD kMaxTransfer = DWORD{1} << 30;

OVERLAPPED At(std::uint64_t offset) {
    OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<DWORD>(offset);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return overlapped;
}

// A new file, opened for reading, writing and renaming; a reparse point at
// the name is never followed: creation fails on it.
HANDLE OpenNew(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
}

// A name beside `path` that nothing else uses, for a file renamed over it.
std::wstring FreshSiblingOf(const std::string& path) {
    static std::atomic<unsigned> next{0};
    return LongPath(JoinPath(ParentPath(path), "." + std::string(BaseName(path)) + ".tandrel-new-" +
                                                   std::to_string(GetCurrentProcessId()) + "-" +
                                                   std::to_string(next++)));
}

bool RenameOver(HANDLE handle, const std::wstring& target) {
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, target.data(), rename->FileNameLength);
    return SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                      static_cast<DWORD>(buffer.size())) != 0;
}

// A new file in place of the file at `path`: made under a fresh name and
// renamed over it. A rename replaces the name itself, so a link the system
// shows as a file (a Unix link under Wine) is never written through, nor is
// what it points to removed.
HANDLE OpenNewInPlaceOf(const std::string& path) {
    const HANDLE handle = OpenNew(FreshSiblingOf(path));
    if (handle == INVALID_HANDLE_VALUE || RenameOver(handle, LongPath(path))) {
        return handle;
    }
    const DWORD error = GetLastError();
    FILE_DISPOSITION_INFO removal{TRUE};
    SetFileInformationByHandle(handle, FileDispositionInfo, &removal, sizeof removal);
    CloseHandle(handle);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

} // namespace

File File::OpenRead(const std::string& path) {
    const HANDLE handle =
        CreateFileW(LongPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (PathKind(path) == EntryKind::Directory) {
            throw Failure("这是一个文件夹，不是文件：" + path);
        }
        Fail("无法打开文件", path);
    }
    return File(path, reinterpret_cast<std::intptr_t>(handle));
}

File File::CreateNew(const std::string& path) {
    const HANDLE handle = OpenNew(LongPath(path));
    if (handle == INVALID_HANDLE_VALUE) {
        Fail("无法创建文件", path);
    }
    return File(path, reinterpret_cast<std::intptr_t>(handle));
}

// A link, junction or other reparse point at the name is removed as itself;
// a file there is replaced by a rename.
File File::CreateFresh(const std::string& path) {
    if (PathKind(path) == EntryKind::Other && !RemoveFile(path)) {
        Fail("无法删除已有的链接或联接点", path);
    }
    HANDLE handle = OpenNew(LongPath(path));
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        handle = OpenNewInPlaceOf(path);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        Fail("无法创建文件", path);
    }
    return File(path, reinterpret_cast<std::intptr_t>(handle));
}

void File::CloseQuietly() noexcept {
    if (handle_ != -1) {
        CloseHandle(AsHandle(handle_));
        handle_ = -1;
    }
}

std::uint64_t File::Size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(AsHandle(handle_), &size)) {
        Fail("无法读取文件大小", path_);
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t File::Read(std::span<std::uint8_t> buffer) {
    DWORD got = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), kMaxTransfer));
    if (!ReadFile(AsHandle(handle_), buffer.data(), wanted, &got, nullptr)) {
        if (GetLastError() == ERROR_HANDLE_EOF) {
            return 0;
        }
        Fail("读取文件出错", path_);
    }
    return got;
}

void File::Write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        DWORD put = 0;
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxTransfer));
        if (!WriteFile(AsHandle(handle_), bytes.data(), wanted, &put, nullptr) || put == 0) {
            Fail("写入文件出错", path_);
        }
        bytes = bytes.subspan(put);
    }
}

void File::Seek(std::uint64_t offset) {
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(AsHandle(handle_), position, nullptr, FILE_BEGIN)) {
        Fail("无法定位文件", path_);
    }
}

std::size_t File::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        OVERLAPPED where = At(offset + done);
        DWORD got = 0;
        const DWORD wanted =
            static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, kMaxTransfer));
        if (!ReadFile(AsHandle(handle_), buffer.data() + done, wanted, &got, &where)) {
            if (GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            Fail("读取文件出错", path_);
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

void File::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        OVERLAPPED where = At(offset);
        DWORD put = 0;
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxTransfer));
        if (!WriteFile(AsHandle(handle_), bytes.data(), wanted, &put, &where) || put == 0) {
            Fail("写入文件出错", path_);
        }
        bytes = bytes.subspan(put);
        offset += put;
    }
}

void File::SetSize(std::uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(AsHandle(handle_), FileEndOfFileInfo, &end, sizeof end)) {
        Fail("无法设置文件大小", path_);
    }
}

void File::MarkSparse() {
    DWORD returned = 0;
    // Best effort: without it skipped regions are written as zeros by the system.
    DeviceIoControl(AsHandle(handle_), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned,
                    nullptr);
}

// Windows takes no such hint for a file read through a handle.
void File::WillRead(std::uint64_t, std::uint64_t) {}

bool File::RemoveWhenClosed() noexcept {
    FILE_DISPOSITION_INFO removal{TRUE};
    return SetFileInformationByHandle(AsHandle(handle_), FileDispositionInfo, &removal,
                                      sizeof removal) != 0;
}

std::vector<Range> File::DataRegions() {
    const std::uint64_t size = Size();
    std::vector<Range> regions;
    FILE_ALLOCATED_RANGE_BUFFER query{};
    query.FileOffset.QuadPart = 0;
    query.Length.QuadPart = static_cast<LONGLONG>(size);
    std::vector<FILE_ALLOCATED_RANGE_BUFFER> found(256);
    for (;;) {
        DWORD returned = 0;
        const BOOL ok = DeviceIoControl(
            AsHandle(handle_), FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, found.data(),
            static_cast<DWORD>(found.size() * sizeof(FILE_ALLOCATED_RANGE_BUFFER)), &returned,
            nullptr);
        const bool more = !ok && GetLastError() == ERROR_MORE_DATA;
        if (!ok && !more) {
            return {{0, size}}; // the system cannot tell holes apart
        }
        const std::size_t count = returned / sizeof(FILE_ALLOCATED_RANGE_BUFFER);
        for (std::size_t i = 0; i < count; ++i) {
            const auto begin = static_cast<std::uint64_t>(found[i].FileOffset.QuadPart);
            const auto end =
                std::min(size, begin + static_cast<std::uint64_t>(found[i].Length.QuadPart));
            if (begin < end) {
                regions.push_back({begin, end});
            }
        }
        if (!more || count == 0) {
            return regions;
        }
        const std::uint64_t next = regions.empty() ? size : regions.back().end;
        query.FileOffset.QuadPart = static_cast<LONGLONG>(next);
        query.Length.QuadPart = static_cast<LONGLONG>(size - next);
    }
}

void File::Close() {
    if (handle_ == -1) {
        return;
    }
    const HANDLE handle = AsHandle(handle_);
    handle_ = -1;
    if (!CloseHandle(handle)) {
        Fail("关闭文件出错", path_);
    }
}

namespace {

EntryKind KindOf(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        return EntryKind::Other; // links and junctions are never followed
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Directory : EntryKind::File;
}

} // namespace

std::vector<DirectoryEntry> ListDirectory(const std::string& path) {
    WIN32_FIND_DATAW data{};
    std::wstring pattern = LongPath(path);
    while (!pattern.empty() && pattern.back() == L'\\') {
        pattern.pop_back();
    }
    pattern += L"\\*";
    const HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        Fail("无法打开文件夹", path);
    }
    std::vector<DirectoryEntry> entries;
    do {
        const std::string name = WideToUtf8(data.cFileName);
        if (name != "." && name != "..") {
            entries.push_back({name, KindOf(data.dwFileAttributes)});
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return entries;
}

std::optional<EntryKind> PathKind(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(LongPath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return std::nullopt;
    }
    return KindOf(attributes);
}

void MakeFolder(const std::string& path) {
    if (CreateDirectoryW(LongPath(path).c_str(), nullptr)) {
        return;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS && PathKind(path) == EntryKind::Directory) {
        return;
    }
    SetLastError(error);
    Fail("无法创建文件夹", path);
}

void RenameReplacing(const std::string& from, const std::string& to) {
    if (!MoveFileExW(LongPath(from).c_str(), LongPath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        Fail("无法重命名为", to);
    }
}

namespace {

// Runs `remove` on `path`; when a read-only file or folder (not a link) is
// refused, clears that attribute and tries once more, restoring it if the
// second try fails too.
template <typename Remove>
bool RemoveEvenIfReadOnly(const std::wstring& path, DWORD attributes, Remove remove) {
    if (remove(path.c_str())) {
        return true;
    }
    const DWORD refusal = GetLastError();
    const bool readOnly = attributes != INVALID_FILE_ATTRIBUTES &&
                          (attributes & FILE_ATTRIBUTE_READONLY) &&
                          !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (refusal != ERROR_ACCESS_DENIED || !readOnly ||
        !SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        SetLastError(refusal);
        return false;
    }
    if (remove(path.c_str())) {
        return true;
    }
    const DWORD code = GetLastError();
    SetFileAttributesW(path.c_str(), attributes);
    SetLastError(code);
    return false;
}

bool DeleteFolder(const wchar_t* path) {
    return RemoveDirectoryW(path) != 0;
}

bool DeleteNonFolder(const wchar_t* path) {
    return DeleteFileW(path) != 0;
}

} // namespace

bool RemoveFile(const std::string& path) noexcept {
    try {
        const std::wstring wide = LongPath(path);
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        // Every reparse point (link, junction, mount point) is removed as
        // itself; one on a folder goes as a folder, leaving its target alone.
        const bool folderLink = attributes != INVALID_FILE_ATTRIBUTES &&
                                (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                                (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
        return RemoveEvenIfReadOnly(wide, attributes, folderLink ? DeleteFolder : DeleteNonFolder);
    } catch (...) {
        return false;
    }
}

bool RemoveEmptyDirectory(const std::string& path) noexcept {
    try {
        const std::wstring wide = LongPath(path);
        return RemoveEvenIfReadOnly(wide, GetFileAttributesW(wide.c_str()), DeleteFolder);
    } catch (...) {
        return false;
    }
}

std::string LastRemovalError() {
    return SystemMessage(GetLastError());
}

std::optional<std::uint64_t> EntrySize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(LongPath(path).c_str(), GetFileExInfoStandard, &data)) {
        return std::nullopt;
    }
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

namespace {

// A handle closed when it goes out of scope.
struct OwnedHandle {
    HANDLE handle = nullptr;
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE h) : handle(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() {
        if (handle != nullptr) {
            CloseHandle(handle);
        }
    }
};

} // namespace

// The final path of an open handle: links, short names and letter case
// settled by the system, then capitals throughout.
std::optional<std::string> LocationKey(const std::string& path, bool followLast) {
    const DWORD flags =
        FILE_FLAG_BACKUP_SEMANTICS | (followLast ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const OwnedHandle handle(CreateFileW(LongPath(path).c_str(), 0,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, flags, nullptr));
    if (handle.handle == nullptr) {
        return std::nullopt;
    }
    std::wstring location(32768, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(handle.handle, location.data(),
                                                   static_cast<DWORD>(location.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= location.size()) {
        return std::nullopt;
    }
    location.resize(length);
    CharUpperBuffW(location.data(), length);
    return WideToUtf8(location);
}

namespace {

// The path as Win32 programs see it: absolute, without the long-path prefix.
std::wstring PlainPath(const std::string& path) {
    const std::wstring wide = LongPath(path);
    if (wide.rfind(LR"(\\?\UNC\)", 0) == 0) {
        return LR"(\\)" + wide.substr(8);
    }
    return wide.rfind(LR"(\\?\)", 0) == 0 ? wide.substr(4) : wide;
}

DWORD ParentProcessIdOf(DWORD id) {
    const OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.handle == nullptr) {
        return 0;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.handle, &entry); more;
         more = Process32NextW(snapshot.handle, &entry)) {
        if (entry.th32ProcessID == id) {
            return entry.th32ParentProcessID;
        }
    }
    return 0;
}

// The process `id` when its program file is one of `files`; null otherwise.
HANDLE OpenProcessAmong(DWORD id, const std::vector<std::wstring>& files) {
    HANDLE process =
        id == 0 ? nullptr
                : OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (process == nullptr) {
        return nullptr;
    }
    std::wstring image(32768, L'\0');
    DWORD length = static_cast<DWORD>(image.size());
    if (QueryFullProcessImageNameW(process, 0, image.data(), &length)) {
        image.resize(length);
        for (const std::wstring& file : files) {
            if (CompareStringOrdinal(image.c_str(), -1, file.c_str(), -1, TRUE) == CSTR_EQUAL) {
                return process;
            }
        }
    }
    CloseHandle(process);
    return nullptr;
}

// Gives a copy of `handle` to each process up the chain that started this
// one while its program file is one of `files` (the button program waiting
// for us, and the panel that started it).
void ShareWithWaitingAncestors(HANDLE handle, const std::vector<std::wstring>& files) {
    for (DWORD id = ParentProcessIdOf(GetCurrentProcessId()); id != 0; id = ParentProcessIdOf(id)) {
        const OwnedHandle ancestor(OpenProcessAmong(id, files));
        if (ancestor.handle == nullptr) {
            return;
        }
        HANDLE copy = nullptr;
        DuplicateHandle(GetCurrentProcess(), handle, ancestor.handle, &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
    }
}

// The hidden command that waits until every writer of its input has ended,
// then removes the files, once more after a pause for one still held as the
// system lets go of a program, and the folders left empty. Paths reach it
// through the environment, so no code page gets in their way.
std::wstring DeferredRemovalCommand(const std::vector<std::wstring>& files,
                                    const std::vector<std::wstring>& folders) {
    std::wstring removeFiles = L"del /f /q";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::wstring name = L"TANDREL_REMOVE_FILE_" + std::to_wstring(i);
        SetEnvironmentVariableW(name.c_str(), files[i].c_str());
        removeFiles += L" \"%" + name + L"%\"";
    }
    std::wstring command =
        L"set /p _= & " + removeFiles + L" & ping -n 3 127.0.0.1 & " + removeFiles;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const std::wstring name = L"TANDREL_REMOVE_FOLDER_" + std::to_wstring(i);
        SetEnvironmentVariableW(name.c_str(), folders[i].c_str());
        command += L" & rd \"%" + name + L"%\"";
    }
    return command;
}

std::wstring SystemFolder() {
    std::wstring folder(MAX_PATH, L'\0');
    folder.resize(GetSystemDirectoryW(folder.data(), MAX_PATH));
    return folder;
}

// Starts `command` in a hidden, detached command interpreter whose input is
// `input` and whose output goes nowhere; it inherits no other handle.
void StartHidden(const std::wstring& command, HANDLE input) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const OwnedHandle nowhere(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          &inherited, OPEN_EXISTING, 0, nullptr));
    HANDLE handles[] = {input, nowhere.handle};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (nowhere.handle == nullptr || !InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        Fail("无法安排删除程序文件", "cmd.exe");
    }
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                              nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = nowhere.handle;
    startup.StartupInfo.hStdError = nowhere.handle;
    startup.lpAttributeList = list;
    const std::wstring system = SystemFolder();
    const std::wstring interpreter = system + L"\\cmd.exe";
    std::wstring line = L"\"" + interpreter + L"\" /d /q /s /c \"" + command + L"\"";
    const DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT;
    PROCESS_INFORMATION process{};
    // Out of any job the console's host may close with it, where allowed.
    BOOL started = CreateProcessW(interpreter.c_str(), line.data(), nullptr, nullptr, TRUE,
                                  flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, system.c_str(),
                                  &startup.StartupInfo, &process);
    if (!started) {
        started = CreateProcessW(interpreter.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                 nullptr, system.c_str(), &startup.StartupInfo, &process);
    }
    const DWORD code = GetLastError();
    DeleteProcThreadAttributeList(list);
    if (!started) {
        SetLastError(code);
        Fail("无法安排删除程序文件", "cmd.exe");
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

} // namespace

bool RemoveWhenProgramsEnd(const std::vector<std::string>& files,
                           const std::vector<std::string>& folders) {
    std::vector<std::wstring> plainFiles;
    std::vector<std::wstring> plainFolders;
    for (const std::string& file : files) {
        plainFiles.push_back(PlainPath(file));
    }
    for (const std::string& folder : folders) {
        plainFolders.push_back(PlainPath(folder));
    }
    // The command's input ends when the last holder of the writing end has
    // ended: this program, and the programs up the chain that started it
    // while they are among the files.
    HANDLE reading = nullptr;
    HANDLE writing = nullptr;
    if (!CreatePipe(&reading, &writing, nullptr, 0)) {
        Fail("无法安排删除程序文件", "cmd.exe");
    }
    // The writing end stays open on purpose: it closes when this program ends.
    const OwnedHandle readEnd(reading);
    SetHandleInformation(reading, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    ShareWithWaitingAncestors(writing, plainFiles);
    StartHidden(DeferredRemovalCommand(plainFiles, plainFolders), reading);
    return true;
}

namespace {

// FILETIME counts 100-nanosecond steps from 1601.
constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;

FileTime FromFileTime(const FILETIME& time) {
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return {static_cast<std::int64_t>(ticks / 10000000) - kSecondsFrom1601To1970,
            static_cast<std::uint32_t>(ticks % 10000000) * 100};
}

FILETIME ToFileTime(FileTime time) {
    const std::int64_t seconds = std::max<std::int64_t>(time.seconds + kSecondsFrom1601To1970, 0);
    const std::uint64_t ticks =
        static_cast<std::uint64_t>(seconds) * 10000000 + (time.nanoseconds % 1000000000u) / 100;
    return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

} // namespace

FileTime ModificationTime(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(LongPath(path).c_str(), GetFileExInfoStandard, &data)) {
        Fail("无法读取文件信息", path);
    }
    return FromFileTime(data.ftLastWriteTime);
}

void SetModificationTime(const std::string& path, FileTime time) {
    const HANDLE handle =
        CreateFileW(LongPath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        Fail("无法设置修改时间", path);
    }
    const FILETIME written = ToFileTime(time);
    const bool set = SetFileTime(handle, nullptr, nullptr, &written) != 0;
    const DWORD code = GetLastError();
    CloseHandle(handle);
    if (!set) {
        SetLastError(code);
        Fail("无法设置修改时间", path);
    }
}

void CreateSymlink(const std::string&, const std::string& path) {
    throw Failure("此系统上的文件夹不保存符号链接（记录在 config 中）：" + path);
}

std::string ReadSymlink(const std::string& path) {
    throw Failure("此系统上的文件夹不保存符号链接（记录在 config 中）：" + path);
}

std::string ExecutablePath() {
    std::wstring buffer(32768, L'\0');
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size()) {
        throw Failure("无法确定程序自身的位置");
    }
    buffer.resize(length);
    return WideToUtf8(buffer);
}

} // namespace tandrel::kit
