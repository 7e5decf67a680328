#include "io/file.h"
#include "core/failure.h"

namespace tandrel::kit {

void File::ReadExactAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    if (ReadAt(offset, buffer) != buffer.size()) {
        throw Failure("文件比预期的短：" + path_);
    }
}

} // namespace tandrel::kit
