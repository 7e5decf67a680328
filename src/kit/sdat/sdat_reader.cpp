#include "sdat/sdat_reader.h"

#include "core/failure.h"
#include "image/raw_image.h"

#include <algorithm>
#include <span>
#include <vector>

namespace tandrel::kit {
namespace {

constexpr std::size_t kPiece = std::size_t{4} << 20;

// The blocks each range of the `new` commands leaves in the final image: a
// later command over the same blocks wins. Worked out in one pass from the
// last command back, so each block's final state is known before anything
// is written and no byte is written twice.
class SurvivingNewBlocks {
  public:
    explicit SurvivingNewBlocks(const TransferList& list) {
        RangeSet claimed; // blocks a later command has decided
        for (auto command = list.commands.rbegin(); command != list.commands.rend(); ++command) {
            if (command->op == TransferOp::Stash || command->op == TransferOp::Free) {
                continue; // only matter to incremental commands, which are refused
            }
            for (auto range = command->blocks.rbegin(); range != command->blocks.rend(); ++range) {
                if (command->op == TransferOp::New) {
                    const std::vector<Range> gaps = claimed.Gaps(*range);
                    parts_.insert(parts_.end(), gaps.begin(), gaps.end());
                    ends_.push_back(parts_.size());
                }
                claimed.Add(*range);
            }
        }
    }

    // The surviving parts, in order, of the `index`th range of the new
    // commands in list order.
    std::span<const Range> Of(std::size_t index) const {
        const std::size_t reversed = ends_.size() - 1 - index;
        const std::size_t begin = reversed == 0 ? 0 : ends_[reversed - 1];
        return std::span(parts_).subspan(begin, ends_[reversed] - begin);
    }

  private:
    std::vector<Range> parts_;      // from the last new range to the first
    std::vector<std::size_t> ends_; // where each range's parts end in parts_
};

// Takes the .new.dat in order, writing what survives and passing over the rest.
class NewDataCopier {
  public:
    NewDataCopier(ByteReader& dat, RawImageWriter& writer, Progress& progress,
                  std::uint64_t neededBlocks)
        : dat_(dat), writer_(writer), progress_(progress), neededBlocks_(neededBlocks) {}

    // The next blocks.Length() blocks of the .new.dat, meant for `blocks`;
    // only the parts in `kept` (sorted, inside `blocks`) are written.
    void Take(Range blocks, std::span<const Range> kept) {
        std::uint64_t position = blocks.begin;
        for (const Range& part : kept) {
            Pass(position, part.begin, false);
            Pass(part.begin, part.end, true);
            position = part.end;
        }
        Pass(position, blocks.end, false);
    }

    // Bytes left in the .new.dat after the last block the list takes.
    std::uint64_t CountRest() {
        std::uint64_t total = 0;
        for (std::size_t got; (got = dat_.Read(buffer_)) > 0;) {
            total += got;
        }
        return total;
    }

  private:
    void Pass(std::uint64_t beginBlock, std::uint64_t endBlock, bool write) {
        const std::uint64_t offset = beginBlock * kTransferBlockSize;
        const std::uint64_t length = (endBlock - beginBlock) * kTransferBlockSize;
        for (std::uint64_t done = 0; done < length;) {
            const auto size =
                static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length - done));
            const std::span<std::uint8_t> piece = std::span(buffer_).first(size);
            const std::size_t got = ReadFully(dat_, piece);
            taken_ += got;
            if (got < size) {
                throw Failure("new.dat 数据不足：传输列表需要 " + std::to_string(neededBlocks_) +
                              " 块，数据只有 " + std::to_string(taken_ / kTransferBlockSize) +
                              " 块。文件可能不完整，或与传输列表不配套。");
            }
            if (write) {
                writer_.Data(offset + done, piece);
            }
            progress_.Advance(size);
            done += size;
        }
    }

    ByteReader& dat_;
    RawImageWriter& writer_;
    Progress& progress_;
    std::uint64_t neededBlocks_;
    std::uint64_t taken_ = 0;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kPiece);
};

} // namespace

SdatImage WriteImageFromList(const TransferList& list, ByteReader& dat, File& output,
                             Progress& progress) {
    RawImageWriter writer(output);
    NewDataCopier copier(dat, writer, progress, list.NewBlocks());
    const SurvivingNewBlocks surviving(list);
    std::size_t next = 0;
    // Zeroed and erased blocks are left as holes of the fresh file: nothing
    // that survives was written there.
    for (const TransferCommand& command : list.commands) {
        if (command.op == TransferOp::New) {
            for (const Range& blocks : command.blocks) {
                copier.Take(blocks, surviving.Of(next++));
            }
        }
    }
    SdatImage image;
    image.unusedDatBytes = copier.CountRest();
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
