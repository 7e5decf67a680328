// Reading EROFS images on mutated files: opening (superblock, checksum,
// compression configurations), the parameters, and the reader's walk of the
// whole tree with every entry's metadata and the first bytes of every
// regular file's data. No sanitizer finding, no crash and no hang: a damaged
// image is a Failure, nothing more.
#include "core/failure.h"
#include "erofs/erofs_image.h"
#include "erofs/erofs_info.h"
#include "erofs/erofs_reader.h"
#include "io/file.h"

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace tandrel::kit;

// Bounds the work one input can ask for.
constexpr std::size_t kMaxEntries = 4096;
constexpr std::uint64_t kMaxBytesPerFile = 256 * 1024;

class Stop {};

class Visitor : public ErofsVisitor {
  public:
    explicit Visitor(ErofsReader& reader) : reader_(reader) {}
    void EnterDirectory(const ErofsEntry&, const std::vector<std::string>&) override { Count(); }
    void LeaveDirectory(const ErofsEntry&) override {}
    void Visit(const ErofsEntry& entry) override {
        Count();
        if (entry.type != TreeEntryType::Regular) {
            return;
        }
        std::uint64_t read = 0;
        try {
            reader_.ReadData(entry, [&](std::uint64_t, std::span<const std::uint8_t> bytes) {
                read += bytes.size();
                if (read > kMaxBytesPerFile) {
                    throw Stop();
                }
            });
        } catch (const Stop&) {
        } catch (const Failure&) {
        }
    }

  private:
    void Count() {
        if (++entries_ > kMaxEntries) {
            throw Stop();
        }
    }

    ErofsReader& reader_;
    std::size_t entries_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/tandrel-erofs-fuzz-" + std::to_string(::getpid());
    {
        File out = File::CreateFresh(path);
        out.Write(std::span(data, size));
        out.Close();
    }
    try {
        ErofsImage image = ErofsImage::Open(path);
        ErofsParameterLines(image);
        ErofsReader reader(image);
        Visitor visitor(reader);
        reader.Walk(visitor);
    } catch (const Failure&) {
    } catch (const Stop&) {
    }
    return 0;
}
