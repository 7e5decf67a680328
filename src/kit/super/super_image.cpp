/*
 * Opens a super image from one or more inputs, reads its geometry and each slot's metadata, and
 * streams byte ranges to an ImageVisitor as data or zero fills. OpenSuperImage opens every input
 * through OpenSuperInput, which gives either one whole file or a SplitSparseDevice that merges
 * split sparse pieces. It then checks the first input for the geometry magic at offset 0. A match
 * is read as a super_empty.img. Otherwise it is read as a full image, with a backup fallback for
 * the geometry and for each slot. CheckInputs runs last and matches the inputs against the block
 * devices the metadata lists.
 */
#include "super/super_image.h"

#include "core/failure.h"
#include "core/little_endian.h"
#include "core/range_set.h"
#include "io/file.h"
#include "io/path.h"
#include "sparse/sparse_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace tandrel::kit {
namespace {

// Split sparse pieces of one image: each covers the whole image and holds
// data for part of it ("don't care" elsewhere); later pieces win.
class SplitSparseDevice : public BlockDevice {
  public:
    // OpenSuperInput builds this only from two or more pieces. Size and Path depend on pieces_
    // being non-empty, and AddPiece throws before storing a piece that is not sparse or whose size
    // differs.
    explicit SplitSparseDevice(const std::vector<std::string>& paths) {
        for (const std::string& path : paths) {
            AddPiece(path);
        }
    }
    // AddPiece makes every piece's Size equal the first's, so the first piece stands for the whole
    // image.
    std::uint64_t Size() const override { return pieces_.front().device->Size(); }
    std::uint64_t StoredSize() const override { return stored_; }
    bool IsSparse() const override { return true; }
    const std::string& Path() const override { return pieces_.front().device->Path(); }

    // The buffer is zeroed, and then each piece in order overwrites the bytes it holds. A later
    // piece therefore wins where pieces overlap, and bytes that no piece holds read as zero.
    // Example: piece 0 holds [0,4096) and piece 1 holds [2048,8192). A read of [0,8192) takes
    // bytes 0–2047 from piece 0 and bytes 2048–8191 from piece 1.
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
        // The check is written as a subtraction from Size() so that offset plus length cannot
        // overflow.
        if (offset > Size() || buffer.size() > Size() - offset) {
            ThrowPastEnd(offset, buffer.size());
        }
        std::memset(buffer.data(), 0, buffer.size());
        for (Piece& piece : pieces_) {
            // Each part lies inside the requested range, so part.begin - offset is its position in
            // the buffer.
            for (const Range& part : piece.held.Overlaps({offset, offset + buffer.size()})) {
                piece.device->ReadAt(part.begin,
                                     buffer.subspan(part.begin - offset, part.Length()));
            }
        }
    }

  private:
    struct Piece {
        std::unique_ptr<BlockDevice> device;
        RangeSet held; // image bytes with data in this piece
    };

    // Only raw and fill chunks count as held. Bytes under any other chunk type come from earlier
    // pieces, or read as zero.
    void AddPiece(const std::string& path) {
        File file = File::OpenRead(path);
        if (!HasSparseMagic(file)) {
            throw Failure("分段的 super 镜像中有一段不是 sparse 文件：" + path);
        }
        Piece piece;
        const SparseLayout layout = CheckSparseLayout(file, [&](const SparseChunk& chunk) {
            if (chunk.header.type == kChunkRaw || chunk.header.type == kChunkFill) {
                piece.held.Add({chunk.firstBlock, chunk.firstBlock + chunk.header.blocks});
            }
        });
        // The held ranges are collected in blocks and then scaled to bytes. Example: blocks [3,5)
        // with 4096-byte blocks become bytes [12288,20480).
        RangeSet held;
        for (const Range& blocks : piece.held.Ranges()) {
            held.Add(
                {blocks.begin * layout.header.blockSize, blocks.end * layout.header.blockSize});
        }
        piece.held = std::move(held);
        // The file opened above is used only for the magic and the layout walk. The piece is
        // opened again as a block device so its data can be read.
        piece.device = OpenBlockDevice(path);
        stored_ += piece.device->StoredSize();
        // Only the first piece is exempt from this check, because Size() reads pieces_.front().
        if (!pieces_.empty() && piece.device->Size() != Size()) {
            throw Failure("分段的 super 镜像各段所代表的大小不同，不是同一个镜像：" + path);
        }
        pieces_.push_back(std::move(piece));
    }

    std::vector<Piece> pieces_;
    std::uint64_t stored_ = 0;
};

std::vector<std::uint8_t> ReadBytes(BlockDevice& device, std::uint64_t offset, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    device.ReadAt(offset, bytes);
    return bytes;
}

