/*
 * Holds the platform-neutral part of the file seam. A File owns one handle and can only be moved.
 * Path walks refuse links and non-folders wherever a folder must be passed. Tree removal keeps
 * going after errors and collects what stays. Entry kinds, folder creation, location keys and
 * removal calls come from the platform layer.
 */
#include "io/file.h"
#include "core/failure.h"
#include "io/file_platform.h"
#include "io/path.h"

namespace tandrel::kit {
namespace {

std::string KindText(EntryKind kind) {
    switch (kind) {
    case EntryKind::File:
        return "文件";
    case EntryKind::Directory:
        return "文件夹";
    case EntryKind::Symlink:
        return "符号链接";
    default:
        return "链接、联接点或特殊文件";
    }
}

[[noreturn]] void RefuseAsFolder(const std::string& path, EntryKind kind) {
    throw Failure("应是文件夹的位置上是" + KindText(kind) + "，不会经过它：" + path);
}

bool IsDotName(std::string_view name) {
    return name == "." || name == "..";
}

// `path` and its parents up to `folder` (left out), deepest first.
std::vector<std::string> PathsBelow(const std::string& folder, const std::string& path) {
    std::vector<std::string> chain;
    // Climbs from `path` to `folder`; for folder "/a" and path "/a/b/c" the chain is "/a/b/c",
    // "/a/b". Reaching a root without meeting `folder` throws.
    for (std::string at = path; at != folder; at = ParentPath(at)) {
        if (ParentPath(at) == at) {
            throw Failure("内部错误：" + path + " 不在 " + folder + " 中");
        }
        if (IsDotName(BaseName(at))) {
            throw Failure("路径中含有 . 或 ..，不会写入：" + path);
        }
        chain.push_back(at);
    }
    return chain;
}

bool IsSameOrBelow(const std::string& inner, const std::string& outer) {
    // The prefix test uses `outer` joined with an empty name rather than bare `outer`.
    return inner == outer || inner.rfind(JoinPath(outer, ""), 0) == 0;
}

} // namespace

File::File(File&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
    // The moved-from object gets -1, so the two never hold the same handle.
    other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // The self check keeps the handle from being closed before it would be copied back.
        CloseQuietly();
        path_ = std::move(other.path_);
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

File::~File() {
    CloseQuietly();
}

void File::ReadExactAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    // A read that ends short, as at the end of the file, becomes a Failure naming the path.
    if (ReadAt(offset, buffer) != buffer.size()) {
        throw Failure("文件比预期的短：" + path_);
    }
}

void CreateDirectories(const std::string& path) {
    if (path.empty()) {
        return;
    }
    // An existing folder ends the recursion. Anything else already there is refused before any
    // parent is touched. Otherwise the parents are made first, then this folder.
    const std::optional<EntryKind> kind = PathKind(path);
    if (kind == EntryKind::Directory) {
        return;
    }
    if (kind) {
        RefuseAsFolder(path, *kind);
    }
    const std::string parent = ParentPath(path);
    if (parent != path) {
        CreateDirectories(parent);
    }
    MakeFolder(path);
}

void RequireNoLinkBelow(const std::string& folder, const std::string& path) {
    const std::vector<std::string> chain = PathsBelow(folder, path);
    // Goes from the component nearest `folder` down to `path`, so a link higher up is met before
    // anything below it is looked at.
    for (std::size_t i = chain.size(); i > 0; --i) {
        const std::string& at = chain[i - 1];
        const std::optional<EntryKind> kind = PathKind(at);
        if (!kind) {
            return; // nothing below it exists either
        }
        if (kind == EntryKind::Symlink || kind == EntryKind::Other) {
            throw Failure("路径经过" + KindText(*kind) + "，不会经由它写入：" + at);
        }
        // i > 1 marks a component that is not the last one; only the last may be a file.
        if (i > 1 && kind != EntryKind::Directory) {
            RefuseAsFolder(at, *kind);
        }
    }
}

bool LiesWithin(const std::string& path, const std::string& folder) {
    const std::optional<std::string> outer = LocationKey(folder, true);
    if (!outer) {
        return false;
    }
    // The path counts as inside when either its unresolved last component or what that component
    // points to lies within the folder.
    for (const bool followLast : {false, true}) {
        const std::optional<std::string> inner = LocationKey(path, followLast);
        if (inner && IsSameOrBelow(*inner, *outer)) {
            return true;
        }
    }
    return false;
}

std::vector<Leftover> RemoveTree(const std::string& path) {
    const std::optional<EntryKind> kind = PathKind(path);
    if (!kind) {
        return {};
    }
    // Links and other non-folders are removed as themselves, never followed.
    if (kind != EntryKind::Directory) {
        if (RemoveFile(path)) {
            return {};
        }
        return {{path, LastRemovalError()}};
    }
    std::vector<DirectoryEntry> entries;
    try {
        entries = ListDirectory(path);
    } catch (const Failure& failure) {
        // When the folder cannot be listed, it becomes a leftover and its contents stay untouched.
        return {{path, failure.what()}};
    }
    std::vector<Leftover> left;
    for (const DirectoryEntry& entry : entries) {
        for (Leftover& stuck : RemoveTree(JoinPath(path, entry.name))) {
            left.push_back(std::move(stuck));
        }
    }
    // The folder is removed only when all of its contents went; otherwise the children's leftovers
    // already say why it stays.
    if (left.empty() && !RemoveEmptyDirectory(path)) {
        left.push_back({path, LastRemovalError()});
    }
    return left;
}

} // namespace tandrel::kit
