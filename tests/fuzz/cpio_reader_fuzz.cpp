// The cpio reader on arbitrary bytes: no sanitizer finding, no path that
// leaves the archive's root, and what it accepts the writer puts back as it
// was (up to the letter case of hexadecimal digits).
#include "core/failure.h"
#include "cpio/cpio_archive.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

class MemoryReader : public tandrel::kit::ByteReader {
  public:
    MemoryReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t Read(std::span<std::uint8_t> buffer) override {
        // Small, uneven pieces, so every refill path runs.
        const std::size_t count =
            std::min({buffer.size(), size_ - at_, std::size_t{1} + at_ % 7 * 5});
        std::copy_n(data_ + at_, count, buffer.begin());
        at_ += count;
        return count;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

class MemoryWriter : public tandrel::kit::ByteWriter {
  public:
    void Write(std::span<const std::uint8_t> bytes) override {
        written.insert(written.end(), bytes.begin(), bytes.end());
    }
    Bytes written;
};

bool SameIgnoringCase(const Bytes& a, const std::uint8_t* b, std::size_t size) {
    const auto lower = [](std::uint8_t c) {
        return static_cast<std::uint8_t>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    };
    return a.size() == size &&
           std::equal(a.begin(), a.end(), b,
                      [&](std::uint8_t x, std::uint8_t y) { return lower(x) == lower(y); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tandrel::kit;
    MemoryReader input(data, size);
    MemoryWriter copy;
    try {
        CpioReader reader(input);
        CpioWriter writer(copy);
        Bytes buffer(4096);
        while (const std::optional<CpioEntry> entry = reader.Next()) {
            if (!entry->IsTrailer()) {
                const std::string path = CpioRelativePath(entry->name);
                Require(path.empty() || path.front() != '/');
                Require(path != ".." && path.rfind("../", 0) != 0 &&
                        path.find("/../") == std::string::npos &&
                        (path.size() < 3 || path.compare(path.size() - 3, 3, "/..") != 0));
            }
            writer.Begin(*entry);
            for (std::size_t count = reader.ReadData(buffer); count > 0;
                 count = reader.ReadData(buffer)) {
                writer.WriteData(std::span(buffer).first(count));
            }
        }
        writer.Close();
    } catch (const Failure&) {
        return 0;
    }
    Require(SameIgnoringCase(copy.written, data, size));
    return 0;
}
