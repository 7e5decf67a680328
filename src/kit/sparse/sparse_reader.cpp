/*
 * Checks and reads sparse images, which are a file header followed by chunks; each chunk is a RAW
 * run of stored blocks, a FILL word, a DONT_CARE gap or a CRC32 value. CheckSparseLayout walks the
 * chunk headers by file offset. It checks each chunk's size against its type and the running block
 * count against the header, and lets SparseImageSource tally raw and non-zero fill bytes as it
 * goes. ScanSparseStream reads the file front to back, repeats the same chunk checks, and turns
 * each chunk into a Data, Fill or Hole call at the image offset given by the blocks before it.
 * When asked, it also keeps a running CRC. Both require the chunks' block total to equal the
 * header's at the end.
 */
#include "sparse/sparse_reader.h"

#include "console/console.h"
#include "core/crc32.h"
#include "core/failure.h"
#include "core/little_endian.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace tandrel::kit {
namespace {

// This is the target size of each raw read when streaming. ScanSparseStream rounds it down to
// whole blocks, or up to one block when a block is larger: 4096-byte blocks give 4 MiB pieces, and
// 8 MiB blocks give 8 MiB pieces.
constexpr std::size_t kPiece = std::size_t{4} << 20;

// Messages count chunks from one, so index 0 is reported as chunk 1.
std::string ChunkName(std::uint32_t index) {
    return "第 " + std::to_string(index + 1) + " 个分块";
}

std::string TypeText(std::uint16_t type) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(type));
    return text;
}

// The file bytes a chunk of `type` and `blocks` must take, header included.
std::uint64_t ExpectedChunkSize(const SparseHeader& header, std::uint16_t type,
                                std::uint32_t blocks, std::uint32_t index) {
    // Example: a RAW chunk of 3 blocks of 4096 bytes with a 12-byte chunk header must take 12 + 3
    // × 4096 = 12300 bytes. FILL and CRC32 chunks carry one 4-byte word, and DONT_CARE chunks
    // carry nothing.
    const std::uint64_t headerSize = header.chunkHeaderSize;
    switch (type) {
    case kChunkRaw:
        return headerSize + std::uint64_t{blocks} * header.blockSize;
    case kChunkFill:
        return headerSize + 4;
    case kChunkDontCare:
        return headerSize;
    case kChunkCrc32:
        if (blocks != 0) {
            throw Failure("sparse 镜像已损坏：" + ChunkName(index) + "（CRC32）不应占用数据块");
        }
        return headerSize + 4;
    default:
        throw Failure("sparse 镜像已损坏：" + ChunkName(index) + "的类型未知（" + TypeText(type) +
                      "）");
    }
}

// A running CRC of the image as it is produced, when the file carries one.
class ImageCrc {
  public:
    explicit ImageCrc(bool wanted) : wanted_(wanted) {}
    void Data(std::span<const std::uint8_t> bytes) {
        if (wanted_) {
            crc_ = Crc32Update(crc_, bytes);
        }
    }
    // Fill bytes repeat `word` in little-endian order, as the file stores it. A zero word takes
    // the zero path; any other word is fed 4096 pattern bytes at a time, with a stop check between
    // pieces so long fills stay cancellable.
    void Fill(std::uint64_t length, std::uint32_t word) {
        if (!wanted_) {
            return;
        }
        if (word == 0) {
            crc_ = Crc32UpdateZeros(crc_, length);
            return;
        }
        std::uint8_t pattern[4096];
        for (std::size_t i = 0; i < sizeof pattern; i += 4) {
            PutLe32(pattern + i, word);
        }
        for (; length > 0;) {
            ThrowIfStopRequested();
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, 4096));
            crc_ = Crc32Update(crc_, std::span(pattern, piece));
            length -= piece;
        }
    }
    void Zeros(std::uint64_t length) {
        if (wanted_) {
            crc_ = Crc32UpdateZeros(crc_, length);
        }
    }
    std::uint32_t Value() const { return crc_; }

  private:
    bool wanted_;
    // The CRC starts from 0 and takes every image byte in order, so Value() at a CRC32 chunk
    // covers all the blocks before it.
    std::uint32_t crc_ = 0;
};

