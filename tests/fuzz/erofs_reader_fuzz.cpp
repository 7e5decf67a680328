// Reading EROFS images on mutated files: opening (superblock, checksum,
// compression configurations), the parameters, and the reader's walk of the
// whole tree with every entry's metadata and the first bytes of every
// regular file's data. No sanitizer finding, no crash and no hang: a damaged
// image is a Failure, nothing more.
#include "core/failure.h"
#include "erofs/erofs_image.h"
#include "erofs/erofs_info.h"
#include "erofs/erofs_reader.h"
#include "fuzz_support.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace tandrel::kit;
using fuzz::Budget;
using fuzz::Spent;

// Bounds the work one input can ask for.
constexpr std::size_t kMaxEntries = 4096;
constexpr std::uint64_t kMaxBytesPerFile = 256 * 1024;

class Visitor : public ErofsVisitor {
  public:
    explicit Visitor(ErofsReader& reader) : reader_(reader) {}
    void EnterDirectory(const ErofsEntry&, const std::vector<std::string>&) override {
        entries_.Spend();
    }
    void LeaveDirectory(const ErofsEntry&) override {}
    void Visit(const ErofsEntry& entry) override {
        entries_.Spend();
        if (entry.type != TreeEntryType::Regular) {
            return;
        }
        try {
            fuzz::ReadFirstBytes(reader_, entry, kMaxBytesPerFile);
        } catch (const Failure&) {
        }
    }

  private:
    ErofsReader& reader_;
    Budget entries_{kMaxEntries};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzz::WriteInputFile("erofs", std::span(data, size));
    try {
        ErofsImage image = ErofsImage::Open(path);
        ErofsParameterLines(image);
        ErofsReader reader(image);
        Visitor visitor(reader);
        reader.Walk(visitor);
    } catch (const Failure&) {
    } catch (const Spent&) {
    }
    return 0;
}
