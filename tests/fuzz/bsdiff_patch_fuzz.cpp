// Applying mutated bsdiff patches (BSDIFF40 and BSDF2 in every stream
// coding) to fixed old data: no sanitizer finding, no crash and no hang, no
// read outside the old data, never more output than the header's new size,
// and exactly that much when the patch is applied. A damaged patch is a
// Failure, nothing more.
#include "bsdiff/bsdiff_patch.h"
#include "core/failure.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using namespace tandrel::kit;

// The old data the seed patches were made against: byte i is i * 7 % 251.
constexpr std::size_t kOldSize = 16384;
// Output past this is not needed to find faults.
constexpr std::uint64_t kOutputBudget = std::uint64_t{8} << 20;

class SpanReader : public RandomReader {
  public:
    explicit SpanReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
        if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset) {
            std::abort();
        }
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(),
                    buffer.begin());
    }

  private:
    std::span<const std::uint8_t> bytes_;
};

// Counts the output against the new size and the budget.
class CountingWriter : public ByteWriter {
  public:
    explicit CountingWriter(std::uint64_t newSize) : newSize_(newSize), budget_(kOutputBudget) {}
    void Write(std::span<const std::uint8_t> bytes) override {
        written += bytes.size();
        if (written > newSize_) {
            std::abort();
        }
        budget_.Spend(bytes.size());
    }
    std::uint64_t written = 0;

  private:
    std::uint64_t newSize_;
    fuzz::Budget budget_;
};

std::vector<std::uint8_t> OldData() {
    std::vector<std::uint8_t> old(kOldSize);
    for (std::size_t i = 0; i < old.size(); ++i) {
        old[i] = static_cast<std::uint8_t>(i * 7 % 251);
    }
    return old;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::uint8_t> old = OldData();
    SpanReader patch(std::span(data, size));
    SpanReader oldReader(old);
    try {
        const std::uint64_t newSize = BsdiffNewSize(patch);
        CountingWriter out(newSize);
        ApplyBsdiffPatch(patch, oldReader, out);
        if (out.written != newSize) {
            std::abort();
        }
    } catch (const Failure&) {
    } catch (const fuzz::Spent&) {
    }
    return 0;
}