// Checks `chunk`, the chunk at `index`, against the file header and the
// `blocks` the chunks before it hold, and adds its own to them; returns the
// file bytes it takes, header included.
std::uint64_t CheckChunk(const SparseHeader& header, const ChunkHeader& chunk, std::uint32_t index,
                         std::uint64_t& blocks) {
    const std::uint64_t expected = ExpectedChunkSize(header, chunk.type, chunk.blocks, index);
    if (chunk.totalSize != expected) {
        throw Failure("sparse 镜像已损坏：" + ChunkName(index) + "的长度 " +
                      std::to_string(chunk.totalSize) + " 与其类型和块数不符（应为 " +
                      std::to_string(expected) + "）");
    }
    // After this line `blocks` includes this chunk, so callers find its first block at blocks -
    // chunk.blocks.
    blocks += chunk.blocks;
    if (blocks > header.totalBlocks) {
        throw Failure("sparse 镜像已损坏：分块的块数超过了文件头记录的 " +
                      std::to_string(header.totalBlocks) + " 块");
    }
    return expected;
}

// This runs after the last chunk. CheckChunk only stops an overshoot; this check catches chunks
// that cover too few blocks.
void CheckBlockTotal(const SparseHeader& header, std::uint64_t blocks) {
    if (blocks != header.totalBlocks) {
        throw Failure("sparse 镜像已损坏：各分块合计 " + std::to_string(blocks) +
                      " 块，与文件头记录的 " + std::to_string(header.totalBlocks) + " 块不符");
    }
}

} // namespace

bool HasSparseMagic(File& file) {
    std::uint8_t magic[4];
    // A short read, as from a file under 4 bytes, counts as not sparse rather than as an error.
    return file.ReadAt(0, magic) == sizeof magic && Le32(magic) == kSparseMagic;
}

SparseLayout CheckSparseLayout(File& file, const std::function<void(const SparseChunk&)>& visit) {
    const std::uint64_t fileSize = file.Size();
    std::uint8_t headerBytes[kSparseHeaderSize];
    if (file.ReadAt(0, headerBytes) < sizeof headerBytes) {
        throw Failure("sparse 镜像不完整：文件头被截断");
    }
    SparseLayout layout{ParseSparseHeader(headerBytes)};
    const SparseHeader& header = layout.header;
    // Chunks start after the header's recorded size, which may exceed the bytes parsed. Each chunk
    // follows the previous one's recorded total size.
    std::uint64_t offset = header.fileHeaderSize;
    std::uint64_t blocks = 0;
    for (std::uint32_t index = 0; index < header.totalChunks; ++index) {
        std::uint8_t chunkBytes[kChunkHeaderSize];
        // The chunk header must fit in the file at its recorded size, and its parsed fixed part
        // must then read in full.
        if (offset + header.chunkHeaderSize > fileSize ||
            file.ReadAt(offset, chunkBytes) < sizeof chunkBytes) {
            throw Failure("sparse 镜像不完整：文件在" + ChunkName(index) + "处被截断（共 " +
                          std::to_string(header.totalChunks) + " 个分块）");
        }
        const ChunkHeader chunk = ParseChunkHeader(chunkBytes);
        const std::uint64_t expected = CheckChunk(header, chunk, index, blocks);
        // This is checked before visiting, so `visit` only sees chunks whose payload lies inside
        // the file.
        if (offset + expected > fileSize) {
            throw Failure("sparse 镜像不完整：文件在" + ChunkName(index) + "的数据中被截断");
        }
        // Any CRC32 chunk sets this flag, which Scan later uses to decide whether to verify the
        // CRC.
        layout.hasCrc = layout.hasCrc || chunk.type == kChunkCrc32;
        if (visit) {
            visit({index, chunk, offset + header.chunkHeaderSize, blocks - chunk.blocks,
                   std::uint64_t{chunk.blocks} * header.blockSize});
        }
        offset += expected;
    }
    CheckBlockTotal(header, blocks);
    return layout;
}

// The callback fills footprint_ while layout_ is still being initialized. This works because the
// header declares file_ and footprint_ before layout_, so both exist when the check runs.
SparseImageSource::SparseImageSource(File file)
    : file_(std::move(file)),
      layout_(CheckSparseLayout(file_, [this](const SparseChunk& chunk) { Count(chunk); })),
      storedSize_(file_.Size()) {}

