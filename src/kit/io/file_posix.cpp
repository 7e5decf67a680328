// The file seam on POSIX systems.
#include "core/failure.h"
#include "io/file.h"
#include "io/file_platform.h"
#include "io/path.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandrel::kit {
namespace {

// Reads errno when it throws, so it must run before any other call can overwrite the failing
// call's code; the message is `what`, the path and the system's text for that code.
[[noreturn]] void Fail(const std::string& what, const std::string& path) {
    throw Failure(what + "：" + path + "（" + std::strerror(errno) + "）");
}

// Callers pass modes from lstat or fstatat, which do not follow links, so a link is reported as
// Symlink; sockets, pipes and devices all become Other.
EntryKind KindOf(mode_t mode) {
    return S_ISREG(mode)   ? EntryKind::File
           : S_ISDIR(mode) ? EntryKind::Directory
           : S_ISLNK(mode) ? EntryKind::Symlink
                           : EntryKind::Other;
}

// Transfers are cut to this size so a 32-bit ssize_t never overflows.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

} // namespace

File File::OpenRead(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of programs started later by exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Fail("无法打开文件", path);
    }
    struct stat info {};
    // Opening a folder read-only succeeds on POSIX, so the kind is checked after opening; if fstat
    // itself fails, the file is returned unchecked.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        throw Failure("这是一个文件夹，不是文件：" + path);
    }
    return File(path, fd);
}

File File::CreateNew(const std::string& path) {
    // O_CREAT with O_EXCL fails with EEXIST when anything already has the name, even a dangling
    // link; 0644 is further cut by the umask.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        Fail("无法创建文件", path);
    }
    return File(path, fd);
}

// unlink() removes a link itself, never what it points to.
File File::CreateFresh(const std::string& path) {
    // PathKind uses lstat, so a link is seen as itself. A folder is left in place, and CreateNew
    // then fails on it with EEXIST; any other entry is unlinked first.
    const std::optional<EntryKind> kind = PathKind(path);
    if (kind && kind != EntryKind::Directory && !RemoveFile(path)) {
        Fail("无法删除已有的文件或链接", path);
    }
    return CreateNew(path);
}

void File::CloseQuietly() noexcept {
    // Close errors are ignored, and handle_ is reset so a second call does nothing.
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

std::uint64_t File::Size() const {
    struct stat info {};
    if (::fstat(static_cast<int>(handle_), &info) != 0) {
        Fail("无法读取文件大小", path_);
    }
    return static_cast<std::uint64_t>(info.st_size);
}

// Makes one read of at most 1 GiB and may return fewer bytes than asked; 0 means end of file or an
// empty buffer. Only EINTR is retried.
std::size_t File::Read(std::span<std::uint8_t> buffer) {
    for (;;) {
        const ssize_t got =
            ::read(static_cast<int>(handle_), buffer.data(), std::min(buffer.size(), kMaxTransfer));
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            Fail("读取文件出错", path_);
        }
    }
}

void File::Write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t put =
            ::write(static_cast<int>(handle_), bytes.data(), std::min(bytes.size(), kMaxTransfer));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes counts as failure, or the loop would never end.
        if (put <= 0) {
            Fail("写入文件出错", path_);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
}

void File::Seek(std::uint64_t offset) {
    if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) {
        Fail("无法定位文件", path_);
    }
}

// pread leaves the file position alone, so this can be mixed with Read and Write. It returns less
// than the buffer only at end of file: with a 10-byte file, offset 8 and a 4-byte buffer, it
// returns 2.
std::size_t File::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t got = ::pread(static_cast<int>(handle_), buffer.data() + done,
                                    std::min(buffer.size() - done, kMaxTransfer),
                                    static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            Fail("读取文件出错", path_);
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void File::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t put =
            ::pwrite(static_cast<int>(handle_), bytes.data(), std::min(bytes.size(), kMaxTransfer),
                     static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            Fail("写入文件出错", path_);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(put));
        offset += static_cast<std::uint64_t>(put);
    }
}

void File::SetSize(std::uint64_t size) {
    if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) != 0) {
        Fail("无法设置文件大小", path_);
    }
}

// Empty here: POSIX has no call to mark a file as sparse.
void File::MarkSparse() {}

void File::WillRead(std::uint64_t offset, std::uint64_t length) {
    // Only a hint: a failure changes nothing.
    (void)::posix_fadvise(static_cast<int>(handle_), static_cast<off_t>(offset),
                          static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

bool File::RemoveWhenClosed() noexcept {
    // Only the name goes now; the open descriptor stays usable until it is closed. Returns false
    // when unlink fails.
    return ::unlink(path_.c_str()) == 0;
}

// Walks the file with SEEK_DATA and SEEK_HOLE. With a 12 KiB file holding data only at 4096–8192:
// SEEK_DATA from 0 gives 4096, SEEK_HOLE gives 8192, and the range {4096, 8192} is kept. SEEK_DATA
// from 8192 then fails with ENXIO and the walk stops. An empty file gives no ranges.
std::vector<Range> File::DataRegions() {
    const std::uint64_t size = Size();
    std::vector<Range> regions;
    const int fd = static_cast<int>(handle_);
    off_t position = 0;
    while (static_cast<std::uint64_t>(position) < size) {
        const off_t data = ::lseek(fd, position, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) {
                break; // only a hole is left
            }
            // Any other error, such as a file system without hole support, falls back to one range
            // covering the whole file.
            return {{0, size}}; // the system cannot tell holes apart
        }
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) {
            hole = static_cast<off_t>(size);
        }
        regions.push_back({static_cast<std::uint64_t>(data), static_cast<std::uint64_t>(hole)});
        position = hole;
    }
    return regions;
}