// One metadata copy at `offset`, read up to the end of the device when that
// comes first (a super_empty.img ends with its only copy).
LpMetadata ReadMetadataCopy(BlockDevice& device, const LpGeometry& geometry, std::uint64_t offset) {
    // An offset at or past the end fails here. Otherwise the read is cut at the device end.
    // Example: metadataMaxSize is 65536, offset is 4096 and the device is 24096 bytes, so 20000
    // bytes are read. ParseMetadata then decides whether that is enough.
    if (offset >= device.Size()) {
        throw Failure("super 元数据损坏：元数据超出镜像末尾");
    }
    const auto size = static_cast<std::size_t>(
        std::min<std::uint64_t>(geometry.metadataMaxSize, device.Size() - offset));
    return ParseMetadata(ReadBytes(device, offset, size), geometry);
}

// Reads a primary copy, falling back to its backup with a console line.
template <typename Read>
auto ReadWithBackup(Console& console, const std::string& what, Read read) -> decltype(read(false)) {
    try {
        return read(false);
    } catch (const Failure& primary) {
        try {
            auto value = read(true);
            console.Warn(what + "的主副本损坏（" + primary.what() + "），已改用备份副本。");
            return value;
        } catch (const Failure& backup) {
            throw Failure(what + "的主副本和备份副本都已损坏：" + primary.what() + "；" +
                          backup.what());
        }
    }
}

bool StartsWithGeometry(BlockDevice& device) {
    // The size check guarantees that ParseGeometry later receives its full 52 bytes. This function
    // reads only the 4-byte magic.
    if (device.Size() < kLpGeometrySize) {
        return false;
    }
    return Le32(ReadBytes(device, 0, 4).data()) == kLpGeometryMagic;
}

// A super_empty.img holds a single metadata copy at 4096, so slots gets exactly one entry whatever
// slotCount says.
void ReadEmptyImage(SuperImage& image) {
    BlockDevice& device = *image.devices.front();
    image.empty = true;
    image.geometry = ParseGeometry(ReadBytes(device, 0, kLpGeometrySize));
    image.slots.push_back(ReadMetadataCopy(device, image.geometry, kLpGeometryRoom));
}

void ReadFullImage(SuperImage& image, Console& console) {
    BlockDevice& device = *image.devices.front();
    // The device must have at least 12288 bytes, which covers the reserved area and both geometry
    // copies.
    if (device.Size() < kLpReservedBytes + 2 * kLpGeometryRoom) {
        throw Failure("不是 super 镜像（文件太短）：" + device.Path());
    }
    image.geometry = ReadWithBackup(console, "super 几何信息", [&](bool backup) {
        // The primary geometry is at 4096 and the backup at 8192.
        const std::uint64_t at = kLpReservedBytes + (backup ? kLpGeometryRoom : 0);
        return ParseGeometry(ReadBytes(device, at, kLpGeometrySize));
    });
    // This check runs before any slot is read, so every primary and backup offset used below lies
    // inside the device.
    if (MetadataAreaSize(image.geometry) > device.Size()) {
        throw Failure("super 元数据损坏：元数据区（" +
                      std::to_string(MetadataAreaSize(image.geometry)) + " 字节）超出镜像大小 " +
                      std::to_string(device.Size()));
    }
    // Slots are pushed in slot order, and each slot falls back to its backup on its own.
    for (std::uint32_t slot = 0; slot < image.geometry.slotCount; ++slot) {
        image.slots.push_back(
            ReadWithBackup(console, "槽位 " + std::to_string(slot) + " 的元数据", [&](bool backup) {
                return ReadMetadataCopy(device, image.geometry,
                                        MetadataOffset(image.geometry, slot, backup));
            }));
    }
}

// Each block device of every slot's metadata has its input, large enough; a
// super_empty.img stands alone.
void CheckInputs(const SuperImage& image, const std::vector<std::string>& inputs) {
    // Every slot is checked, not just slot 0, because each slot carries its own block device list.
    // Input i is paired with that list's device i.
    if (image.empty) {
        if (inputs.size() != 1) {
            throw Failure("super_empty 镜像只需给出它自己一个文件");
        }
        return;
    }
    for (const LpMetadata& slot : image.slots) {
        const std::vector<LpBlockDevice>& devices = slot.blockDevices;
        if (inputs.size() != devices.size()) {
            std::string names;
            for (const LpBlockDevice& device : devices) {
                names += (names.empty() ? "" : "、") + device.name;
            }
            throw Failure("该 super 由 " + std::to_string(devices.size()) + " 个块设备组成（" +
                          names + "），请按顺序给出 " + std::to_string(devices.size()) +
                          " 个文件，而不是 " + std::to_string(inputs.size()) + " 个");
        }
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (image.devices[i]->Size() < devices[i].size) {
                throw Failure("块设备 " + devices[i].name + " 应有 " +
                              std::to_string(devices[i].size) + " 字节，而 " + inputs[i] +
                              " 只有 " + std::to_string(image.devices[i]->Size()) + " 字节");
            }
        }
    }
}

