// Reading ext4 images on mutated files: opening, the parameters, and the
// reader's walk of the whole tree with every entry's metadata, the data runs
// of every regular file and the first bytes of its data. No sanitizer
// finding, no crash and no hang: a damaged image is a Failure, nothing more.
#include "core/failure.h"
#include "ext4/ext4_image.h"
#include "ext4/ext4_info.h"
#include "ext4/ext4_reader.h"
#include "io/file.h"

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace tandrel::kit;

// Bounds the work one input can ask for.
constexpr std::size_t kMaxEntries = 4096;
constexpr std::size_t kMaxRuns = 4096;
constexpr std::uint64_t kMaxBytesPerFile = 64 * 1024;

class Stop {};

class Visitor : public Ext4Visitor {
  public:
    explicit Visitor(Ext4Reader& reader) : reader_(reader) {}
    void EnterDirectory(const Ext4Entry&, const std::vector<std::string>&) override { Count(); }
    void LeaveDirectory(const Ext4Entry&) override {}
    void Warn(const std::string&) override {}
    void Visit(const Ext4Entry& entry) override {
        Count();
        if (entry.type != Ext4EntryType::Regular) {
            return;
        }
        std::size_t runs = 0;
        reader_.ForEachRun(entry, [&](const Ext4Run&) {
            if (++runs > kMaxRuns) {
                throw Stop();
            }
        });
        std::uint64_t read = 0;
        try {
            reader_.ReadData(entry, [&](std::uint64_t, std::span<const std::uint8_t> bytes) {
                read += bytes.size();
                if (read > kMaxBytesPerFile) {
                    throw Stop();
                }
            });
        } catch (const Stop&) {
        }
    }

  private:
    void Count() {
        if (++entries_ > kMaxEntries) {
            throw Stop();
        }
    }

    Ext4Reader& reader_;
    std::size_t entries_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/tandrel-ext4-fuzz-" + std::to_string(::getpid());
    {
        File out = File::CreateFresh(path);
        out.Write(std::span(data, size));
        out.Close();
    }
    try {
        Ext4Image image = Ext4Image::OpenRead(path);
        Ext4ParameterLines(ReadExt4Parameters(image));
        Ext4Reader reader(image);
        Visitor visitor(reader);
        reader.Walk(visitor);
    } catch (const Failure&) {
    } catch (const Stop&) {
    }
    return 0;
}
