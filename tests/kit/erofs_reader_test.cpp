// The EROFS reader on images written here by hand from the public format
// description: every data layout and decoder path, including those Debian's
// mkfs.erofs 1.5 cannot write (MicroLZMA, deflate, zstd, fragments,
// deduplicated and interlaced clusters, compact 2-byte indexes next to 4-byte
// ones, chunk holes, long xattr prefixes, block sizes other than 4 KiB), and
// damage in each of them.
#include "console/console.h"
#include "core/crc32c.h"
#include "core/failure.h"
#include "core/halt.h"
#include "core/little_endian.h"
#include "erofs/erofs_extract.h"
#include "erofs/erofs_image.h"
#include "erofs/erofs_info.h"
#include "erofs/erofs_reader.h"
#include "kit_test_support.h"
#include "records/partition_records.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <map>
#include <stdexcept>

namespace tandrel::kit::test {
namespace {

// Directory and regular-file mode words, type bits plus permissions, used as InodeSpec defaults
// and by AddDirectory.
constexpr std::uint16_t kDir = 0040755;
constexpr std::uint16_t kFile = 0100644;
// Lcluster type codes. They go in the low bits of a full index entry's first halfword and in bits
// 12 to 13 of a compact entry.
constexpr std::uint8_t kPlainType = 0;
constexpr std::uint8_t kHead1 = 1;
constexpr std::uint8_t kNonHead = 2;
constexpr std::uint8_t kHead2 = 3;

// Little-endian stores at a byte offset into a buffer that is already sized. These write in place
// and never grow it, so callers size the buffer first.
void Put16(Bytes& out, std::size_t at, std::uint16_t v) {
    PutLe16(out.data() + at, v);
}
void Put32(Bytes& out, std::size_t at, std::uint32_t v) {
    PutLe32(out.data() + at, v);
}
void Put64(Bytes& out, std::size_t at, std::uint64_t v) {
    PutLe64(out.data() + at, v);
}

// A compressible block of data, different for each seed.
Bytes Text(std::size_t size, unsigned seed) {
    // Lines are appended until the size is reached and the last line is cut, so the same seed
    // always gives the same bytes. The repeated words and dots let the encoders shrink it, which
    // PaddedCluster's size check depends on.
    Bytes out;
    for (unsigned line = 0; out.size() < size; ++line) {
        const std::string text = "line " + std::to_string(line * seed) + " of seed " +
                                 std::to_string(seed) + " ......\n";
        out.insert(out.end(), text.begin(), text.end());
    }
    out.resize(size);
    return out;
}

// ---------------------------------------------------------------------------
// Encoders of one cluster, each with its library's plain API.

Bytes EncodeLz4(const Bytes& in) {
    // Sized by LZ4_compressBound so compression cannot run out of room; the buffer is then cut to
    // the bytes actually written.
    Bytes out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                       reinterpret_cast<char*>(out.data()),
                                       static_cast<int>(in.size()), static_cast<int>(out.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Bytes EncodeMicroLzma(const Bytes& in) {
    lzma_options_lzma options;
    // The 64 KiB dictionary matches the value the Lzma case writes at the start of its
    // configuration record.
    lzma_lzma_preset(&options, 6);
    options.dict_size = 1 << 16;
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_microlzma_encoder(&stream, &options) != LZMA_OK) {
        throw std::runtime_error("microlzma encoder");
    }
    // 1 KiB of slack over the input leaves room for input that does not shrink. The encoder must
    // finish in one call; unread input or a missing stream end is thrown as an error.
    Bytes out(in.size() + 1024);
    stream.next_in = in.data();
    stream.avail_in = in.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
    const std::size_t consumed = in.size() - stream.avail_in;
    out.resize(out.size() - stream.avail_out);
    lzma_end(&stream);
    if (result != LZMA_STREAM_END || consumed != in.size()) {
        throw std::runtime_error("microlzma encoding");
    }
    return out;
}

Bytes EncodeDeflate(const Bytes& in) {
    z_stream stream{};
    // Window bits of -15 give raw deflate with no zlib header or trailer; the deflate
    // configuration records carry a window value of 15.
    deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound fits the whole output, so the single Z_FINISH call completes the stream.
    Bytes out(deflateBound(&stream, static_cast<uLong>(in.size())));
    stream.next_in = const_cast<Bytef*>(in.data());
    stream.avail_in = static_cast<uInt>(in.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

Bytes EncodeZstd(const Bytes& in) {
    Bytes out(ZSTD_compressBound(in.size()));
    // Level 3. The result size from ZSTD_compress replaces the bound-sized buffer length.
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
    return out;
}

Bytes Encode(ErofsAlgorithm algorithm, const Bytes& in) {
    // An algorithm value outside these four cases falls through and yields an empty buffer.
    switch (algorithm) {
    case ErofsAlgorithm::Lz4:
        return EncodeLz4(in);
    case ErofsAlgorithm::Lzma:
        return EncodeMicroLzma(in);
    case ErofsAlgorithm::Deflate:
        return EncodeDeflate(in);
    case ErofsAlgorithm::Zstd:
        return EncodeZstd(in);
    }
    return {};
}

// ---------------------------------------------------------------------------
// The writer: block 0 holds the superblock (and compression configurations),
// data blocks follow, then the metadata area with the inodes.

struct Xattr {
    std::uint8_t index; // 1 user., 6 security., 0x80 | n long prefix n
    std::string name;
    std::string value;
};

Bytes XattrEntry(const Xattr& xattr) {
    // An inline xattr entry: name length, prefix index, 16-bit value length, then name and value,
    // zero-padded to 4 bytes. For {1, "comment", "hello"} this is 4 + 7 + 5 = 16 bytes, already
    // aligned. The single length byte limits names to 255 bytes.
    Bytes out(4);
    out[0] = static_cast<std::uint8_t>(xattr.name.size());
    out[1] = xattr.index;
    Put16(out, 2, static_cast<std::uint16_t>(xattr.value.size()));
    out.insert(out.end(), xattr.name.begin(), xattr.name.end());
    out.insert(out.end(), xattr.value.begin(), xattr.value.end());
    out.resize((out.size() + 3) / 4 * 4);
    return out;
}

struct InodeSpec {
    // Compact inodes keep only 32-bit size and mtime and 16-bit links, uid and gid, so InodeBytes
    // truncates larger values unless `extended` is set.
    bool extended = false;
    std::uint8_t layout = 0;
    std::uint16_t mode = kFile;
    std::uint64_t size = 0;
    // Written unchanged at inode byte 16. The tests use it as a start block, an encoded device
    // number or a chunk setting, depending on the layout and mode.
    std::uint32_t info = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t links = 1;
    std::uint64_t mtime = 0; // extended: seconds; compact: seconds after the epoch
    std::uint32_t nanoseconds = 0;
    std::vector<std::uint32_t> sharedXattrs = {}; // ids in 4-byte units
    std::vector<Xattr> xattrs = {};
    Bytes tail = {}; // what follows the inode and its xattrs
};

class Writer {
  public:
    // Images are built in two buffers, data blocks and metadata, which Finish joins behind the
    // header. Block numbers from AddData and nids from AddInode are final once returned, so later
    // inodes may refer to them. The public fields reach the superblock only in Finish.
    explicit Writer(unsigned blockBits = 12) : blockBits_(blockBits) {}

    std::uint32_t BlockSize() const { return 1u << blockBits_; }

    // Block 0 (and for small blocks those up to 2 KiB) hold the superblock.
    std::uint32_t HeaderBytes() const { return std::max(BlockSize(), 2048u); }

    // Data blocks after the superblock's; returns the first one's number.
    std::uint32_t AddData(const Bytes& bytes) {
        // Block numbers count from the image start, so the header blocks come first. With 4 KiB
        // blocks the first call returns 1; with 512-byte blocks the 2 KiB header makes it 4.
        const auto first = static_cast<std::uint32_t>((HeaderBytes() + data_.size()) / BlockSize());
        data_.insert(data_.end(), bytes.begin(), bytes.end());
        // Rounding up puts the next call's data on a fresh block.
        data_.resize((data_.size() + BlockSize() - 1) / BlockSize() * BlockSize());
        return first;
    }

    // Each inode starts a block of the metadata area, so what it holds
    // inline never crosses a block.
    std::uint64_t AddInode(const InodeSpec& spec) {
        // The padding comes first. With 4 KiB blocks each inode therefore takes at least 128 nid
        // slots of 32 bytes, and code that predicts nids assumes an inode stays under one block.
        meta_.resize((meta_.size() + BlockSize() - 1) / BlockSize() * BlockSize());
        // Nids count 32-byte slots from the metadata area's start, which Finish records as the
        // meta block.
        const std::uint64_t nid = meta_.size() / 32;
        Append(meta_, InodeBytes(spec));
        return nid;
    }

    static std::size_t XattrAreaSize(const InodeSpec& spec) {
        // With neither shared ids nor inline entries there is no area at all, not even the 12-byte
        // header.
        if (spec.sharedXattrs.empty() && spec.xattrs.empty()) {
            return 0;
        }
        // A 12-byte header, a 4-byte id per shared attribute, then each inline entry at its padded
        // size.
        std::size_t size = 12 + 4 * spec.sharedXattrs.size();
        for (const Xattr& xattr : spec.xattrs) {
            size += XattrEntry(xattr).size();
        }
        return size;
    }

    static Bytes InodeBytes(const InodeSpec& spec) {
        Bytes out(spec.extended ? 64 : 32);
        // Bit 0 selects the 64-byte extended form, and the layout goes in the bits above it.
        Put16(out, 0, static_cast<std::uint16_t>((spec.extended ? 1 : 0) | (spec.layout << 1)));
        const std::size_t xattrSize = XattrAreaSize(spec);
        // The stored count is 1 + (size - 12) / 4. One shared id plus a 16-byte entry give 32
        // bytes and a count of 6; a count of 0 means no xattr area.
        Put16(out, 2, static_cast<std::uint16_t>(xattrSize == 0 ? 0 : (xattrSize - 12) / 4 + 1));
        Put16(out, 4, spec.mode);
        Put32(out, 16, spec.info);
        if (spec.extended) {
            Put64(out, 8, spec.size);
            Put32(out, 24, spec.uid);
            Put32(out, 28, spec.gid);
            Put64(out, 32, spec.mtime);
            Put32(out, 40, spec.nanoseconds);
            Put32(out, 44, spec.links);
        } else {
            // Compact inodes truncate links, size, mtime, uid and gid to their narrower fields;
            // ids above 16 bits need the extended form.
            Put16(out, 6, static_cast<std::uint16_t>(spec.links));
            Put32(out, 8, static_cast<std::uint32_t>(spec.size));
            Put32(out, 12, static_cast<std::uint32_t>(spec.mtime));
            Put16(out, 24, static_cast<std::uint16_t>(spec.uid));
            Put16(out, 26, static_cast<std::uint16_t>(spec.gid));
        }
        if (xattrSize != 0) {
            Bytes header(12);
            // Only the shared-id count byte of the 12-byte header is set; the rest stays zero.
            header[4] = static_cast<std::uint8_t>(spec.sharedXattrs.size());
            Append(out, header);
            for (const std::uint32_t id : spec.sharedXattrs) {
                Bytes word(4);
                Put32(word, 0, id);
                Append(out, word);
            }
            for (const Xattr& xattr : spec.xattrs) {
                Append(out, XattrEntry(xattr));
            }
        }
        // Inline data, compressed maps or chunk entries follow the xattrs directly. Any alignment
        // they need, such as CompressedTail's padding, is their own.
        Append(out, spec.tail);
        return out;
    }

    // A directory block: 12-byte entries, then the names.
    static Bytes DirectoryBlock(const std::vector<std::pair<std::string, std::uint64_t>>& entries) {
        // Name offsets are absolute within the block: the first name starts after all the 12-byte
        // entries, and each entry's offset is where its name is appended. For ".", ".." and "f",
        // the entries end at 36, the names sit at 36, 37 and 39, and the block is 40 bytes. Names
        // get no terminator, and the last two bytes of each entry stay zero.
        Bytes out(12 * entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            Put64(out, 12 * i, entries[i].second);
            Put16(out, 12 * i + 8, static_cast<std::uint16_t>(out.size()));
            out.insert(out.end(), entries[i].first.begin(), entries[i].first.end());
        }
        return out;
    }

    // A directory inode with its one block inline.
    std::uint64_t AddDirectory(std::vector<std::pair<std::string, std::uint64_t>> children,
                               std::uint64_t self, std::uint64_t parent, InodeSpec spec = {}) {
        // "." and ".." are added before sorting so they take their place in byte order among the
        // names; duplicate names end up side by side.
        children.insert(children.begin(), {{".", self}, {"..", parent}});
        std::sort(children.begin(), children.end());
        spec.mode = kDir;
        spec.layout = 2;
        spec.tail = DirectoryBlock(children);
        // The whole directory block lives inline after the inode, so the directory's size is the
        // block's length.
        spec.size = spec.tail.size();
        return AddInode(spec);
    }

    // The nid the next inode gets (for a directory that names itself).
    std::uint64_t NextNid() const {
        // The same rounding AddInode applies, without adding anything, so the next AddInode
        // returns this value.
        return (meta_.size() + BlockSize() - 1) / BlockSize() * BlockSize() / 32;
    }

    Bytes Finish(std::uint64_t rootNid) {
        Bytes image(HeaderBytes());
        Append(image, data_);
        // The metadata area starts right after the data blocks. Its block number goes into the
        // superblock so that nids resolve against it.
        const std::uint64_t metaBlock = image.size() / BlockSize();
        Append(image, meta_);
        image.resize((image.size() + BlockSize() - 1) / BlockSize() * BlockSize());
        // The superblock sits at byte 1024 of the header whatever the block size. Its fields are
        // filled at fixed offsets from the public fields, with the root nid cut to 16 bits and the
        // block count covering the padded image.
        const std::size_t sb = 1024;
        Put32(image, sb, kErofsMagic);
        Put32(image, sb + 8, compat);
        image[sb + 12] = static_cast<std::uint8_t>(blockBits_);
        Put16(image, sb + 14, static_cast<std::uint16_t>(rootNid));
        Put64(image, sb + 16, 99);
        Put64(image, sb + 24, epoch);
        Put32(image, sb + 36, static_cast<std::uint32_t>(image.size() / BlockSize()));
        Put32(image, sb + 40, static_cast<std::uint32_t>(metaBlock));
        Put32(image, sb + 44, xattrBlock);
        // One 0xAB byte starts the uuid field, which the info test reads back as "ab000000-...";
        // the volume name "vol" follows.
        image[sb + 48] = 0xAB;
        std::memcpy(image.data() + sb + 64, "vol", 3);
        Put32(image, sb + 80, incompat);
        Put16(image, sb + 84, algorithms);
        image[sb + 91] = prefixCount;
        Put32(image, sb + 92, prefixStart);
        Put64(image, sb + 96, packedNid);
        // Configuration records start after the 128-byte superblock, each aligned to 4 bytes with
        // a 16-bit length before it. A 14-byte record at 1152 ends at 1168, so a following 6-byte
        // record starts at 1168.
        std::size_t at = sb + 128;
        for (const Bytes& config : configs) {
            at = (at + 3) / 4 * 4;
            Put16(image, at, static_cast<std::uint16_t>(config.size()));
            std::memcpy(image.data() + at + 2, config.data(), config.size());
            at += 2 + config.size();
        }
        // Sealing comes last so the checksum covers every superblock byte written above it.
        SealChecksum(image);
        return image;
    }

    void SealChecksum(Bytes& image) const {
        // The sum runs from byte 1024 to the end of block 0, or over one block from byte 1024 when
        // blocks are 1 KiB or smaller. That is 3072 bytes for 4 KiB blocks and 512 bytes for
        // 512-byte blocks.
        const std::size_t end = BlockSize() > 1024 ? BlockSize() : 1024 + BlockSize();
        // The checksum field is zeroed before summing, so the stored sum is taken over a zero
        // field. The running CRC state is stored without the final inversion that the Crc32c test
        // applies.
        Put32(image, 1028, 0);
        Put32(image, 1028, Crc32cUpdate(0xFFFFFFFF, std::span(image).subspan(1024, end - 1024)));
    }

    // The checksum compat bit is on by default, so every image Finish builds is sealed.
    std::uint32_t compat = kErofsCompatChecksum;
    std::uint32_t incompat = 0;
    std::uint16_t algorithms = 0;
    std::vector<Bytes> configs; // records in algorithm order
    std::uint64_t epoch = 1700000000;
    // Block number of the shared xattr area. Shared ids count 4-byte units from its start, so id 0
    // is its first entry.
    std::uint32_t xattrBlock = 0;
    std::uint8_t prefixCount = 0;
    // Start of the long prefix table in 4-byte units from the image start; the first test computes
    // it from a block number.
    std::uint32_t prefixStart = 0;
    std::uint64_t packedNid = 0;

  private:
    unsigned blockBits_;
    Bytes data_;
    Bytes meta_;
};

// ---------------------------------------------------------------------------
// Compressed files: lclusters, their index, the map header.

struct Lcluster {
    // One logical cluster's index entry before encoding. FullIndex and CompactPack read different
    // fields depending on the type.
    std::uint8_t type = kHead1;
    std::uint16_t value = 0; // heads: offset in the lcluster; non-heads: delta or block count
    std::uint16_t ahead = 0; // non-heads: lclusters to the next head
    std::uint32_t block = 0; // heads
    bool partial = false;    // heads: the cluster holds more than this extent
};

// The lclusters of an extent of `count` lclusters from a head at `block`; a
// big cluster of `blocks` blocks puts its count in the first non-head.
void AddExtent(std::vector<Lcluster>& out, std::uint32_t count, std::uint32_t block,
               std::uint8_t type = kHead1, std::uint32_t bigBlocks = 0) {
    // The head takes offset 0 in its lcluster. Each following non-head stores its distance back to
    // the head (i) and ahead to the next head (count - i): for a count of 3, the two non-heads
    // hold 1/2 and 2/1.
    out.push_back({type, 0, 0, block, false});
    for (std::uint32_t i = 1; i < count; ++i) {
        const auto value =
            static_cast<std::uint16_t>(i == 1 && bigBlocks != 0 ? 0x800 | bigBlocks : i);
        out.push_back({kNonHead, value, static_cast<std::uint16_t>(count - i), 0, false});
    }
}

Bytes FullIndex(const std::vector<Lcluster>& lclusters) {
    // 8 bytes per lcluster. The first halfword holds the type plus 0x8000 for `partial`. Heads
    // then store their offset and 32-bit block; non-heads store their value and lclusters-ahead
    // count.
    Bytes out(8 * lclusters.size());
    for (std::size_t i = 0; i < lclusters.size(); ++i) {
        const Lcluster& l = lclusters[i];
        Put16(out, 8 * i, static_cast<std::uint16_t>(l.type | (l.partial ? 0x8000 : 0)));
        if (l.type == kNonHead) {
            Put16(out, 8 * i + 4, l.value);
            Put16(out, 8 * i + 6, l.ahead);
        } else {
            Put16(out, 8 * i + 2, l.value);
            Put32(out, 8 * i + 4, l.block);
        }
    }
    return out;
}

// One pack of compact entries: `entryBits` each (12 value bits and 2 type
// bits), then the base block. The base is what makes the pack's first head
// land on its block: its count of earlier heads (+1) without big clusters,
// nothing before it with them (these tests put no block count ahead of a
// head in one pack).
Bytes CompactPack(const std::vector<Lcluster>& pack, unsigned packBytes, bool big) {
    Bytes out(packBytes);
    // 8-byte packs of 2 give 32 / 2 = 16 bits per entry, and 32-byte packs of 16 give 28 * 8 / 16
    // = 14. Each entry's 14 bits (12 value, 2 type) are set bit by bit from the pack's start,
    // least significant first.
    const unsigned entryBits = (packBytes - 4) * 8 / static_cast<unsigned>(pack.size());
    std::uint32_t base = 0;
    bool haveBase = false;
    for (std::size_t i = 0; i < pack.size(); ++i) {
        const Lcluster& l = pack[i];
        const bool last = i + 1 == pack.size();
        const std::uint32_t value =
            l.type == kNonHead && last && (l.value & 0x800) == 0 ? l.ahead : l.value;
        const std::uint32_t word = (std::uint32_t{l.type} << 12) | value;
        const unsigned bit = entryBits * static_cast<unsigned>(i);
        for (unsigned b = 0; b < 14; ++b) {
            if ((word >> b) & 1) {
                out[(bit + b) / 8] |= static_cast<std::uint8_t>(1 << ((bit + b) % 8));
            }
        }
        // Only the pack's first head sets the base. Without big clusters, a head at block 7 in
        // slot 1 gives 7 - 2 = 5; with big clusters the base is the block itself.
        if (l.type != kNonHead && !haveBase) {
            base = l.block - (big ? 0 : 1 + static_cast<std::uint32_t>(i));
            haveBase = true;
        }
    }
    // The 32-bit base fills the pack's last four bytes.
    Put32(out, packBytes - 4, base);
    return out;
}

// Compact indexes starting at image byte `start`: 4-byte packs up to a
// 32-byte boundary, 2-byte packs (when asked) for whole runs of 16, 4-byte
// packs for the rest.
Bytes CompactIndex(std::vector<Lcluster> lclusters, std::uint64_t start, bool twoByte, bool big,
                   std::size_t totalIndexes) {
    // Counts the 4-byte entries, two per 8-byte pack, from `start` up to the next 32-byte
    // boundary. A start of 40 gives 40 % 32 = 8 and (32 - 8) / 4 = 6; a start already on the
    // boundary gives 8 & 7 = 0. CompressedTail's starts are multiples of 8, so the count is even
    // and no 2-entry pack crosses the boundary.
    const std::size_t initial = ((32 - start % 32) / 4) & 7;
    std::size_t packed = 0;
    if (twoByte && initial < totalIndexes) {
        // 2-byte packs cover only whole runs of 16 after those entries. For 40 entries with 6
        // before, (40 - 6) / 16 * 16 = 32, leaving 2 for 4-byte packs at the end.
        packed = (totalIndexes - initial) / 16 * 16;
    }
    // Padding with plain entries to an even count plus 16 lets the last pack of either size be
    // sliced from the vector, even when totalIndexes exceeds the real lclusters.
    lclusters.resize((lclusters.size() + 1) / 2 * 2 + 16, Lcluster{kPlainType, 0, 0, 0, false});
    Bytes out;
    std::size_t i = 0;
    // Packs follow the caller's count of indexes, not lclusters.size(); a count of 0 writes no
    // index at all.
    while (i < totalIndexes) {
        const bool two = i >= initial && i < initial + packed;
        const std::size_t count = two ? 16 : 2;
        Append(out, CompactPack({lclusters.begin() + static_cast<std::ptrdiff_t>(i),
                                 lclusters.begin() + static_cast<std::ptrdiff_t>(i + count)},
                                two ? 32 : 8, big));
        i += count;
    }
    return out;
}

struct CompressedSpec {
    bool compact = false;
    bool twoByte = false;
    // Written as the map header's 16-bit field after the first word. Only its value-2 bit is read
    // here, where it makes CompactPack use big-cluster bases.
    std::uint16_t advise = 0;
    std::uint8_t algorithms = 0; // head 1 low, head 2 high
    std::uint32_t firstWord = 0; // fragment offset, or the inline size in its high half
    std::vector<Lcluster> lclusters = {};
    Bytes inlineData = {};
};

// The tail of a compressed inode placed at a block start with `bodySize`
// bytes of inode and xattrs before it.
Bytes CompressedTail(const CompressedSpec& spec, std::size_t bodySize, std::size_t indexes) {
    // The map header must start 8-byte aligned from the inode start, so zeros fill in after the
    // inode and its xattrs. A 32-byte body needs none; a 36-byte body needs 4.
    Bytes out((8 - bodySize % 8) % 8);
    Bytes header(8);
    Put32(header, 0, spec.firstWord);
    Put16(header, 4, spec.advise);
    // Byte 7 of the header stays zero; the fragments test sets it afterwards.
    header[6] = spec.algorithms;
    Append(out, header);
    if (spec.compact) {
        // The compact index starts right after the header, at bodySize + padding + 8 from the
        // inode start. That offset decides how many 4-byte entries come before the 2-byte ones.
        Append(out, CompactIndex(spec.lclusters, bodySize + out.size(), spec.twoByte,
                                 (spec.advise & 2) != 0, indexes));
    } else {
        // Eight zero bytes follow the header, so the first full entry sits 16 bytes into the tail.
        // The damage table's offsets count on that.
        Append(out, Bytes(8));
        Append(out, FullIndex(spec.lclusters));
    }
    // Inline cluster data, when there is any, follows the index directly.
    Append(out, spec.inlineData);
    return out;
}

// A cluster of `blocks` blocks holding `encoded` at its end (zero padding).
Bytes PaddedCluster(const Bytes& encoded, std::size_t bytes) {
    // Throwing keeps a cluster from being written over more blocks than its index claims.
    if (encoded.size() > bytes) {
        throw std::runtime_error("cluster too small for its data");
    }
    // Zeros come first and the encoded bytes end exactly at the cluster's end: 1200 encoded bytes
    // in a 4096-byte cluster start at 2896.
    Bytes out(bytes - encoded.size());
    Append(out, encoded);
    return out;
}

// ---------------------------------------------------------------------------
// Reading back.

struct Seen {
    // What the walk recorded under one path: the entry, and for regular files the bytes ReadData
    // delivered.
    ErofsEntry entry;
    Bytes data;
};

class Collector : public ErofsVisitor {
  public:
    explicit Collector(ErofsReader& reader) : reader_(reader) {}
    void EnterDirectory(const ErofsEntry& directory, const std::vector<std::string>&) override {
        // Paths come from the stack of directories entered. The root has nothing on the stack and
        // becomes "/". Entering records the directory itself in `seen`.
        const std::string path = Path(directory.name);
        paths_.push_back(path);
        seen[path] = {directory, {}};
    }
    // Path stays correct only when every EnterDirectory is matched by a LeaveDirectory in nesting
    // order.
    void LeaveDirectory(const ErofsEntry&) override { paths_.pop_back(); }
    void Visit(const ErofsEntry& entry) override {
        Seen& s = seen[Path(entry.name)];
        s.entry = entry;
        if (entry.type == TreeEntryType::Regular) {
            // Bytes never written show up; nothing is allocated for a file
            // whose reading fails before its first piece.
            reader_.ReadData(entry, [&](std::uint64_t at, std::span<const std::uint8_t> bytes) {
                // Only the first piece grows the buffer, filling it with 0xEE. Bytes of the file
                // that no piece covers keep that marker and fail the comparison with the expected
                // data.
                s.data.resize(entry.size, 0xEE);
                std::copy(bytes.begin(), bytes.end(), s.data.begin() + static_cast<long>(at));
            });
        }
    }
    std::map<std::string, Seen> seen;

  private:
    // Joins the innermost directory's path with the name without doubling the slash under the
    // root: "/" + "sub" gives "/sub", then "/sub/x".
    std::string Path(const std::string& name) const {
        if (paths_.empty()) {
            return "/";
        }
        return (paths_.back() == "/" ? "" : paths_.back()) + "/" + name;
    }
    ErofsReader& reader_;
    std::vector<std::string> paths_;
};

class ErofsReaderTest : public ::testing::Test {
  protected:
    std::map<std::string, Seen> Walk(const Bytes& image) {
        // Each image goes to a new numbered file, so images walked in one test never overwrite
        // each other. The reader and collector live only for this walk.
        const std::string path = folder_ / ("image-" + std::to_string(count_++) + ".img");
        WriteBytes(path, image);
        ErofsImage opened = ErofsImage::Open(path);
        ErofsReader reader(opened);
        Collector collector(reader);
        reader.Walk(collector);
        return collector.seen;
    }

    // The Failure's message when walking `image` fails; "" when it does not.
    std::string WalkFailure(const Bytes& image) {
        // Only Failure is caught; any other exception escapes and ends the test.
        try {
            Walk(image);
        } catch (const Failure& failure) {
            return failure.what();
        }
        return "";
    }

    TempFolder folder_;
    int count_ = 0;
};

// An image with one regular file `name` under the root.
Bytes WithFile(Writer& writer, const InodeSpec& file, const std::string& name = "f") {
    // The file's inode goes in first. The root's nid is then predicted with NextNid so that its
    // "." and ".." can name itself.
    const std::uint64_t nid = writer.AddInode(file);
    const std::uint64_t root = writer.NextNid();
    writer.AddDirectory({{name, nid}}, root, root);
    return writer.Finish(root);
}

// ---------------------------------------------------------------------------

TEST_F(ErofsReaderTest, EveryFileTypeAndItsMetadataAtEveryBlockSize) {
    // Block sizes of 512, 4096 and 65536 bytes, each run building a fresh image with the same
    // tree.
    for (const unsigned bits : {9u, 12u, 16u}) {
        SCOPED_TRACE("block bits " + std::to_string(bits));
        Writer w(bits);
        w.incompat = kErofsIncompatXattrPrefixes;
        // The shared xattr area and the long prefix table in data blocks.
        Bytes shared = XattrEntry({6, "selinux", "u:object_r:system_file:s0"});
        w.xattrBlock = w.AddData(shared);
        Bytes prefixes(2);
        // A prefix record: a 16-bit length of 12 (one base-prefix byte plus the 11-byte infix),
        // then base index 4 and the infix, making long prefix 0 read as "trusted.overlay.xyz".
        Put16(prefixes, 0, 1 + 11);
        prefixes.push_back(4); // trusted.
        const std::string infix = "overlay.xyz";
        prefixes.insert(prefixes.end(), infix.begin(), infix.end());
        // prefixStart counts 4-byte units from the image start, hence block * BlockSize / 4.
        w.prefixStart = w.AddData(prefixes) * w.BlockSize() / 4;
        w.prefixCount = 1;

        // Three blocks and 5 bytes, so the flat file's last block is only partly used.
        const Bytes big = RandomBytes(3 * w.BlockSize() + 5, 1);
        const std::uint32_t bigBlock = w.AddData(big);
        // The extended form, since uid 70000 and gid 65540 do not fit the compact 16-bit fields;
        // the mode is a setuid regular file.
        InodeSpec flat{.extended = true,
                       .layout = 0,
                       .mode = 0104755,
                       .size = big.size(),
                       .info = bigBlock,
                       .uid = 70000,
                       .gid = 65540,
                       .links = 2,
                       .mtime = 1600000000,
                       .nanoseconds = 123456789};
        flat.sharedXattrs = {0};
        // Index 0x80 with an empty name refers to long prefix 0, whose text becomes the whole
        // name.
        flat.xattrs = {{1, "comment", "hello"}, {0x80, "", "long"}};
        const std::uint64_t flatNid = w.AddInode(flat);

        const Bytes tail = Text(w.BlockSize() + 100, 2);
        // Layout 2: whole blocks in the data area from `info`, and the last 100 bytes inline after
        // the inode. The compact mtime of 5 is relative to the superblock epoch, hence 1700000000
        // + 5 below.
        InodeSpec inlined{.layout = 2, .size = tail.size(), .mtime = 5};
        inlined.info = w.AddData(Bytes(tail.begin(), tail.begin() + w.BlockSize()));
        inlined.tail.assign(tail.begin() + w.BlockSize(), tail.end());
        const std::uint64_t inlineNid = w.AddInode(inlined);

        // A symlink with its 7-byte target inline. Nothing terminates the target; only the size
        // bounds it.
        InodeSpec link{.layout = 2, .mode = 0120777, .size = 7};
        link.tail = {'t', 'a', 'r', 'g', 'e', 't', '!'};
        const std::uint64_t linkNid = w.AddInode(link);
        const std::uint32_t major = 259, minor = 4000;
        // Device 259:4000 is packed as the low minor byte, the major shifted by 8 and the upper
        // minor bits shifted by 12: 0xA0 | 0x10300 | 0xF00000 = 0xF103A0.
        const std::uint64_t devNid = w.AddInode(
            {.mode = 020600, .info = (minor & 0xFF) | (major << 8) | ((minor & ~0xFFu) << 12)});
        const std::uint64_t fifoNid = w.AddInode({.mode = 010644});
        // Layout 2 with size 0: an empty file with nothing inline.
        const std::uint64_t emptyNid = w.AddInode({.layout = 2});

        const std::uint64_t sub = w.NextNid();
        // The subdirectory names the flat inode a second time, a hard link that must report the
        // same id.
        w.AddDirectory({{"硬链接", flatNid}}, sub, 0);
        const std::uint64_t root = w.NextNid();
        w.AddDirectory({{"big", flatNid},
                        {"inline", inlineNid},
                        {"link", linkNid},
                        {"dev", devNid},
                        {"fifo", fifoNid},
                        {"empty", emptyNid},
                        {"sub", sub}},
                       root, root);
        const auto seen = Walk(w.Finish(root));

        const ErofsEntry& file = seen.at("/big").entry;
        EXPECT_EQ(seen.at("/big").data, big);
        EXPECT_EQ(file.mode, 0104755u);
        EXPECT_EQ(file.uid, 70000u);
        EXPECT_EQ(file.gid, 65540u);
        EXPECT_EQ(file.modified.seconds, 1600000000);
        EXPECT_EQ(file.modified.nanoseconds, 123456789u);
        const std::vector<std::pair<std::string, std::string>> xattrs = {
            {"security.selinux", "u:object_r:system_file:s0"},
            {"user.comment", "hello"},
            {"trusted.overlay.xyz", "long"}};
        EXPECT_EQ(file.xattrs, xattrs);
        EXPECT_EQ(seen.at("/sub/硬链接").entry.id, file.id);
        EXPECT_EQ(seen.at("/inline").data, tail);
        EXPECT_EQ(seen.at("/inline").entry.modified.seconds, 1700000000 + 5);
        EXPECT_EQ(seen.at("/link").entry.symlinkTarget, "target!");
        EXPECT_EQ(seen.at("/dev").entry.type, TreeEntryType::CharDevice);
        EXPECT_EQ(seen.at("/dev").entry.major, major);
        EXPECT_EQ(seen.at("/dev").entry.minor, minor);
        EXPECT_EQ(seen.at("/fifo").entry.type, TreeEntryType::Fifo);
        EXPECT_TRUE(seen.at("/empty").data.empty());
        // The root, its seven children and the one name inside sub make 9 paths; "." and ".." are
        // not recorded.
        EXPECT_EQ(seen.size(), 9u);
    }
}

// A file of 3 whole lclusters and a partial one, each its own cluster.
struct AlgorithmCase {
    const char* label;
    ErofsAlgorithm algorithm;
    // False stores each cluster's data at its start followed by zeros; true puts the data at the
    // cluster's end.
    bool zeroPadding;
    bool compact;
};

// Gives each parameter row its label in test output.
void PrintTo(const AlgorithmCase& row, std::ostream* out) {
    *out << row.label;
}

class Compressed : public ErofsReaderTest, public ::testing::WithParamInterface<AlgorithmCase> {};

TEST_P(Compressed, EveryAlgorithmThroughBothIndexes) {
    const AlgorithmCase& c = GetParam();
    Writer w;
    // LZ4 alone needs no configuration record. The other algorithms set the configuration feature,
    // their bit in `algorithms` and one record.
    w.incompat = c.zeroPadding ? kErofsIncompatZeroPadding : 0;
    if (c.algorithm != ErofsAlgorithm::Lz4) {
        w.incompat |= kErofsIncompatCompressionConfigs;
        // The bit number is the algorithm's enum value; the other tests' comments and info lines
        // show 1 for lz4, 4 for deflate and 8 for zstd.
        w.algorithms = static_cast<std::uint16_t>(1u << static_cast<unsigned>(c.algorithm));
        // Record sizes: 14 bytes for MicroLZMA, starting with EncodeMicroLzma's dictionary size,
        // and 6 bytes each for deflate and zstd. Deflate's record holds window bits 15 first;
        // zstd's stores its window log minus 10 in byte 1 (17 here, as the info test reads 5 back
        // as 15).
        Bytes config(c.algorithm == ErofsAlgorithm::Lzma ? 14 : 6);
        if (c.algorithm == ErofsAlgorithm::Lzma) {
            Put32(config, 0, 1 << 16);
        } else if (c.algorithm == ErofsAlgorithm::Deflate) {
            config[0] = 15;
        } else {
            config[1] = 17 - 10;
        }
        w.configs = {config};
    }
    // 3 * 4096 + 1000 bytes: three whole lclusters and one of 1000 bytes, each compressed into a
    // cluster of one block.
    const Bytes data = Text(3 * 4096 + 1000, 3);
    CompressedSpec spec{.compact = c.compact, .algorithms = static_cast<std::uint8_t>(c.algorithm)};
    for (std::size_t at = 0; at < data.size(); at += 4096) {
        const Bytes piece(data.begin() + static_cast<long>(at),
                          data.begin() + static_cast<long>(std::min(data.size(), at + 4096)));
        Bytes encoded = Encode(c.algorithm, piece);
        if (!c.zeroPadding) {
            // Without zero padding the encoded data must start the cluster, so it is extended to a
            // whole block here and PaddedCluster adds nothing.
            encoded.resize(4096); // data first, zeros after
        }
        AddExtent(spec.lclusters, 1, w.AddData(PaddedCluster(encoded, 4096)));
    }
    // Layout 3 for compact indexes and 1 for full ones. The tail starts at 32, the size of a
    // compact inode with no xattrs.
    InodeSpec file{.layout = static_cast<std::uint8_t>(c.compact ? 3 : 1), .size = data.size()};
    file.tail = CompressedTail(spec, 32, spec.lclusters.size());
    const auto seen = Walk(WithFile(w, file));
    EXPECT_EQ(seen.at("/f").data, data);
}

// Unpadded clusters are tried only with LZ4; every other algorithm runs with zero padding.
INSTANTIATE_TEST_SUITE_P(
    Erofs, Compressed,
    ::testing::Values(AlgorithmCase{"lz4_padded_full", ErofsAlgorithm::Lz4, true, false},
                      AlgorithmCase{"lz4_unpadded_full", ErofsAlgorithm::Lz4, false, false},
                      AlgorithmCase{"lz4_padded_compact", ErofsAlgorithm::Lz4, true, true},
                      AlgorithmCase{"lzma_full", ErofsAlgorithm::Lzma, true, false},
                      AlgorithmCase{"lzma_compact", ErofsAlgorithm::Lzma, true, true},
                      AlgorithmCase{"deflate_full", ErofsAlgorithm::Deflate, true, false},
                      AlgorithmCase{"deflate_compact", ErofsAlgorithm::Deflate, true, true},
                      AlgorithmCase{"zstd_full", ErofsAlgorithm::Zstd, true, false},
                      AlgorithmCase{"zstd_compact", ErofsAlgorithm::Zstd, true, true}),
    [](const auto& row) { return std::string(row.param.label); });

// 40 lclusters: six 4-byte entries up to a 32-byte boundary, two packs of
// sixteen 2-byte entries, two 4-byte entries again.
TEST_F(ErofsReaderTest, CompactTwoByteIndexesBetweenFourByteOnes) {
    Writer w;
    w.incompat = kErofsIncompatZeroPadding;
    // 40 * 4096 - 300 bytes leave the last lcluster partial while still needing 40 indexes, which
    // CompressedTail lays out as 6 + 32 + 2.
    const Bytes data = Text(40 * 4096 - 300, 4);
    CompressedSpec spec{.compact = true, .twoByte = true, .advise = 1};
    for (std::size_t at = 0; at < data.size(); at += 4096) {
        const Bytes piece(data.begin() + static_cast<long>(at),
                          data.begin() + static_cast<long>(std::min(data.size(), at + 4096)));
        AddExtent(spec.lclusters, 1, w.AddData(PaddedCluster(EncodeLz4(piece), 4096)));
    }
    InodeSpec file{.layout = 3, .size = data.size()};
    file.tail = CompressedTail(spec, 32, 40);
    EXPECT_EQ(Walk(WithFile(w, file)).at("/f").data, data);
}

// Extents of 3 and 4 lclusters in clusters of 2 blocks, heads of both kinds
// (head 2 with another algorithm), through full and compact indexes.
TEST_F(ErofsReaderTest, BigClustersAndSecondHeads) {
    for (const bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "compact" : "full");
        Writer w;
        w.incompat = kErofsIncompatZeroPadding | kErofsIncompatCompressionConfigs |
                     kErofsIncompatDeviceTable;
        w.algorithms = 1 | 4; // lz4 and deflate
        Bytes lz4Config(14);
        // The lz4 record's 16-bit field at byte 2 is set to 2. The info test reads the same field
        // as a maximum cluster size in blocks (64 blocks of 1 KiB shown as 65536).
        Put16(lz4Config, 2, 2);
        Bytes deflateConfig(6);
        deflateConfig[0] = 15;
        w.configs = {lz4Config, deflateConfig};
        // Half random, so that a few lclusters need a cluster of several blocks.
        Bytes data;
        // 11 rounds of 4096 bytes, cut to 10 * 4096 + 2000 = 42960, so the final one-lcluster
        // extent holds 2000 bytes.
        for (unsigned i = 0; i < 11; ++i) {
            Append(data, RandomBytes(2048, 20 + i));
            Append(data, Text(2048, 20 + i));
        }
        data.resize(10 * 4096 + 2000);
        // The value-2 bit of advise makes the compact packs use big-cluster bases. Head 1 extents
        // use algorithm 0 (lz4) in the low nibble, and head 2 extents, deflate-encoded below, use
        // the value 2 in the high nibble.
        CompressedSpec spec{.compact = compact, .advise = 2 | 4, .algorithms = 0 | (2 << 4)};
        // Extents of 3, 4, 3 and 1 lclusters give 11 index entries; the extents at odd positions
        // use head 2.
        const std::uint32_t counts[] = {3, 4, 3, 1};
        std::size_t at = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t end = std::min(data.size(), at + counts[i] * 4096);
            const Bytes piece(data.begin() + static_cast<long>(at),
                              data.begin() + static_cast<long>(end));
            const bool second = i % 2 == 1;
            const Bytes encoded = second ? EncodeDeflate(piece) : EncodeLz4(piece);
            // Zero padding fills less than a block: the cluster is as many
            // blocks as its data needs.
            const auto blocks = static_cast<std::uint32_t>((encoded.size() + 4095) / 4096);
            // Multi-lcluster extents must really need two or more blocks, or the big-cluster count
            // would not be exercised.
            ASSERT_GE(blocks, counts[i] == 1 ? 1u : 2u);
            const std::uint32_t block = w.AddData(PaddedCluster(encoded, blocks * 4096));
            // Only multi-lcluster extents record their block count, since it goes into their first
            // non-head.
            AddExtent(spec.lclusters, counts[i], block, second ? kHead2 : kHead1,
                      counts[i] == 1 ? 0 : blocks);
            at = end;
        }
        InodeSpec file{.layout = static_cast<std::uint8_t>(compact ? 3 : 1), .size = data.size()};
        file.tail = CompressedTail(spec, 32, spec.lclusters.size());
        EXPECT_EQ(Walk(WithFile(w, file)).at("/f").data, data);
    }
}

// The last extent's cluster inline after the index (ztailpacking).
TEST_F(ErofsReaderTest, InlineCompressedTail) {
    for (const bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "compact" : "full");
        Writer w;
        w.incompat = kErofsIncompatZeroPadding | kErofsIncompatTailPacking;
        const Bytes data = Text(2 * 4096 + 700, 6);
        CompressedSpec spec{.compact = compact, .advise = 8};
        const Bytes first(data.begin(), data.begin() + 4096);
        const Bytes second(data.begin() + 4096, data.begin() + 8192);
        const Bytes last(data.begin() + 8192, data.end());
        AddExtent(spec.lclusters, 1, w.AddData(PaddedCluster(EncodeLz4(first), 4096)));
        AddExtent(spec.lclusters, 1, w.AddData(PaddedCluster(EncodeLz4(second), 4096)));
        // The last extent's head has block 0: its cluster is not in the data area but after the
        // index.
        AddExtent(spec.lclusters, 1, 0);
        spec.inlineData = EncodeLz4(last);
        // The inline cluster's size goes in the high 16 bits of the header's first word.
        spec.firstWord = static_cast<std::uint32_t>(spec.inlineData.size()) << 16;
        InodeSpec file{.layout = static_cast<std::uint8_t>(compact ? 3 : 1), .size = data.size()};
        file.tail = CompressedTail(spec, 32, 3);
        EXPECT_EQ(Walk(WithFile(w, file)).at("/f").data, data);
    }
}

// Fragments in the packed inode: a whole file, and the tail of another.
TEST_F(ErofsReaderTest, FragmentsInThePackedInode) {
    Writer w;
    w.incompat = kErofsIncompatZeroPadding | kErofsIncompatFragments;
    const Bytes whole = Text(5000, 7);
    const Bytes tailed = Text(4096 + 333, 8);
    Bytes packedData = RandomBytes(100, 9);
    // Offsets inside the packed inode's data: after 100 random bytes the whole file starts at 100,
    // and the tail at 5100.
    const std::uint32_t wholeAt = static_cast<std::uint32_t>(packedData.size());
    Append(packedData, whole);
    const std::uint32_t tailAt = static_cast<std::uint32_t>(packedData.size());
    // Only the 333 bytes past the first lcluster go into the fragment.
    packedData.insert(packedData.end(), tailed.begin() + 4096, tailed.end());
    w.AddInode({.mode = 010644}); // nid 0: a packed inode is never there
    // The packed inode is a plain flat file holding the fragment bytes; its nid goes into the
    // superblock.
    w.packedNid = w.AddInode({.size = packedData.size(), .info = w.AddData(packedData)});

    CompressedSpec wholeSpec{.compact = true};
    // firstWord holds the fragment's offset inside the packed inode.
    wholeSpec.firstWord = wholeAt;
    InodeSpec wholeFile{.layout = 3, .size = whole.size()};
    wholeFile.tail = CompressedTail(wholeSpec, 32, 0);
    wholeFile.tail[7] = 0x80; // the whole file is a fragment: no index
    // Cuts the tail back to just the 8-byte map header.
    wholeFile.tail.resize(8);
    const std::uint64_t wholeNid = w.AddInode(wholeFile);

    CompressedSpec tailSpec{.compact = true, .advise = 0x20};
    tailSpec.firstWord = tailAt;
    const Bytes first(tailed.begin(), tailed.begin() + 4096);
    AddExtent(tailSpec.lclusters, 1, w.AddData(PaddedCluster(EncodeLz4(first), 4096)));
    // The second lcluster's head has no cluster of its own (block 0); its 333 bytes come from the
    // fragment.
    AddExtent(tailSpec.lclusters, 1, 0);
    InodeSpec tailFile{.layout = 3, .size = tailed.size()};
    tailFile.tail = CompressedTail(tailSpec, 32, 2);
    const std::uint64_t tailNid = w.AddInode(tailFile);

    const std::uint64_t root = w.NextNid();
    w.AddDirectory({{"whole", wholeNid}, {"tailed", tailNid}}, root, root);
    const auto seen = Walk(w.Finish(root));
    EXPECT_EQ(seen.at("/whole").data, whole);
    EXPECT_EQ(seen.at("/tailed").data, tailed);
}

// Two extents sharing one cluster (the second needs only its start), and an
// uncompressed cluster stored from the extent's offset in its block round.
TEST_F(ErofsReaderTest, DeduplicatedAndInterlacedClusters) {
    Writer w;
    w.incompat = kErofsIncompatZeroPadding | kErofsIncompatCompressionConfigs;
    w.algorithms = 1;
    w.configs = {Bytes(14)};
    const Bytes shared = Text(8192, 10);
    // 8192 bytes of text compressed into one 4096-byte cluster, which both of the first two
    // extents read.
    const std::uint32_t sharedBlock = w.AddData(PaddedCluster(EncodeLz4(shared), 4096));
    // [0, 8192) from one cluster, [8192, 12288) from the start of the same
    // one, [12288, 17288) compressed, [17288, 20480) stored as it is: 904
    // bytes into its block (17288 % 4096), wrapping round.
    CompressedSpec spec{.advise = 0x10};
    // The two-lcluster extent [0, 8192) decodes the whole shared cluster.
    AddExtent(spec.lclusters, 2, sharedBlock);
    AddExtent(spec.lclusters, 1, sharedBlock);
    // The partial flag on the second extent's head lets it take only the first 4096 bytes of the
    // same cluster.
    spec.lclusters.back().partial = true;
    // 5000 bytes from one head: this extent runs on into lcluster 4 until the next head at offset
    // 904.
    AddExtent(spec.lclusters, 1, w.AddData(PaddedCluster(EncodeLz4(Text(5000, 12)), 4096)));
    const Bytes interlacedPart = RandomBytes(4096 - 904, 11);
    Bytes stored(4096);
    // Each byte goes to (904 + i) % 4096; with 3192 bytes the last one lands at 4095.
    for (std::size_t i = 0; i < interlacedPart.size(); ++i) {
        stored[(904 + i) % 4096] = interlacedPart[i];
    }
    // A plain head at offset 904 of lcluster 4, byte 17288, covers the remaining 3192 bytes,
    // stored uncompressed in its own block.
    Lcluster plainHead{kPlainType, 904, 0, w.AddData(stored), false};
    spec.lclusters.push_back(plainHead);
    Bytes data = shared;
    data.insert(data.end(), shared.begin(), shared.begin() + 4096);
    const Bytes five = Text(5000, 12);
    Append(data, five);
    Append(data, interlacedPart);
    // 8192 + 4096 + 5000 + 3192 = 20480 bytes, five lclusters.
    InodeSpec file{.layout = 1, .size = data.size()};
    file.tail = CompressedTail(spec, 32, spec.lclusters.size());
    EXPECT_EQ(Walk(WithFile(w, file)).at("/f").data, data);
}

// Chunks: 4-byte block numbers and 8-byte indexes, a null one a hole.
TEST_F(ErofsReaderTest, ChunksWithHoles) {
    for (const bool indexes : {false, true}) {
        SCOPED_TRACE(indexes ? "indexes" : "block map");
        Writer w;
        w.incompat = kErofsIncompatChunkedFile;
        const Bytes a = RandomBytes(4096, 12);
        const Bytes c = RandomBytes(1000, 13);
        // 0xFFFFFFFF in the middle entry is the null block that makes a hole, so [4096, 8192) has
        // no data.
        const std::uint32_t blocks[] = {w.AddData(a), 0xFFFFFFFF, w.AddData(c)};
        // Layout 4 keeps the chunk entries inline. Per the trace labels, info 0x20 gives 8-byte
        // indexes and 0 gives 4-byte block numbers.
        InodeSpec file{.layout = 4, .size = 2 * 4096 + 1000, .info = indexes ? 0x20u : 0u};
        for (const std::uint32_t block : blocks) {
            Bytes entry(indexes ? 8 : 4);
            // An 8-byte index keeps its block number in its second 32-bit word.
            Put32(entry, indexes ? 4 : 0, block);
            Append(file.tail, entry);
        }
        const std::string path = folder_ / (indexes ? "chunks8.img" : "chunks4.img");
        WriteBytes(path, WithFile(w, file));
        ErofsImage image = ErofsImage::Open(path);
        ErofsReader reader(image);
        // Reads the file directly rather than walking, to see the pieces ReadData delivers: the
        // hole yields no piece at all.
        ErofsEntry root = reader.ReadEntry(reader.RootNid(), "");
        const ErofsEntry entry = reader.ReadEntry(*reader.Lookup(root.inode, "f"), "f");
        std::vector<std::pair<std::uint64_t, std::size_t>> pieces;
        reader.ReadData(entry, [&](std::uint64_t at, std::span<const std::uint8_t> bytes) {
            pieces.emplace_back(at, bytes.size());
        });
        const std::vector<std::pair<std::uint64_t, std::size_t>> expected = {{0, 4096},
                                                                             {8192, 1000}};
        EXPECT_EQ(pieces, expected);
    }
}

// ---------------------------------------------------------------------------
// Damage: each row changes one thing of a good image.

struct Damage {
    const char* label;
    const char* message; // a part of the Failure's message
    // Changes the writer, the file's inode or, by filling `image`, the finished image; an image
    // left empty is built from the other two.
    std::function<void(Writer&, InodeSpec&, Bytes& image)> apply;
};

// A compressed file of two lclusters in one extent, plus what `damage` does.
Bytes DamagedImage(const Damage& damage) {
    Writer w;
    w.incompat = kErofsIncompatZeroPadding;
    // 8000 bytes in two lclusters, the second holding 3904, each compressed into its own block
    // with zero padding and a full index.
    const Bytes data = Text(8000, 14);
    CompressedSpec spec;
    AddExtent(spec.lclusters, 1,
              w.AddData(PaddedCluster(EncodeLz4(Bytes(data.begin(), data.begin() + 4096)), 4096)));
    AddExtent(spec.lclusters, 1,
              w.AddData(PaddedCluster(EncodeLz4(Bytes(data.begin() + 4096, data.end())), 4096)));
    InodeSpec file{.layout = 1, .size = data.size()};
    file.tail = CompressedTail(spec, 32, 2);
    Bytes image;
    // apply runs before any image is built, so changes to the writer and the inode take effect in
    // WithFile.
    damage.apply(w, file, image);
    if (image.empty()) {
        image = WithFile(w, file);
    }
    return image;
}

TEST_F(ErofsReaderTest, DamageIsRefusedWithItsReason) {
    // The rows that edit the tail rely on the full index starting 16 bytes in, so 8+8+8+4 is the
    // second entry's block. size + 50 asks the second lcluster for 3954 bytes where 3904 decode. A
    // size of 2^31 needs 524288 index entries. Byte 6 set to 3 names an algorithm the superblock
    // never declares.
    const Damage rows[] = {
        {"unknown incompat bit", "incompat_0x400",
         [](Writer& w, InodeSpec&, Bytes&) { w.incompat |= 0x400; }},
        {"48-bit layout", "48bit", [](Writer& w, InodeSpec&, Bytes&) { w.incompat |= 0x80; }},
        {"bad checksum", "校验和",
         [](Writer& w, InodeSpec& f, Bytes& image) {
             image = WithFile(w, f);
             // The image is built and sealed first, then one bit is flipped at 1024 + 66, inside
             // the range the checksum covers.
             image[1024 + 66] ^= 1;
         }},
        {"cluster decodes short", "只解出", [](Writer&, InodeSpec& f, Bytes&) { f.size += 50; }},
        {"cluster past the end", "超出镜像",
         [](Writer&, InodeSpec& f, Bytes&) { Put32(f.tail, 8 + 8 + 8 + 4, 0x00FFFFFF); }},
        {"index past the end", "超出镜像",
         [](Writer&, InodeSpec& f, Bytes&) { f.size = 1ull << 31; }},
        {"first lcluster not a head", "找不到区段的开头",
         [](Writer&, InodeSpec& f, Bytes&) { Put16(f.tail, 8 + 8, kNonHead); }},
        {"undeclared algorithm", "未声明的压缩算法",
         [](Writer&, InodeSpec& f, Bytes&) { f.tail[6] = 3; }},
        {"directory loop", "成环",
         [](Writer& w, InodeSpec& f, Bytes& image) {
             // The file inode first, then sub and root. Root's nid is predicted one block past
             // sub, which holds because sub's inline block fits in one.
             const std::uint64_t nid = w.AddInode(f);
             const std::uint64_t sub = w.NextNid();
             const std::uint64_t root = sub + w.BlockSize() / 32;
             // sub names root as "again", so root reaches itself through sub.
             w.AddDirectory({{"f", nid}, {"again", root}}, sub, root);
             w.AddDirectory({{"sub", sub}}, root, root);
             image = w.Finish(root);
         }},
        {"name with a slash", "无效的名称",
         [](Writer& w, InodeSpec& f, Bytes& image) { image = WithFile(w, f, "a/b"); }},
        {"name twice", "出现了两次",
         [](Writer& w, InodeSpec& f, Bytes& image) {
             const std::uint64_t nid = w.AddInode(f);
             const std::uint64_t root = w.NextNid();
             // Sorting keeps the two equal names side by side in the block.
             w.AddDirectory({{"x", nid}, {"x", nid}}, root, root);
             image = w.Finish(root);
         }},
        {"symlink target too long", "目标长度",
         [](Writer& w, InodeSpec& f, Bytes&) {
             // A symlink of 5000 bytes stored flat in data blocks.
             f = {.mode = 0120777, .size = 5000, .info = w.AddData(Bytes(5000, 'x'))};
         }},
        {"chunks without the chunk feature", "按块存放",
         [](Writer& w, InodeSpec& f, Bytes&) {
             // Chunk layout with one 4-byte entry, while the writer's incompat bits hold only zero
             // padding.
             f = {.layout = 4, .size = 100};
             Bytes entry(4);
             Put32(entry, 0, w.AddData(Bytes(100, 'c')));
             f.tail = entry;
         }},
        {"attributes repeated past the bound", "扩展属性总量",
         [](Writer& w, InodeSpec& f, Bytes& image) {
             // 255 references to one shared 60 KB attribute, under 5 names.
             w.xattrBlock = w.AddData(XattrEntry({1, "big", std::string(60000, 'v')}));
             // 255 is the most the one-byte shared count holds. At 60000 bytes each, that is about
             // 15 MB per name and 76 MB over five names.
             f.sharedXattrs.assign(255, 0);
             const std::uint64_t nid = w.AddInode(f);
             const std::uint64_t root = w.NextNid();
             w.AddDirectory({{"1", nid}, {"2", nid}, {"3", nid}, {"4", nid}, {"5", nid}}, root,
                            root);
             image = w.Finish(root);
         }},
        {"directories on one block", "与其他目录的数据重叠",
         [](Writer& w, InodeSpec& f, Bytes& image) {
             // Names under each of them would be walked once per directory.
             const std::uint64_t nid = w.AddInode(f);
             const std::uint64_t root = w.NextNid();
             const std::uint32_t shared = w.AddData(Writer::DirectoryBlock({{"f", nid}}));
             // Flat directories of 16 bytes both point at the same data block, which holds one
             // entry and no "." or "..".
             const InodeSpec directory{.mode = kDir, .size = 16, .info = shared};
             // The predicted nids: the root fills one block, then the two directory inodes added
             // below take one block each, in that order.
             const std::uint64_t a = root + w.BlockSize() / 32;
             const std::uint64_t b = a + w.BlockSize() / 32;
             w.AddDirectory({{"a", a}, {"b", b}}, root, root);
             w.AddInode(directory);
             w.AddInode(directory);
             image = w.Finish(root);
         }},
        {"a directory inside another's block", "与其他目录的数据重叠",
         [](Writer& w, InodeSpec& f, Bytes& image) {
             const std::uint64_t nid = w.AddInode(f);
             const std::uint64_t root = w.NextNid();
             const std::uint32_t first = w.AddData(Writer::DirectoryBlock({{"g", nid}}));
             w.AddData(Writer::DirectoryBlock({{"f", nid}}));
             // The same prediction as above: root, then one block each for the two inodes added
             // after it.
             const std::uint64_t a = root + w.BlockSize() / 32;
             const std::uint64_t b = a + w.BlockSize() / 32;
             w.AddDirectory({{"a", a}, {"b", b}}, root, root);
             // Two blocks from `first`, and the second of them alone.
             w.AddInode({.mode = kDir, .size = w.BlockSize() + 16u, .info = first});
             w.AddInode({.mode = kDir, .size = 16, .info = first + 1});
             image = w.Finish(root);
         }},
        {"empty attributes repeated past the bound", "扩展属性总量",
         [](Writer& w, InodeSpec& f, Bytes& image) {
             // 65 534 four-byte entries (the most an inode holds), under 17 names.
             f = {};
             // 65534 entries of 4 bytes give a count of 65534 * 4 / 4 + 1 = 65535, the top of its
             // 16-bit field.
             f.xattrs.assign(65534, Xattr{1, "", ""});
             const std::uint64_t nid = w.AddInode(f);
             const std::uint64_t root = w.NextNid();
             std::vector<std::pair<std::string, std::uint64_t>> names;
             for (int i = 0; i < 17; ++i) {
                 names.emplace_back("n" + std::to_string(i), nid);
             }
             w.AddDirectory(names, root, root);
             image = w.Finish(root);
         }},
        {"inode past the end", "超出镜像",
         [](Writer& w, InodeSpec&, Bytes& image) {
             const std::uint64_t root = w.NextNid();
             // nid 1 << 30 lies 32 GiB past the metadata start, far beyond the image.
             w.AddDirectory({{"ghost", 1u << 30}}, root, root);
             image = w.Finish(root);
         }},
    };
    // Each row builds its own image in a fresh file. A walk that does not fail returns "", in
    // which the row's text is never found, so the row fails.
    for (const Damage& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string message = WalkFailure(DamagedImage(row));
        EXPECT_NE(message.find(row.message), std::string::npos) << message;
    }
}

TEST_F(ErofsReaderTest, TheUndamagedImageOfTheDamageTableReads) {
    // The same image with nothing changed must read, so each row's failure comes from its one
    // change.
    const Damage none{"none", "", [](Writer&, InodeSpec&, Bytes&) {}};
    EXPECT_EQ(Walk(DamagedImage(none)).at("/f").data, Text(8000, 14));
}

// A raw image whose reads are counted.
class CountingDevice : public RawBlockDevice {
  public:
    using RawBlockDevice::RawBlockDevice;
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
        // Totals every byte the image asks of the device, whatever sits above it.
        read += buffer.size();
        RawBlockDevice::ReadAt(offset, buffer);
    }
    std::uint64_t read = 0;
};

// Attributes of one inode spread over more blocks than the image caches,
// reached by many names in two walks, are read from the image once.
TEST_F(ErofsReaderTest, AnInodesAttributesAreReadOnceWhateverReachesThem) {
    Writer w;
    InodeSpec file{.size = 0};
    // The selinux entry comes last, so the check below sees the end of the area.
    file.xattrs.assign(20000, Xattr{1, "", ""}); // 80 KB: 20 blocks
    file.xattrs.push_back({6, "selinux", "u:object_r:system_file:s0"});
    const std::uint64_t nid = w.AddInode(file);
    const std::uint64_t root = w.NextNid();
    std::vector<std::pair<std::string, std::uint64_t>> names;
    for (int i = 0; i < 10; ++i) {
        names.emplace_back("n" + std::to_string(i), nid);
    }
    w.AddDirectory(names, root, root);
    const Bytes bytes = w.Finish(root);
    const std::string path = folder_ / "xattrs.img";
    WriteBytes(path, bytes);
    auto device = std::make_unique<CountingDevice>(File::OpenRead(path));
    CountingDevice& counted = *device;
    ErofsImage image(std::move(device));
    ErofsReader reader(image);
    for (int walk = 0; walk < 2; ++walk) {
        Collector collector(reader);
        reader.Walk(collector);
        const ErofsEntry& last = collector.seen.at("/n9").entry;
        ASSERT_EQ(last.xattrs.size(), 20001u);
        EXPECT_EQ(last.xattrs.back().first, "security.selinux");
    }
    // Ten names in each of two walks would read the 80 KB area twenty times if nothing were kept;
    // twice the image's size is far below that.
    EXPECT_LT(counted.read, 2 * bytes.size());
}

// With the stop flag set, the walk and the reading of a file end before
// their work: at the first directory block, at the first piece of data.
TEST_F(ErofsReaderTest, AStopRequestEndsTheWalkAndTheData) {
    Writer w;
    const std::uint64_t nid = w.AddInode({.size = 3 << 20, .info = w.AddData(Bytes(3 << 20, 7))});
    const std::uint64_t root = w.NextNid();
    w.AddDirectory({{"big", nid}}, root, root);
    const std::string path = folder_ / "stop.img";
    WriteBytes(path, w.Finish(root));
    ErofsImage image = ErofsImage::Open(path);
    ErofsReader reader(image);
    // The entry is read before any stop request, so only the walk and the data read are under
    // test.
    const ErofsEntry big = reader.ReadEntry(nid, "big");
    Collector collector(reader);
    std::uint64_t passed = 0;
    const struct {
        const char* name;
        std::function<void()> work;
    } rows[] = {
        {"the walk", [&] { reader.Walk(collector); }},
        {"a file's data",
         [&] {
             reader.ReadData(big, [&](std::uint64_t, std::span<const std::uint8_t> bytes) {
                 passed += bytes.size();
             });
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row sets the flag, expects Halted and clears the flag, so the next row and later
        // tests start with it unset.
        RequestStop();
        EXPECT_THROW(row.work(), Halted);
        ClearStopRequest();
    }
    // Nothing was entered or visited and no byte passed, so both stopped before their first work.
    EXPECT_TRUE(collector.seen.empty());
    EXPECT_EQ(passed, 0u);
}

TEST_F(ErofsReaderTest, InfoLinesOfAHandMadeImage) {
    // 1 KiB blocks: the info lines report 1024 and scale the lz4 record's 64 to 65536 bytes.
    Writer w(10);
    w.incompat = kErofsIncompatZeroPadding | kErofsIncompatCompressionConfigs;
    w.algorithms = 1 | 8;
    Bytes lz4(14);
    Put16(lz4, 2, 64);
    Bytes zstd(6);
    // The window log is stored minus 10, so 5 reads back as 15.
    zstd[1] = 5;
    w.configs = {lz4, zstd};
    const std::uint64_t root = w.NextNid();
    // An empty root holding only "." and "..".
    w.AddDirectory({}, root, root);
    const std::string path = folder_ / "info.img";
    WriteBytes(path, w.Finish(root));
    const ErofsImage image = ErofsImage::Open(path);
    std::map<std::string, std::string> lines;
    for (const auto& [key, value] : ErofsParameterLines(image)) {
        lines[key] = value;
    }
    EXPECT_EQ(lines.at("block_size"), "1024");
    EXPECT_EQ(lines.at("algorithms"), "lz4 zstd");
    EXPECT_EQ(lines.at("max_pcluster_size"), "65536");
    EXPECT_EQ(lines.at("zstd_window_log"), "15");
    EXPECT_EQ(lines.at("features"), "sb_csum 0padding compr_cfgs big_pcluster");
    EXPECT_EQ(lines.at("uuid"), "ab000000-0000-0000-0000-000000000000");
    EXPECT_EQ(lines.at("volume_name"), "vol");
    // The default epoch of 1700000000 seconds, formatted.
    EXPECT_EQ(lines.at("build_time"), "2023-11-14T22:13:20Z");
    EXPECT_EQ(lines.at("checksum"), "ok");
}

// Names of one inode are one file and hard links to it whatever its link
// count says; the records and the folder of `erofs extract` show it.
TEST_F(ErofsReaderTest, ExtractionKeepsOneFilePerInodeWhateverItsLinkCount) {
    Writer w;
    const Bytes data = Text(3000, 15);
    // Both inodes say links = 1, though each gets two names below.
    InodeSpec file{.layout = 2, .size = data.size(), .links = 1};
    file.tail = data;
    const std::uint64_t fileNid = w.AddInode(file);
    const std::uint64_t fifoNid = w.AddInode({.mode = 010600, .uid = 1000, .links = 1});
    const std::uint64_t root = w.NextNid();
    w.AddDirectory({{"a", fileNid}, {"b", fileNid}, {"p", fifoNid}, {"q", fifoNid}}, root, root);
    const std::string image = folder_ / "vendor_b.img";
    WriteBytes(image, w.Finish(root));
    ScriptedConsole console;
    const TreeExtractSummary summary = ExtractErofs(image, folder_ / "out/vendor", {}, console);
    EXPECT_EQ(summary.files, 1u);
    EXPECT_EQ(summary.hardLinks, 2u);
    EXPECT_EQ(summary.mountPoint, "/vendor");
    // The folder holds only "a". "b" becomes a hard-link record, and the fifo "p" and its second
    // name "q" are kept as records rather than files.
    EXPECT_EQ(FolderNames(folder_.Path() / "out" / "vendor"), std::vector<std::string>{"a"});
    EXPECT_EQ(ReadBytes(folder_ / "out/vendor/a"), data);
    const PartitionRecords records = ReadPartitionRecords(folder_ / "out/config", "vendor_b");
    ASSERT_EQ(records.hardLinks.size(), 2u);
    EXPECT_EQ(records.hardLinks[0].path, "vendor/b");
    EXPECT_EQ(records.hardLinks[0].firstPath, "vendor/a");
    EXPECT_EQ(records.hardLinks[1].path, "vendor/q");
    EXPECT_EQ(records.hardLinks[1].firstPath, "vendor/p");
    ASSERT_EQ(records.specialFiles.size(), 1u);
    EXPECT_EQ(records.specialFiles[0].path, "vendor/p");
    EXPECT_EQ(records.Parameter("fs_type"), "erofs");
    EXPECT_EQ(records.Parameter("compression"), "none");
}

TEST(Crc32c, KnownValues) {
    const std::string text = "123456789";
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // The CRC-32C check value for "123456789" after the final inversion; empty input leaves the
    // initial state unchanged.
    EXPECT_EQ(Crc32cUpdate(0xFFFFFFFF, bytes) ^ 0xFFFFFFFF, 0xE3069283u);
    EXPECT_EQ(Crc32cUpdate(0xFFFFFFFF, {}), 0xFFFFFFFFu);
}

} // namespace
} // namespace tandrel::kit::test
