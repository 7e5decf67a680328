// The ZIP reader on arbitrary bytes: no sanitizer finding, no name that
// leaves the folder, and every file it accepts gives exactly its size.
#include "core/failure.h"
#include "zip/zip_archive.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

class MemoryInput : public tandrel::kit::ZipInput {
  public:
    MemoryInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint64_t Size() override { return size_; }
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
        Require(offset <= size_ && buffer.size() <= size_ - offset);
        std::copy_n(data_ + offset, buffer.size(), buffer.begin());
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
};

class CountingWriter : public tandrel::kit::ByteWriter {
  public:
    void Write(std::span<const std::uint8_t> bytes) override { written += bytes.size(); }
    std::uint64_t written = 0;
};

bool StaysInside(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) {
        return false;
    }
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view component = name.substr(start, end - start);
        if (component.empty() || component == "." || component == ".." ||
            component.find(':') != std::string_view::npos) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tandrel::kit;
    MemoryInput input(data, size);
    try {
        ZipReader reader(input, "fuzz.zip");
        for (const ZipEntry& entry : reader.Entries()) {
            Require(StaysInside(entry.name));
            Require(entry.dataOffset + entry.compressedSize <= size);
            CountingWriter out;
            try {
                reader.ReadData(entry, out);
            } catch (const Failure&) {
                Require(out.written <= entry.size);
                continue;
            }
            Require(out.written == entry.size);
        }
    } catch (const Failure&) {
        return 0;
    }
    return 0;
}
