#include "sdat/sdat_reader.h"

#include "core/failure.h"
#include "image/raw_image.h"

#include <algorithm>
#include <vector>

namespace tandrel::kit {
namespace {

constexpr std::size_t kPiece = std::size_t{4} << 20;

std::uint64_t CountRest(ByteReader& reader, std::span<std::uint8_t> buffer) {
    std::uint64_t total = 0;
    for (std::size_t got; (got = reader.Read(buffer)) > 0;) {
        total += got;
    }
    return total;
}

} // namespace

SdatImage WriteImageFromList(const TransferList& list, ByteReader& dat, File& output,
                             Progress& progress) {
    RawImageWriter writer(output);
    std::vector<std::uint8_t> buffer(kPiece);
    const std::uint64_t needed = list.NewBlocks();
    std::uint64_t taken = 0;
    for (const TransferCommand& command : list.commands) {
        for (const Range& blocks : command.blocks) {
            const std::uint64_t offset = blocks.begin * kTransferBlockSize;
            const std::uint64_t length = blocks.Length() * kTransferBlockSize;
            switch (command.op) {
            case TransferOp::New:
                for (std::uint64_t done = 0; done < length;) {
                    const auto size =
                        static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length - done));
                    const std::size_t got = ReadFully(dat, std::span(buffer).first(size));
                    if (got < size) {
                        throw Failure("new.dat 数据不足：传输列表需要 " + std::to_string(needed) +
                                      " 块，数据只有 " +
                                      std::to_string((taken + done + got) / kTransferBlockSize) +
                                      " 块。文件可能不完整，或与传输列表不配套。");
                    }
                    writer.Data(offset + done, std::span(buffer).first(size));
                    progress.Advance(size);
                    done += size;
                }
                taken += length;
                break;
            case TransferOp::Zero:
            case TransferOp::Erase:
                writer.Hole(offset, length, HoleKind::Zeros);
                break;
            case TransferOp::Stash:
            case TransferOp::Free:
                break; // only matter to incremental commands, which are refused
            }
        }
    }
    SdatImage image;
    image.unusedDatBytes = CountRest(dat, buffer);
    std::vector<std::uint8_t> start(kSuperblockProbeSize);
    start.resize(output.ReadAt(0, start));
    image.fileSystem = ReadFileSystemSize(start);
    const std::uint64_t listEnd = list.EndBlock() * kTransferBlockSize;
    const std::uint64_t limit = kMaxTransferBlocks * kTransferBlockSize;
    if (image.fileSystem && image.fileSystem->bytes > limit) {
        image.fileSystem.reset(); // a damaged superblock does not set the size
    }
    image.size = std::max(listEnd, image.fileSystem ? image.fileSystem->bytes : 0);
    writer.Finish(image.size);
    return image;
}

} // namespace tandrel::kit
