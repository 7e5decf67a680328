// Reading ext4 images on mutated files: opening, the parameters, and the
// reader's walk of the whole tree with every entry's metadata, the data runs
// of every regular file and the first bytes of its data. No sanitizer
// finding, no crash and no hang: a damaged image is a Failure, nothing more.
#include "core/failure.h"
#include "ext4/ext4_image.h"
#include "ext4/ext4_info.h"
#include "ext4/ext4_reader.h"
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
constexpr std::size_t kMaxRuns = 4096;
constexpr std::uint64_t kMaxBytesPerFile = 64 * 1024;

class Visitor : public Ext4Visitor {
  public:
    explicit Visitor(Ext4Reader& reader) : reader_(reader) {}
    void EnterDirectory(const Ext4Entry&, const std::vector<std::string>&) override {
        entries_.Spend();
    }
    void LeaveDirectory(const Ext4Entry&) override {}
    void Warn(const std::string&) override {}
    void Visit(const Ext4Entry& entry) override {
        entries_.Spend();
        if (entry.type != Ext4EntryType::Regular) {
            return;
        }
        Budget runs(kMaxRuns);
        reader_.ForEachRun(entry, [&](const Ext4Run&) { runs.Spend(); });
        fuzz::ReadFirstBytes(reader_, entry, kMaxBytesPerFile);
    }

  private:
    Ext4Reader& reader_;
    Budget entries_{kMaxEntries};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzz::WriteInputFile("ext4", std::span(data, size));
    try {
        Ext4Image image = Ext4Image::OpenRead(path);
        Ext4ParameterLines(ReadExt4Parameters(image));
        Ext4Reader reader(image);
        Visitor visitor(reader);
        reader.Walk(visitor);
    } catch (const Failure&) {
    } catch (const Spent&) {
    }
    return 0;
}
