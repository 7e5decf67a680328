#include "io/file.h"
#include "core/failure.h"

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

} // namespace tandrel::kit
