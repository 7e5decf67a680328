// The file seam. Paths are UTF-8; every size and offset is 64-bit. On Windows
// paths become UTF-16 with the long-path prefix at the API.
#pragma once

#include "core/range_set.h"
#include "io/stream.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::kit {

class File : public ByteReader, public ByteWriter {
  public:
    static File OpenRead(const std::string& path);
    // Creates the file where nothing exists yet, opened for reading and
    // writing; fails when anything (a file, a folder, a link, even a dangling
    // one) is already at `path`.
    static File CreateNew(const std::string& path);
    // Creates the file anew, opened for reading and writing, never through a
    // link: a link or junction already at `path` is removed as itself (never
    // what it points to); a file there is removed, or on Windows replaced by
    // renaming the new file over its name; a folder there fails.
    static File CreateFresh(const std::string& path);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() override;

    const std::string& Path() const { return path_; }
    std::uint64_t Size() const;

    // Sequential access from the current position.
    std::size_t Read(std::span<std::uint8_t> buffer) override;
    void Write(std::span<const std::uint8_t> bytes) override;
    void Seek(std::uint64_t offset);

    // Positional access; the current position is unspecified afterwards.
    std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer);
    void ReadExactAt(std::uint64_t offset, std::span<std::uint8_t> buffer);
    void WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);

    void SetSize(std::uint64_t size);
    // Lets skipped regions stay unallocated where the file system needs asking.
    void MarkSparse();
    // Tells the system that [offset, offset + length) will be read soon: a hint,
    // taken where the system takes one.
    void WillRead(std::uint64_t offset, std::uint64_t length);
    // Has the system remove the file once it is closed, even when the program
    // is ended without cleaning up (POSIX: its name goes at once). False when
    // the system refused; the file is then as it was.
    bool RemoveWhenClosed() noexcept;
    // The allocated regions of the file, holes left out; the whole file when
    // the system cannot tell.
    std::vector<Range> DataRegions();
    // Flushes and closes, reporting any error; the destructor closes silently.
    void Close();
    void CloseQuietly() noexcept;

  private:
    File(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}

    std::string path_;
    std::intptr_t handle_ = -1;
};

// Directory entries, by name. Links are never followed: a symbolic link is a
// Symlink on POSIX systems, and any link or junction is Other on Windows.
enum class EntryKind { File, Directory, Symlink, Other };
struct DirectoryEntry {
    std::string name;
    EntryKind kind = EntryKind::Other;
};

// Entries of `path`, sorted by name (byte order), without "." and "..".
std::vector<DirectoryEntry> ListDirectory(const std::string& path);
std::optional<EntryKind> PathKind(const std::string& path);
// Creates `path` and its missing parents. A link, junction or file where a
// folder is expected (at `path`, or the nearest parent that exists) is
// refused with a Failure, never passed through.
void CreateDirectories(const std::string& path);
// Fails when `path`, below `folder` (one of its parents), passes a link: every
// component after `folder` that exists must be a real folder, the last one a
// real folder or file; "." and ".." are refused.
void RequireNoLinkBelow(const std::string& folder, const std::string& path);
// True when `path` is `folder` or lies inside it, by real location: links and
// ".." resolved, the last component of `path` both as it is and as what it
// points to (on Windows letter case and short names aside too); false when
// either cannot be found.
bool LiesWithin(const std::string& path, const std::string& folder);
// Renames `from` to `to`, replacing `to` when it exists.
void RenameReplacing(const std::string& from, const std::string& to);
// Removes a file or a link (never what a link points to); returns false
// when it could not be removed.
bool RemoveFile(const std::string& path) noexcept;
// Removes an empty folder; returns false when it could not be removed.
bool RemoveEmptyDirectory(const std::string& path) noexcept;
// The system's words for why the last RemoveFile or RemoveEmptyDirectory on
// this thread failed.
std::string LastRemovalError();
// What could not be removed, and why.
struct Leftover {
    std::string path;
    std::string reason;
};
// Removes `path` and everything under it without following any link; what
// could not be removed is left and returned.
std::vector<Leftover> RemoveTree(const std::string& path);
// The size of a file or link itself (never a link's target); nothing when it
// cannot be read.
std::optional<std::uint64_t> EntrySize(const std::string& path);
// Removes `files`, then those of `folders` left empty, in that order, for a
// program whose own files are among them. Where a running program's file
// cannot be removed (Windows), a hidden process does it once this program and
// the programs up the chain that started it (while they are among `files`)
// have ended, and this returns true; elsewhere it is done at once and this
// returns false.
bool RemoveWhenProgramsEnd(const std::vector<std::string>& files,
                           const std::vector<std::string>& folders);

// A modification time: seconds since 1970 (UTC) and nanoseconds.
struct FileTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};
FileTime ModificationTime(const std::string& path);
// Sets the modification time of a file, folder or link (not its target).
void SetModificationTime(const std::string& path, FileTime time);

// Symbolic links (POSIX systems; on Windows both throw a Failure).
void CreateSymlink(const std::string& target, const std::string& path);
std::string ReadSymlink(const std::string& path);
// The running program's own path.
std::string ExecutablePath();

} // namespace tandrel::kit