void File::Close() {
    if (handle_ < 0) {
        return;
    }
    const int fd = static_cast<int>(handle_);
    // Reset before close so that neither a second Close nor CloseQuietly closes the descriptor
    // again, even when close fails.
    handle_ = -1;
    if (::close(fd) != 0) {
        Fail("关闭文件出错", path_);
    }
}

std::vector<DirectoryEntry> ListDirectory(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        Fail("无法打开文件夹", path);
    }
    std::vector<DirectoryEntry> entries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat info {};
        EntryKind kind = EntryKind::Other;
        // Looked up relative to the open folder without following links. An entry whose stat
        // fails, for example one removed meanwhile, is still listed as Other.
        if (::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            kind = KindOf(info.st_mode);
        }
        entries.push_back({name, kind});
    }
    ::closedir(dir);
    // Sorted by byte order of the name, so the result does not depend on readdir's order.
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return entries;
}

std::optional<EntryKind> PathKind(const std::string& path) {
    struct stat info {};
    // Any lstat failure gives nullopt, not only a missing entry; a dangling link still reports
    // Symlink.
    if (::lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return KindOf(info.st_mode);
}

void MakeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0) {
        return;
    }
    // Saved because PathKind's lstat may change errno; it is restored so Fail reports mkdir's
    // error. EEXIST with a non-folder at the name fails.
    const int error = errno;
    if (error == EEXIST && PathKind(path) == EntryKind::Directory) {
        return;
    }
    errno = error;
    Fail("无法创建文件夹", path);
}

std::optional<std::string> LocationKey(const std::string& path, bool followLast) {
    const std::string name(BaseName(path));
    // ".", ".." and "/" cannot be rejoined to their parent, so they are always resolved whole.
    const bool whole = followLast || name == "." || name == ".." || name == "/";
    // realpath on the parent does not check the last name, so lstat checks that it exists first.
    if (!whole && !PathKind(path)) {
        return std::nullopt;
    }
    char* real = ::realpath(whole ? path.c_str() : ParentPath(path).c_str(), nullptr);
    if (real == nullptr) {
        return std::nullopt;
    }
    const std::string resolved = real;
    std::free(real);
    // For "/a/link" without followLast, the result is realpath("/a") joined with "link", so the
    // link itself stays unresolved.
    return whole ? resolved : JoinPath(resolved, name);
}

void RenameReplacing(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        Fail("无法重命名为", to);
    }
}

bool RemoveFile(const std::string& path) noexcept {
    return ::unlink(path.c_str()) == 0;
}

bool RemoveEmptyDirectory(const std::string& path) noexcept {
    return ::rmdir(path.c_str()) == 0;
}

// Reports errno, so it must be called right after the failed removal, before another call changes
// errno.
std::string LastRemovalError() {
    return std::strerror(errno);
}

std::optional<std::uint64_t> EntrySize(const std::string& path) {
    struct stat info {};
    // lstat gives a link's own size, the length of its target text, not the size of what it points
    // to.
    if (::lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.st_size);
}

// A running program's file can be unlinked here: all of it goes now.
bool RemoveWhenProgramsEnd(const std::vector<std::string>& files,
                           const std::vector<std::string>& folders) {
    // Results are ignored, and false says nothing is left waiting for the program to end.
    for (const std::string& file : files) {
        RemoveFile(file);
    }
    for (const std::string& folder : folders) {
        RemoveEmptyDirectory(folder);
    }
    return false;
}

FileTime ModificationTime(const std::string& path) {
    struct stat info {};
    // lstat gives a link's own time.
    if (::lstat(path.c_str(), &info) != 0) {
        Fail("无法读取文件信息", path);
    }
    return {static_cast<std::int64_t>(info.st_mtim.tv_sec),
            static_cast<std::uint32_t>(info.st_mtim.tv_nsec)};
}

void SetModificationTime(const std::string& path, FileTime time) {
    struct timespec times[2] = {};
    // UTIME_OMIT leaves the access time unchanged.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(time.seconds);
    // The remainder keeps nanoseconds below one second without carrying into the seconds:
    // 1500000000 becomes 500000000.
    times[1].tv_nsec = static_cast<long>(time.nanoseconds % 1000000000u);
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        Fail("无法设置修改时间", path);
    }
}

void CreateSymlink(const std::string& target, const std::string& path) {
    if (::symlink(target.c_str(), path.c_str()) != 0) {
        Fail("无法创建符号链接", path);
    }
}

std::string ReadSymlink(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
        Fail("不是符号链接", path);
    }
    // One byte longer than st_size. readlink does not add a terminator, so a result that fills the
    // whole buffer means the link grew after lstat and is rejected. With st_size 5, a length of 5
    // passes and a length of 6 fails.
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
        Fail("无法读取符号链接", path);
    }
    target.resize(static_cast<std::size_t>(length));
    return target;
}

std::string ExecutablePath() {
    std::string buffer(PATH_MAX, '\0');
    // Reads the link the kernel keeps for the running program under /proc.
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0) {
        throw Failure("无法确定程序自身的位置");
    }
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
}

} // namespace tandrel::kit
