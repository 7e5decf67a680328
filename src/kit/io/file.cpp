#include "io/file.h"
#include "core/failure.h"
#include "io/path.h"

namespace tandrel::kit {

File::File(File&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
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
    if (ReadAt(offset, buffer) != buffer.size()) {
        throw Failure("文件比预期的短：" + path_);
    }
}

std::vector<Leftover> RemoveTree(const std::string& path) {
    const std::optional<EntryKind> kind = PathKind(path);
    if (!kind) {
        return {};
    }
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
        return {{path, failure.what()}};
    }
    std::vector<Leftover> left;
    for (const DirectoryEntry& entry : entries) {
        for (Leftover& stuck : RemoveTree(JoinPath(path, entry.name))) {
            left.push_back(std::move(stuck));
        }
    }
    if (left.empty() && !RemoveEmptyDirectory(path)) {
        left.push_back({path, LastRemovalError()});
    }
    return left;
}

} // namespace tandrel::kit
