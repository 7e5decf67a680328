#include "erofs/erofs_extract.h"

#include "erofs/erofs_info.h"
#include "erofs/erofs_reader.h"

#include "core/threads.h"
#include "image/block_device.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

namespace tandrel::kit {
namespace {

// What extraction needs to know before it writes: the bytes of file data
// (for the progress line) and the compression algorithms files use.
class Survey : public ErofsVisitor {
  public:
    explicit Survey(ErofsImage& image) : image_(image) {}

    void EnterDirectory(const ErofsEntry&, const std::vector<std::string>&) override {}
    void LeaveDirectory(const ErofsEntry&) override {}
    void Visit(const ErofsEntry& entry) override {
        if (entry.type != TreeEntryType::Regular || !counted_.insert(entry.id).second) {
            return;
        }
        bytes_ += entry.size;
        algorithms_ |= ErofsFileData(image_, entry.inode, nullptr).Algorithms();
    }

    std::uint64_t Bytes() const { return bytes_; }
    // "lz4", "lz4 lzma", or "none".
    std::string AlgorithmNames() const {
        std::string names;
        for (unsigned algorithm = 0; algorithm < kErofsAlgorithmCount; ++algorithm) {
            if ((algorithms_ & (1u << algorithm)) != 0) {
                names += (names.empty() ? "" : " ") +
                         ErofsAlgorithmName(static_cast<ErofsAlgorithm>(algorithm));
            }
        }
        return names.empty() ? "none" : names;
    }

  private:
    ErofsImage& image_;
    std::set<std::uint64_t> counted_;
    std::uint64_t bytes_ = 0;
    std::uint16_t algorithms_ = 0;
};

constexpr std::uint64_t kHoleUnit = 4096;
// Workers at most, whatever the processor count: writing files soon waits
// for the disk, not for them.
constexpr unsigned kMaxWorkers = 8;

bool IsZeroUnit(const std::uint8_t* unit) {
    static constexpr std::uint8_t kZeros[kHoleUnit] = {};
    return std::memcmp(unit, kZeros, kHoleUnit) == 0;
}

// Passes `bytes` on without the whole aligned 4 KiB runs of zeros in them:
// EROFS stores a file's holes as zeros (or compresses them), and they become
// holes again in the folder.
void PassWithoutZeroBlocks(std::uint64_t offset, std::span<const std::uint8_t> bytes,
                           const TreeDataSink& sink) {
    std::size_t start = 0; // of the bytes not passed on yet
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t unitEnd = static_cast<std::size_t>(std::min<std::uint64_t>(
            bytes.size(), (offset + at) / kHoleUnit * kHoleUnit + kHoleUnit - offset));
        const bool whole = (offset + at) % kHoleUnit == 0 && unitEnd - at == kHoleUnit;
        if (whole && IsZeroUnit(bytes.data() + at)) {
            if (at > start) {
                sink(offset + start, bytes.subspan(start, at - start));
            }
            start = unitEnd;
        }
        at = unitEnd;
    }
    if (bytes.size() > start) {
        sink(offset + start, bytes.subspan(start));
    }
}

// One image read by the walk's ErofsImage and each worker's at once (the
// devices OpenBlockDevice gives keep no state between reads).
class SharedDevice {
  public:
    explicit SharedDevice(std::unique_ptr<BlockDevice> device) : device_(std::move(device)) {}

    // A device reading this one, for one ErofsImage.
    std::unique_ptr<BlockDevice> View() { return std::make_unique<ViewDevice>(*device_); }

  private:
    class ViewDevice : public BlockDevice {
      public:
        explicit ViewDevice(BlockDevice& shared) : shared_(shared) {}
        std::uint64_t Size() const override { return shared_.Size(); }
        std::uint64_t StoredSize() const override { return shared_.StoredSize(); }
        bool IsSparse() const override { return shared_.IsSparse(); }
        const std::string& Path() const override { return shared_.Path(); }
        void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
            shared_.ReadAt(offset, buffer);
        }
        void WillRead(std::uint64_t offset, std::uint64_t length) override {
            shared_.WillRead(offset, length);
        }