// Raw chunks count as stored data, and fill chunks with a non-zero word count as fills. Zero fills
// and DONT_CARE chunks count nothing, and a fill whose word cannot be read is left out.
void SparseImageSource::Count(const SparseChunk& chunk) {
    if (chunk.header.type == kChunkRaw) {
        footprint_.data += chunk.length;
        return;
    }
    std::uint8_t word[4] = {};
    if (chunk.header.type == kChunkFill && file_.ReadAt(chunk.payloadOffset, word) == 4 &&
        Le32(word) != 0) {
        footprint_.fills += chunk.length;
    }
}

std::uint64_t SparseImageSource::Size() const {
    // The block count is widened before multiplying, so the product cannot wrap at 32 bits.
    return std::uint64_t{layout_.header.totalBlocks} * layout_.header.blockSize;
}

void SparseImageSource::Scan(ImageVisitor& visitor, Progress& progress) {
    // The file is rewound because the layout check read it by offset. The CRC is verified only
    // when that check found a CRC32 chunk.
    file_.Seek(0);
    ScanSparseStream(file_, file_.Path(), layout_.hasCrc, visitor, progress);
}

SparseLayout ScanSparseStream(ByteReader& in, const std::string& name, bool checkCrc,
                              ImageVisitor& visitor, Progress& progress) {
    // Every read must fill its span and is counted on progress, so progress tracks file bytes, not
    // image bytes.
    auto readExactly = [&](std::span<std::uint8_t> into) {
        if (ReadFully(in, into) != into.size()) {
            throw Failure("sparse 镜像不完整，读取时数据提前结束：" + name);
        }
        progress.Advance(into.size());
    };
    std::uint8_t headerBytes[kSparseHeaderSize];
    readExactly(headerBytes);
    SparseLayout layout{ParseSparseHeader(headerBytes)};
    const SparseHeader& header = layout.header;
    const std::uint64_t blockSize = header.blockSize;
    const std::size_t piece = std::max<std::size_t>(1, kPiece / blockSize) * blockSize;
    std::vector<std::uint8_t> buffer(
        std::max<std::size_t>({piece, header.chunkHeaderSize, header.fileHeaderSize}));
    // The header bytes beyond the parsed part are read into the buffer and discarded.
    readExactly(std::span(buffer).first(header.fileHeaderSize - kSparseHeaderSize));
    ImageCrc crc(checkCrc);
    std::uint64_t blocks = 0;
    for (std::uint32_t index = 0; index < header.totalChunks; ++index) {
        // The chunk header is read at its recorded size, but only its fixed leading part is
        // parsed.
        readExactly(std::span(buffer).first(header.chunkHeaderSize));
        const ChunkHeader chunk = ParseChunkHeader(std::span(buffer).first<kChunkHeaderSize>());
        CheckChunk(header, chunk, index, blocks);
        // CheckChunk has already added this chunk's blocks, so its first block is the count before
        // them.
        const std::uint64_t position = (blocks - chunk.blocks) * blockSize;
        const std::uint64_t length = chunk.blocks * blockSize;
        std::uint8_t word[4];
        switch (chunk.type) {
        case kChunkRaw:
            // Each piece is a whole number of blocks, since both `piece` and `length` are
            // multiples of the block size. Bytes reach the CRC in image order.
            for (std::uint64_t done = 0; done < length;) {
                const auto size =
                    static_cast<std::size_t>(std::min<std::uint64_t>(piece, length - done));
                const std::span<std::uint8_t> data = std::span(buffer).first(size);
                readExactly(data);
                crc.Data(data);
                visitor.Data(position + done, data);
                done += size;
            }
            break;
        case kChunkFill:
            readExactly(word);
            crc.Fill(length, Le32(word));
            visitor.Fill(position, length, Le32(word));
            break;
        case kChunkDontCare:
            crc.Zeros(length);
            visitor.Hole(position, length, HoleKind::Unknown);
            break;
        default: // kChunkCrc32, the only other type CheckChunk lets through
            readExactly(word);
            // This is set even when not checking, so the returned layout tells whether the stream
            // carried a CRC.
            layout.hasCrc = true;
            if (checkCrc && Le32(word) != crc.Value()) {
                throw Failure("sparse 镜像的 CRC32 校验失败（" + ChunkName(index) + "）");
            }
            break;
        }
    }
    CheckBlockTotal(header, blocks);
    return layout;
}

} // namespace tandrel::kit