// The numbers N of the files BASE.N beside `base`, in order ("0", "1", ...;
// not "01").
std::vector<std::uint64_t> PieceNumbers(const std::string& base) {
    // The digit cap keeps stoull far inside its range. Example: with base super.img, the file
    // super.img.12 gives 12, while super.img.01 and super.img.x are skipped.
    constexpr std::size_t kMostDigits = 9;
    const std::string prefix = std::string(BaseName(base)) + ".";
    std::vector<std::uint64_t> numbers;
    for (const DirectoryEntry& entry : ListDirectory(ParentPath(base))) {
        const std::string_view digits =
            std::string_view(entry.name).substr(std::min(prefix.size(), entry.name.size()));
        if (entry.kind != EntryKind::File || !entry.name.starts_with(prefix) || digits.empty() ||
            digits.size() > kMostDigits ||
            digits.find_first_not_of("0123456789") != std::string_view::npos ||
            (digits.size() > 1 && digits.front() == '0')) {
            continue;
        }
        numbers.push_back(std::stoull(std::string(digits)));
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// The name BASE of the pieces BASE.0, BASE.1, ... that `path` names (BASE
// when it does not exist and BASE.0 does, or BASE.0 itself); nothing for a
// whole file.
std::optional<std::string> SplitBase(const std::string& path) {
    if (PathKind(path) != EntryKind::File && PathKind(path + ".0") == EntryKind::File) {
        return path;
    }
    // Requiring a length over 2 stops a bare ".0" from producing an empty base.
    if (path.size() > 2 && path.ends_with(".0") && PathKind(path) == EntryKind::File) {
        return path.substr(0, path.size() - 2);
    }
    return std::nullopt;
}

// Refuses a split image whose `count` pieces in a row from BASE.0 are
// followed by a later one: the piece after them is missing.
void RequireNoPieceMissing(const std::string& base, std::size_t count) {
    // count is the number of consecutive pieces found from .0 onward, so any number at or above it
    // means there is a gap. Example: .0, .1 and .3 exist, so count is 2 and .3 reports .2 as
    // missing.
    for (const std::uint64_t number : PieceNumbers(base)) {
        if (number >= count) {
            throw Failure("分段的 super 镜像缺少一段：" + base + "." + std::to_string(count) +
                          "（已有 " + base + "." + std::to_string(number) + "），请放齐各段");
        }
    }
}

void PassRun(std::span<const std::uint8_t> run, bool zero, ImageVisitor& visitor,
             std::uint64_t offset) {
    if (run.empty()) {
        return;
    }
    if (zero) {
        visitor.Fill(offset, run.size(), 0);
    } else {
        visitor.Data(offset, run);
    }
}

// Each byte equal to the next and the first zero: one memcmp, not a loop.
bool IsZero(std::span<const std::uint8_t> bytes) {
    return bytes.empty() ||
           (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

// `bytes` at `offset` to `visitor`: runs of zero blocks as fills of 0, runs
// of other blocks as data.
void PassBlocks(std::span<const std::uint8_t> bytes, ImageVisitor& visitor, std::uint64_t offset,
                std::uint32_t blockSize) {
    // The bytes are classified one block at a time, and the last block may be short. A run is
    // passed on when the kind changes, and the final run is passed after the loop. Example:
    // blockSize 4096 with blocks zero, data, data gives Fill(offset, 4096, 0) and then
    // Data(offset+4096, 8192 bytes).
    std::size_t runStart = 0;
    bool runZero = false;
    for (std::size_t at = 0; at < bytes.size(); at += blockSize) {
        const bool zero =
            IsZero(bytes.subspan(at, std::min<std::size_t>(blockSize, bytes.size() - at)));
        // The at > runStart test stops an empty run from being flushed at the first block, since
        // runZero starts as false.
        if (at > runStart && zero != runZero) {
            PassRun(bytes.subspan(runStart, at - runStart), runZero, visitor, offset + runStart);
            runStart = at;
        }
        runZero = zero;
    }
    PassRun(bytes.subspan(runStart), runZero, visitor, offset + runStart);
}

} // namespace

// Counting stops at the first missing number. OpenSuperInput uses RequireNoPieceMissing to reject
// pieces that lie beyond such a gap.
std::vector<std::string> SplitPieces(const std::string& path) {
    const std::optional<std::string> base = SplitBase(path);
    if (!base) {
        return {path};
    }
    std::vector<std::string> pieces;
    for (std::size_t i = 0; PathKind(*base + "." + std::to_string(i)) == EntryKind::File; ++i) {
        pieces.push_back(*base + "." + std::to_string(i));
    }
    return pieces;
}

std::unique_ptr<BlockDevice> OpenSuperInput(const std::string& path) {
    const std::vector<std::string> pieces = SplitPieces(path);
    // SplitBase is called again here to get the base name for the gap check. A single piece,
    // whether a whole file or a lone X.0, is opened directly rather than merged.
    if (const std::optional<std::string> base = SplitBase(path)) {
        RequireNoPieceMissing(*base, pieces.size());
    }
    if (pieces.size() == 1) {
        return OpenBlockDevice(pieces.front());
    }
    return std::make_unique<SplitSparseDevice>(pieces);
}

// The function reads the first piece's first 4100 bytes. Offset 0 is checked first, so a geometry
// at the start always means Empty. Full requires the whole head, because its magic sits at bytes
// 4096–4099.
SuperKind SuperKindOf(const std::string& path) {
    constexpr auto kGeometryAt = static_cast<std::size_t>(kLpReservedBytes);
    const std::vector<std::uint8_t> head =
        ReadImageHead(SplitPieces(path).front(), kGeometryAt + 4);
    if (head.size() >= 4 && Le32(head.data()) == kLpGeometryMagic) {
        return SuperKind::Empty;
    }
    if (head.size() == kGeometryAt + 4 && Le32(head.data() + kGeometryAt) == kLpGeometryMagic) {
        return SuperKind::Full;
    }
    return SuperKind::None;
}

std::string SuperStem(const std::string& path) {
    const std::vector<std::string> pieces = SplitPieces(path);
    const std::string& first = pieces.front();
    // The first piece of a split image is X.0, so dropping two characters removes ".0".
    return ImageStemOf(pieces.size() > 1 ? first.substr(0, first.size() - 2) : first);
}

void RequireNotAnInput(const std::string& output, const std::vector<std::string>& inputs) {
    for (const std::string& input : inputs) {
        for (const std::string& piece : SplitPieces(input)) {
            if (LiesWithin(output, piece)) {
                throw Failure("输出 " + output + " 就是输入文件 " + piece + "，不能覆盖输入");
            }
        }
    }
}

void RequireReplaceable(const std::string& output) {
    if (PathKind(output) == EntryKind::Directory) {
        throw Failure("已有同名的文件夹（不是文件），不会替换它：" + output);
    }
}

void CopyBlocks(BlockDevice& source, std::uint64_t from, std::uint64_t length,
                ImageVisitor& visitor, std::uint64_t to, std::uint32_t blockSize,
                Progress& progress) {
    // The piece size is 1 MiB rounded down to a whole number of blocks, and never less than one
    // block, so every piece but the last ends on a block boundary counted from `to`. Example:
    // blockSize 3000 gives 1047000 bytes, and blockSize 4096 gives exactly 1 MiB.
    constexpr std::uint64_t kPiece = std::uint64_t{1} << 20;
    const std::uint64_t pieceSize = std::max<std::uint64_t>(kPiece - kPiece % blockSize, blockSize);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(pieceSize, length)));
    for (std::uint64_t done = 0; done < length;) {
        const auto piece = static_cast<std::size_t>(std::min(pieceSize, length - done));
        const std::span<std::uint8_t> bytes(buffer.data(), piece);
        const std::uint64_t at = from + done;
        // stored is how much of this piece the source still holds. Example: Size is 1000, at is
        // 900 and piece is 4096, so 100 bytes are read and the remaining 3996 stay zero.
        const std::uint64_t stored =
            at >= source.Size() ? 0 : std::min<std::uint64_t>(piece, source.Size() - at);
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(stored), bytes.end(), 0);
        if (stored > 0) {
            source.ReadAt(at, bytes.first(static_cast<std::size_t>(stored)));
        }
        PassBlocks(bytes, visitor, to + done, blockSize);
        progress.Advance(piece);
        done += piece;
    }
}

// All inputs are opened before anything is read. The layout comes from the first device only, and
// CheckInputs then compares every input against it.
SuperImage OpenSuperImage(const std::vector<std::string>& inputs, Console& console) {
    SuperImage image;
    for (const std::string& input : inputs) {
        image.devices.push_back(OpenSuperInput(input));
    }
    if (StartsWithGeometry(*image.devices.front())) {
        ReadEmptyImage(image);
    } else {
        ReadFullImage(image, console);
    }
    CheckInputs(image, inputs);
    return image;
}

} // namespace tandrel::kit