      private:
        BlockDevice& shared_;
    };

    std::unique_ptr<BlockDevice> device_;
};

// What one worker reads file data with.
struct WorkerReader {
    explicit WorkerReader(SharedDevice& device) : image(device.View()), reader(image) {}

    ErofsImage image;
    ErofsReader reader;
};

std::vector<std::unique_ptr<WorkerReader>> WorkerReaders(SharedDevice& device) {
    std::vector<std::unique_ptr<WorkerReader>> readers;
    const unsigned count = std::min(ProcessorCount(), kMaxWorkers);
    for (unsigned i = 0; i < count; ++i) {
        readers.push_back(std::make_unique<WorkerReader>(device));
    }
    return readers;
}

// Passes what the walk meets to the tree writer, regular files' data read
// by the workers (after this is gone: the readers outlive the writer).
class FolderWriter : public ErofsVisitor {
  public:
    FolderWriter(TreeWriter& writer, std::vector<std::unique_ptr<WorkerReader>>& readers)
        : writer_(writer), readers_(readers) {}

    void EnterDirectory(const ErofsEntry& directory,
                        const std::vector<std::string>& names) override {
        writer_.EnterDirectory(directory, names);
    }
    void LeaveDirectory(const ErofsEntry& directory) override { writer_.LeaveDirectory(directory); }
    void Visit(const ErofsEntry& entry) override {
        writer_.VisitOnWorker(entry, [&readers = readers_, inode = entry.inode](
                                         unsigned worker, const TreeDataSink& sink) {
            ErofsEntry file;
            file.inode = inode;
            readers.at(worker)->reader.ReadData(
                file, [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
                    PassWithoutZeroBlocks(offset, bytes, sink);
                });
        });
    }

  private:
    TreeWriter& writer_;
    std::vector<std::unique_ptr<WorkerReader>>& readers_;
};

// A system-as-root tree holds system/build.prop.
bool IsSystemAsRoot(ErofsReader& reader) {
    const ErofsEntry root = reader.ReadEntry(reader.RootNid(), "");
    const auto system = reader.Lookup(root.inode, "system");
    if (!system) {
        return false;
    }
    const ErofsEntry entry = reader.ReadEntry(*system, "system");
    return entry.type == TreeEntryType::Directory &&
           reader.Lookup(entry.inode, "build.prop").has_value();
}

} // namespace

TreeExtractSummary ExtractErofs(const std::string& imagePath, const std::string& folderPath,
                                const ErofsExtractOptions& options, Console& console) {
    const ExtractTarget target = ResolveExtractTarget(imagePath, folderPath, options);
    SharedDevice device(OpenBlockDevice(imagePath, CompressedExtent::FileSystem));
    ErofsImage image(device.View());
    ErofsReader reader(image);
    Survey survey(image);
    reader.Walk(survey);

    TreeExtraction extraction;
    extraction.parameters = ErofsParameterLines(image);
    extraction.parameters.emplace_back("compression", survey.AlgorithmNames());
    extraction.systemAsRoot = IsSystemAsRoot(reader);
    extraction.mountPoint = PartitionMountPoint(target.name, extraction.systemAsRoot);
    extraction.imageSize = image.Device().Size();
    extraction.dataBytes = survey.Bytes();
    std::vector<std::unique_ptr<WorkerReader>> readers = WorkerReaders(device);
    extraction.workers = static_cast<unsigned>(readers.size());
    return ExtractTree(
        imagePath, target, options, extraction,
        [&](TreeWriter& writer) {
            FolderWriter folderWriter(writer, readers);
            reader.Walk(folderWriter);
        },
        console);
}

} // namespace tandrel::kit
