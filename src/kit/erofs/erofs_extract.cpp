#include "erofs/erofs_extract.h"

#include "erofs/erofs_info.h"
#include "erofs/erofs_reader.h"

#include <algorithm>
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
        if (whole && std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(unitEnd),
                                 [](std::uint8_t byte) { return byte == 0; })) {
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

// Passes what the walk meets to the tree writer.
class FolderWriter : public ErofsVisitor {
  public:
    FolderWriter(ErofsReader& reader, TreeWriter& writer) : reader_(reader), writer_(writer) {}

    void EnterDirectory(const ErofsEntry& directory,
                        const std::vector<std::string>& names) override {
        writer_.EnterDirectory(directory, names);
    }
    void LeaveDirectory(const ErofsEntry& directory) override { writer_.LeaveDirectory(directory); }
    void Visit(const ErofsEntry& entry) override {
        writer_.Visit(entry, [&](const TreeDataSink& sink) {
            reader_.ReadData(entry, [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
                PassWithoutZeroBlocks(offset, bytes, sink);
            });
        });
    }

  private:
    ErofsReader& reader_;
    TreeWriter& writer_;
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
    ErofsImage image = ErofsImage::Open(imagePath);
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
    return ExtractTree(imagePath, target, options, extraction, WalkInto<FolderWriter>(reader),
                       console);
}

} // namespace tandrel::kit
