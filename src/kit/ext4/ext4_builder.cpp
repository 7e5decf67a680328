/*
 * Makes ext4 images with libext2fs over the kit's I/O manager. It estimates the smallest image for
 * a tree by laying out trial file systems on a device that stores nothing and searching for the
 * least block count with enough free room. Ext4Builder::Create validates the features and layout,
 * initializes the file system in a new sparse file, and sets its identity. It then allocates group
 * tables and makes the root, lost+found, reserved inodes, resize inode, journal and orphan file.
 * The Add calls that follow place entries through a shared State, which tracks each directory's
 * names, turns full one-block directories into hashed ones, and maps libext2fs errors to
 * Ext4NoSpace or Failure. Finish writes the file system and closes the device; after it every call
 * throws.
 */
#include "ext4/ext4_builder.h"

#include "console/progress.h"
#include "core/little_endian.h"
#include "core/range_set.h"
#include "core/utf8.h"
#include "image/block_device.h"
#include "ext4/ext4_image.h"
#include "ext4/io_manager.h"
#include "ext4/libext2fs.h"
#include "io/file.h"
#include "io/volume.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tandrel::kit {
namespace {

// Default inode density when no count is recorded: one inode per 16 KiB, so a 1 GiB image gets
// 65536.
constexpr std::uint64_t kBytesPerInode = 16384;
// Each copy moves up to 8 MiB per read and write. The size is a multiple of every allowed block
// size, so pieces other than a file's last stay block-aligned.
constexpr std::size_t kCopyBufferBytes = std::size_t{8} << 20;
// lost+found is grown to at least this many bytes and at least two blocks.
constexpr std::uint64_t kLostFoundBytes = 16384;
// A file may span at most 2^32 logical blocks; AddFile refuses larger ones before allocating.
constexpr std::uint64_t kMaxLogicalBlocks = std::uint64_t{1} << 32;
// An xattr entry's header and padding, and the in-inode area's header.
constexpr std::uint64_t kXattrEntryOverhead = 20;
// Subtracted, with the 160 bytes counted in ContentBlocks, from the inode size to give the room
// for attributes inside an inode.
constexpr std::uint64_t kXattrInodeHeader = 4;
// A directory block's layout: entries of inode (4), record length (2), name
// length (1), type (1) and the name padded to 4 bytes; a hashed directory's
// root keeps "." and ".." and then its index.
constexpr std::size_t kEntryHeader = 8;
// "." takes 8 header bytes plus its name padded to 4.
constexpr std::size_t kDotRecord = 12;
// The hash index info begins after "." (12 bytes) and the header and padded name of ".." (12
// bytes).
constexpr std::size_t kIndexRootInfo = 24;
// The index's count and limit follow the 8-byte info that starts at 24.
constexpr std::size_t kIndexCountLimit = 32;
// Each index entry is a 4-byte hash and a 4-byte block number.
constexpr std::size_t kIndexEntry = 8;
constexpr std::size_t kChecksumTail = 12; // a leaf's; an index block's is 8

// No journal is listed; AndroidDefaultParameters also sets journal to false.
const char* const kAndroidFeatures =
    "ext_attr dir_index filetype extent sparse_super large_file huge_file dir_nlink extra_isize";

using Uuid = std::array<std::uint8_t, 16>;

// Four 32-bit draws fill the 16 bytes, low byte first; then the version and variant bits are
// forced.
Uuid RandomUuid() {
    std::random_device source;
    Uuid uuid{};
    for (std::size_t i = 0; i < uuid.size(); i += 4) {
        const std::uint32_t word = source();
        for (std::size_t j = 0; j < 4; ++j) {
            uuid[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
        }
    }
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40); // version 4: random
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80); // RFC 4122 variant
    return uuid;
}

// Lowercase hex with dashes before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping
// ParseUuid reads back.
std::string UuidText(const Uuid& uuid) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += kHex[uuid[i] >> 4];
        text += kHex[uuid[i] & 0x0F];
    }
    return text;
}

// The bytes of "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"; a random one for "".
Uuid ParseUuid(const std::string& text, const char* what) {
    if (text.empty()) {
        return RandomUuid();
    }
    Uuid uuid{};
    std::size_t digits = 0;
    bool valid = text.size() == 36;
    // Stops at the first bad character. Each hex digit is shifted into byte digits / 2, so "1f"
    // gives 0x01 and then 0x1f. A bad digit's masked value is written but always thrown away.
    for (std::size_t i = 0; valid && i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            valid = text[i] == '-';
            continue;
        }
        const int value = HexDigitValue(text[i]);
        valid = value >= 0;
        uuid[digits / 2] = static_cast<std::uint8_t>((uuid[digits / 2] << 4) | (value & 0x0F));
        ++digits;
    }
    if (!valid) {
        throw Failure(std::string(what) + " 的格式不对（应为 8-4-4-4-12 个十六进制数字）：" + text);
    }
    return uuid;
}

bool IsPowerOfTwo(std::uint64_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// The features asked for, with the journal taken apart: libext2fs adds
// has_journal itself when it makes the journal.
struct FeatureSet {
    std::uint32_t compat = 0;
    std::uint32_t incompat = 0;
    std::uint32_t roCompat = 0;
    bool journal = false;
};

// `kind` indexes the three masks filled by e2p_edit_feature2 (compat, incompat, read-only compat).
struct RefusedFeature {
    int kind;
    std::uint32_t mask;
};

// Features this builder refuses to create, checked after parsing so the name in the message comes
// from e2p.
constexpr RefusedFeature kRefusedFeatures[] = {
    {E2P_FEATURE_INCOMPAT, EXT3_FEATURE_INCOMPAT_JOURNAL_DEV},
    {E2P_FEATURE_INCOMPAT, EXT4_FEATURE_INCOMPAT_MMP},
    {E2P_FEATURE_INCOMPAT, EXT4_FEATURE_INCOMPAT_CASEFOLD},
    {E2P_FEATURE_RO_INCOMPAT, EXT4_FEATURE_RO_COMPAT_QUOTA},
    {E2P_FEATURE_RO_INCOMPAT, EXT4_FEATURE_RO_COMPAT_BIGALLOC},
};

// The masks start empty, so the list gives exactly the features turned on; a nonzero return means
// an unknown name. A journal comes from either params.journal or has_journal in the list. recover
// is dropped because a fresh image has nothing to replay. resize_inode with meta_bg, and
// orphan_file without a journal, are refused.
FeatureSet ParseFeatures(const Ext4BuildParameters& params) {
    __u32 masks[3] = {0, 0, 0};
    if (e2p_edit_feature2(params.features.c_str(), masks, nullptr, nullptr, nullptr, nullptr) !=
        0) {
        throw Failure("ext4 特性列表中有不认识的名字：" + params.features);
    }
    for (const RefusedFeature& refused : kRefusedFeatures) {
        if ((masks[refused.kind] & refused.mask) != 0) {
            throw Failure(std::string("不支持创建带有这个特性的 ext4 文件系统：") +
                          e2p_feature2string(refused.kind, refused.mask));
        }
    }
    FeatureSet set;
    set.journal = params.journal || (masks[E2P_FEATURE_COMPAT] & EXT3_FEATURE_COMPAT_HAS_JOURNAL);
    set.compat = masks[E2P_FEATURE_COMPAT] & ~EXT3_FEATURE_COMPAT_HAS_JOURNAL;
    set.incompat = masks[E2P_FEATURE_INCOMPAT] & ~EXT3_FEATURE_INCOMPAT_RECOVER;
    set.roCompat = masks[E2P_FEATURE_RO_INCOMPAT];
    if ((set.roCompat & EXT4_FEATURE_RO_COMPAT_METADATA_CSUM) != 0) {
        set.roCompat &= ~EXT4_FEATURE_RO_COMPAT_GDT_CSUM; // the older checksum gives way
    }
    if ((set.compat & EXT2_FEATURE_COMPAT_RESIZE_INODE) != 0 &&
        (set.incompat & EXT2_FEATURE_INCOMPAT_META_BG) != 0) {
        throw Failure("ext4 特性 resize_inode 与 meta_bg 不能同时使用");
    }
    if ((set.compat & EXT4_FEATURE_COMPAT_ORPHAN_FILE) != 0 && !set.journal) {
        throw Failure("ext4 特性 orphan_file 需要日志（has_journal）");
    }
    return set;
}

// A recorded inode count the image can hold: each group's inode bitmap is one
// block (8 × block size inodes), and the inode tables lie inside the image.
void CheckInodeCount(const Ext4BuildParameters& params) {
    if (params.inodeCount == 0 || params.sizeBytes == 0) {
        return;
    }
    const std::uint64_t blocks = params.sizeBytes / params.blockSize;
    const std::uint64_t perGroup =
        params.blocksPerGroup != 0 ? params.blocksPerGroup : 8 * params.blockSize;
    const std::uint64_t groups = (blocks + perGroup - 1) / perGroup;
    const std::uint64_t most =
        std::min(groups * 8 * params.blockSize, params.sizeBytes / params.inodeSize);
    if (params.inodeCount > most) {
        throw Failure("inode_count " + std::to_string(params.inodeCount) + " 不合理：" +
                      FormatSize(params.sizeBytes) + " 的镜像最多容纳 " + std::to_string(most) +
                      " 个 inode（每个 " + std::to_string(params.inodeSize) + " 字节，" +
                      std::to_string(groups) + " 个块组各有一个 " +
                      std::to_string(params.blockSize) + " 字节的 inode 位图）");
    }
}

// Runs before any layout so a bad recorded parameter fails with a clear message rather than a
// libext2fs error code.
void CheckLayout(const Ext4BuildParameters& params, const FeatureSet& features) {
    const std::uint32_t block = params.blockSize;
    if (block != 1024 && block != 2048 && block != 4096) {
        throw Failure("ext4 块大小只能是 1024、2048 或 4096 字节，而不是 " + std::to_string(block));
    }
    if (!IsPowerOfTwo(params.inodeSize) || params.inodeSize < EXT2_GOOD_OLD_INODE_SIZE ||
        params.inodeSize > block) {
        throw Failure("ext4 inode 大小应为 128 到块大小之间的 2 的幂，而不是 " +
                      std::to_string(params.inodeSize));
    }
    // 0 lets libext2fs choose the group size. Otherwise the size must fill whole bitmap bytes and
    // be no larger than one bitmap block's 8 × block size bits.
    if (params.blocksPerGroup != 0 &&
        (params.blocksPerGroup % 8 != 0 || params.blocksPerGroup < 256 ||
         params.blocksPerGroup > 8 * block)) {
        throw Failure("每组块数应为 256 到 8×块大小之间 8 的倍数，而不是 " +
                      std::to_string(params.blocksPerGroup));
    }
    // A flex_bg size of 0 fails IsPowerOfTwo, so flex_bg needs an explicit size from 1 to 65536.
    if ((features.incompat & EXT4_FEATURE_INCOMPAT_FLEX_BG) != 0 &&
        (!IsPowerOfTwo(params.flexBgSize) || params.flexBgSize > (1u << 16))) {
        throw Failure("flex_bg 组数应为 2 的幂，而不是 " + std::to_string(params.flexBgSize));
    }
    CheckInodeCount(params);
}

// What ext2fs_initialize makes a file system from. The inode count holds at
// least `entries` beside the reserved inodes and lost+found.
ext2_super_block SuperblockTemplate(const Ext4BuildParameters& params, const FeatureSet& features,
                                    std::uint64_t entries) {
    ext2_super_block super{};
    super.s_rev_level = EXT2_DYNAMIC_REV;
    super.s_log_block_size = static_cast<__u32>(std::countr_zero(params.blockSize) - 10);
    ext2fs_blocks_count_set(&super, params.sizeBytes / params.blockSize);
    ext2fs_r_blocks_count_set(&super, params.reservedBlocks);
    super.s_inode_size = static_cast<__u16>(params.inodeSize);
    super.s_blocks_per_group = params.blocksPerGroup;
    super.s_feature_compat = features.compat;
    super.s_feature_incompat = features.incompat;
    super.s_feature_ro_compat = features.roCompat;
    if ((features.incompat & EXT4_FEATURE_INCOMPAT_FLEX_BG) != 0) {
        super.s_log_groups_per_flex = static_cast<__u8>(std::countr_zero(params.flexBgSize));
    }
    std::uint64_t inodes =
        params.inodeCount != 0 ? params.inodeCount : params.sizeBytes / kBytesPerInode;
    inodes = std::max(inodes, entries + EXT2_GOOD_OLD_FIRST_INO + 1);
    if (inodes > std::numeric_limits<std::uint32_t>::max()) {
        // Thrown as Ext4NoSpace, so the caller treats it like any other lack of room.
        throw Ext4NoSpace("ext4 文件系统最多有 4294967295 个 inode，放不下 " +
                          std::to_string(entries) + " 个条目");
    }
    super.s_inodes_count = static_cast<__u32>(inodes);
    return super;
}

// Why a call ran out of room, or nullptr when `code` means something else.
const char* NoSpaceReason(errcode_t code) {
    switch (code) {
    case EXT2_ET_BLOCK_ALLOC_FAIL:
        return "没有空闲的块了";
    case EXT2_ET_INODE_ALLOC_FAIL:
        return "没有空闲的 inode 了";
    case EXT2_ET_TOOSMALL:
        return "镜像太小，放不下文件系统";
    case EXT2_ET_TOO_MANY_INODES:
        return "这个大小放不下所需数目的 inode";
    case EXT2_ET_JOURNAL_TOO_SMALL:
        return "文件系统太小，放不下日志";
    default:
        return nullptr;
    }
}

// A device of a given size that keeps nothing: ext2fs_initialize lays out a
// file system on it so its overhead can be counted.
class NullDevice : public BlockDevice {
  public:
    explicit NullDevice(std::uint64_t size) : size_(size) {}
    std::uint64_t Size() const override { return size_; }
    std::uint64_t StoredSize() const override { return size_; }
    bool IsSparse() const override { return false; }
    bool Writable() const override { return true; }
    const std::string& Path() const override { return path_; }
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
        if (offset > size_ || buffer.size() > size_ - offset) {
            ThrowPastEnd(offset, buffer.size());
        }
        std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    }
    void WriteAt(std::uint64_t, std::span<const std::uint8_t>) override {}

  private:
    std::uint64_t size_;
    std::string path_;
};

struct FsCloser {
    void operator()(ext2_filsys fs) const { ext2fs_free(fs); }
};
using FsHandle = std::unique_ptr<struct_ext2_filsys, FsCloser>;

// Blocks free for contents when a file system of `sizeBytes` is made with
// `params`, after its journal and orphan file; nothing when none fits.
std::optional<std::uint64_t> ContentBlocksAt(const Ext4BuildParameters& params,
                                             const FeatureSet& features, std::uint64_t entries,
                                             std::uint64_t sizeBytes) {
    Ext4BuildParameters sized = params;
    sized.sizeBytes = sizeBytes;
    ext2_super_block super = SuperblockTemplate(sized, features, entries);
    auto io = std::make_shared<ImageIo>();
    io->device = std::make_unique<NullDevice>(sizeBytes);
    ext2_filsys raw = nullptr;
    errcode_t code = 0;
    {
        // The I/O object is reachable by name only while ext2fs_initialize opens it through
        // KitIoManager.
        const IoRegistration registration(io);
        code = ext2fs_initialize(registration.Name().c_str(), EXT2_FLAG_64BITS, &super,
                                 KitIoManager(), &raw);
    }
    if (code != 0) {
        return std::nullopt;
    }
    const FsHandle fs(raw);
    std::uint64_t taken = 0;
    if (features.journal) {
        // A negative default journal size means libext2fs found the image too small for a journal.
        const int journal = ext2fs_default_journal_size(ext2fs_blocks_count(fs->super));
        if (journal < 0) {
            return std::nullopt;
        }
        taken += static_cast<std::uint64_t>(journal);
    }
    if ((features.compat & EXT4_FEATURE_COMPAT_ORPHAN_FILE) != 0) {
        taken += static_cast<std::uint64_t>(ext2fs_default_orphan_file_blocks(fs.get()));
    }
    const std::uint64_t free = ext2fs_free_blocks_count(fs->super);
    return free > taken ? free - taken : 0;
}

// Rounds up without overflowing value + by − 1: 10 by 4 gives 2 + 1 = 3.
std::uint64_t CeilDiv(std::uint64_t value, std::uint64_t by) {
    return value / by + (value % by != 0 ? 1 : 0);
}

// Blocks of contents a tree needs, the file system's own tables aside.
std::uint64_t ContentBlocks(const Ext4BuildParameters& params, const FeatureSet& features,
                            const Ext4Totals& totals) {
    const std::uint64_t block = params.blockSize;
    // Directory entries never straddle blocks: a block wastes less than one
    // longest entry (263 bytes). Each name is padded to 4 bytes, and every
    // directory has "." and "..". Hashed directories split full leaves in
    // two, and keep their index in blocks of their own.
    const bool hashed = (features.compat & EXT2_FEATURE_COMPAT_DIR_INDEX) != 0;
    // The 24 bytes per directory are its "." and ".." records of 12 each; hashed directories
    // double everything, since their leaves split half full.
    const std::uint64_t entryBytes =
        (totals.directoryEntryBytes + 4 * totals.inodes + 24 * totals.directories) *
        (hashed ? 2 : 1);
    // With 4096-byte blocks each leaf is counted at 3832 usable bytes. Index blocks hold (4096 −
    // 40) / 8 = 507 entries, and each directory adds one block.
    const std::uint64_t leafBlocks = CeilDiv(entryBytes, block - 264);
    const std::uint64_t directoryBlocks =
        leafBlocks + (hashed ? CeilDiv(leafBlocks, (block - 40) / 8) : 0) + totals.directories;
    // Extent leaves hold (block - 12) / 12 extents; twice that many for
    // broken runs, one index block per directory that grew in pieces.
    const std::uint64_t extentsPerBlock = (block - 12) / 12;
    const std::uint64_t extentBlocks =
        2 * CeilDiv(totals.dataBlocks + directoryBlocks, extentsPerBlock) + totals.directories;
    // Extended attributes that do not fit in their inode take a block of
    // their own (libext2fs does not share them).
    const std::uint64_t inInode =
        params.inodeSize > 160 + kXattrInodeHeader ? params.inodeSize - 160 - kXattrInodeHeader : 0;
    std::uint64_t xattrBlocks = 0;
    if (totals.xattrBytes > 0) {
        xattrBlocks = inInode == 0
                          ? totals.inodes
                          : std::min(totals.inodes,
                                     CeilDiv(2 * totals.xattrBytes + kXattrEntryOverhead, inInode));
    }
    // 16384 bytes is 4 blocks at 4096 and 16 at 1024, never fewer than 2, matching
    // MakeRootAndLostFound.
    const std::uint64_t lostFound = std::max<std::uint64_t>(2, kLostFoundBytes / block);
    const std::uint64_t fixed = lostFound + 1 /* root */ + 4 /* resize inode */;
    const std::uint64_t blocks = totals.dataBlocks + directoryBlocks + extentBlocks + xattrBlocks +
                                 fixed + params.reservedBlocks;
    // 10000 blocks become 10000 + 100 + 32 = 10132.
    return blocks + blocks / 100 + 32; // a small margin
}

std::int64_t NowSeconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// An ext4 time: the low 32 bits, and in the extra field two epoch bits above
// the signed range and the nanoseconds.
struct EncodedTime {
    std::uint32_t seconds;
    std::uint32_t extra;
};

// The range is −2^31 to 2^34 − 2^31 − 1, and times beyond it are clamped. For 2^31, low is
// 0x80000000, which reads as −2^31 signed. The difference is then 2^32, so the epoch is 1. For −1
// the epoch is 0. Nanoseconds are capped at 999999999 so they fit above the two epoch bits.
EncodedTime EncodeTime(const Ext4Timestamp& time) {
    constexpr std::int64_t kFirst = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kLast = (std::int64_t{1} << 34) + kFirst - 1;
    const std::int64_t seconds = std::clamp(time.seconds, kFirst, kLast);
    const auto low = static_cast<std::uint32_t>(seconds);
    const auto epoch =
        static_cast<std::uint32_t>(((seconds - static_cast<std::int32_t>(low)) >> 32) & 3);
    const std::uint32_t nanoseconds = std::min<std::uint32_t>(time.nanoseconds, 999999999);
    return {low, (nanoseconds << 2) | epoch};
}

using LargeInode = ext2_inode_large;

ext2_inode* AsInode(LargeInode& inode) {
    return reinterpret_cast<ext2_inode*>(&inode);
}

// Inodes without extra fields keep only the low 32 bits: seconds of the same value in another
// epoch look alike there.
void SetTime(__u32& seconds, __u32* extra, const Ext4Timestamp& time) {
    const EncodedTime encoded = EncodeTime(time);
    seconds = encoded.seconds;
    if (extra != nullptr) {
        *extra = encoded.extra;
    }
}

// Owner, permissions and times of `meta` on `inode`, whose type becomes `type`.
void ApplyMetadata(LargeInode& inode, const Ext4Metadata& meta, std::uint32_t type) {
    inode.i_mode = static_cast<__u16>(type | (meta.mode & 07777));
    inode.i_uid = static_cast<__u16>(meta.uid & 0xFFFF);
    ext2fs_set_i_uid_high(inode, static_cast<__u16>(meta.uid >> 16));
    inode.i_gid = static_cast<__u16>(meta.gid & 0xFFFF);
    ext2fs_set_i_gid_high(inode, static_cast<__u16>(meta.gid >> 16));
    // The extra fields are there when the inode's extra size covers them.
    const bool extra =
        inode.i_extra_isize >= offsetof(LargeInode, i_crtime_extra) + 4 - EXT2_GOOD_OLD_INODE_SIZE;
    SetTime(inode.i_atime, extra ? &inode.i_atime_extra : nullptr, meta.atime);
    SetTime(inode.i_mtime, extra ? &inode.i_mtime_extra : nullptr, meta.mtime);
    SetTime(inode.i_ctime, extra ? &inode.i_ctime_extra : nullptr, meta.ctime);
    if (extra) {
        SetTime(inode.i_crtime, &inode.i_crtime_extra, meta.crtime);
    }
}

// Anything outside the seven POSIX types becomes EXT2_FT_UNKNOWN.
std::uint8_t DirectoryEntryType(std::uint32_t mode) {
    switch (mode & LINUX_S_IFMT) {
    case LINUX_S_IFREG:
        return EXT2_FT_REG_FILE;
    case LINUX_S_IFDIR:
        return EXT2_FT_DIR;
    case LINUX_S_IFCHR:
        return EXT2_FT_CHRDEV;
    case LINUX_S_IFBLK:
        return EXT2_FT_BLKDEV;
    case LINUX_S_IFIFO:
        return EXT2_FT_FIFO;
    case LINUX_S_IFSOCK:
        return EXT2_FT_SOCK;
    case LINUX_S_IFLNK:
        return EXT2_FT_SYMLINK;
    default:
        return EXT2_FT_UNKNOWN;
    }
}

// A device number as Linux stores it: the old 8+8-bit form when it fits,
// otherwise the 12+20-bit form in the second word.
void SetDeviceNumber(LargeInode& inode, std::uint32_t major, std::uint32_t minor) {
    if (major < 256 && minor < 256) {
        inode.i_block[0] = (major << 8) | minor;
        return;
    }
    inode.i_block[1] = (minor & 0xFF) | (major << 8) | ((minor & ~0xFFu) << 12);
}

// The blocks holding `regions` of a file of `size` bytes, in order, merged
// where they meet.
std::vector<Range> BlockRuns(std::vector<Range> regions, std::uint64_t size,
                             std::uint64_t blockSize) {
    std::sort(regions.begin(), regions.end(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
    std::vector<Range> runs;
    for (const Range& region : regions) {
        const std::uint64_t end = std::min(region.end, size);
        if (region.begin >= end) {
            continue;
        }
        const Range run{region.begin / blockSize, CeilDiv(end, blockSize)};
        if (!runs.empty() && run.begin <= runs.back().end) {
            runs.back().end = std::max(runs.back().end, run.end);
        } else {
            runs.push_back(run);
        }
    }
    return runs;
}

// Logical blocks of a file and where they lie.
struct Mapping {
    std::uint64_t logical;
    std::uint64_t physical;
    std::uint64_t count;
};

struct ExtentCloser {
    void operator()(ext2_extent_handle_t handle) const { ext2fs_extent_free(handle); }
};
using ExtentHandle = std::unique_ptr<struct ext2_extent_handle, ExtentCloser>;

struct XattrCloser {
    void operator()(ext2_xattr_handle* handle) const { ext2fs_xattrs_close(&handle); }
};
using XattrHandle = std::unique_ptr<ext2_xattr_handle, XattrCloser>;

// Names are raw bytes; only the ext4 rules are checked here, and duplicates are caught by
// ClaimName.
void CheckName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > EXT2_NAME_LEN ||
        name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
        throw Failure("ext4 中不能有这样的名字：“" + name + "”（不能为空、. 或 ..，不能含 / " +
                      "或 NUL，最长 255 字节）");
    }
}

// A 1-byte name takes 12 bytes and a 5-byte name 16.
std::size_t EntryLength(std::size_t nameLength) {
    return (kEntryHeader + nameLength + 3) & ~std::size_t{3};
}

// The record length may exceed the entry's own size, so the last entry of a block can cover the
// rest of it.
void PutEntry(std::uint8_t* at, std::uint32_t ino, std::size_t recordLength, std::string_view name,
              std::uint8_t type) {
    PutLe32(at, ino);
    PutLe16(at + 4, static_cast<std::uint16_t>(recordLength));
    at[6] = static_cast<std::uint8_t>(name.size());
    at[7] = type;
    std::memcpy(at + kEntryHeader, name.data(), name.size());
}

// A linear directory block's entries other than "." and "..", packed into a
// leaf of their own; ".." goes to `parent`. False when the block is not a
// sound directory block.
bool RepackAsLeaf(std::span<const std::uint8_t> block, std::size_t end,
                  std::span<std::uint8_t> leaf, std::uint32_t& parent) {
    std::size_t offset = 0;
    std::size_t at = 0;
    std::size_t last = 0;
    while (offset < end) {
        if (end - offset < kEntryHeader) {
            return false;
        }
        const std::uint8_t* entry = block.data() + offset;
        const std::size_t record = Le16(entry + 4);
        const std::size_t nameLength = entry[6];
        // A record must be aligned, stay in the block, and hold its name; anything else means the
        // directory is left linear.
        if (record < kEntryHeader || record % 4 != 0 || record > end - offset ||
            kEntryHeader + nameLength > record) {
            return false;
        }
        const std::string_view name(reinterpret_cast<const char*>(entry + kEntryHeader),
                                    nameLength);
        if (Le32(entry) != 0 && name == "..") {
            parent = Le32(entry);
        } else if (Le32(entry) != 0 && name != ".") {
            const std::size_t length = EntryLength(nameLength);
            PutEntry(leaf.data() + at, Le32(entry), length, name, entry[7]);
            last = at;
            at += length;
        }
        offset += record;
    }
    // With no entries left there is nothing to index.
    if (at == 0) {
        return false;
    }
    PutLe16(leaf.data() + last + 4, static_cast<std::uint16_t>(end - last));
    return true;
}

// The root of a hashed directory whose one leaf is logical block 1.
void PutIndexRoot(std::span<std::uint8_t> root, std::uint32_t dir, std::uint32_t parent,
                  std::uint8_t hashVersion, std::uint8_t dirType, bool checksums) {
    PutEntry(root.data(), dir, kDotRecord, ".", dirType);
    PutEntry(root.data() + kDotRecord, parent, root.size() - kDotRecord, "..", dirType);
    std::uint8_t* info = root.data() + kIndexRootInfo;
    PutLe32(info, 0);
    info[4] = hashVersion;
    info[5] = 8; // the info's length
    info[6] = 0; // levels below the root
    info[7] = 0;
    const std::size_t room = root.size() - kIndexCountLimit - (checksums ? 8 : 0);
    std::uint8_t* countLimit = root.data() + kIndexCountLimit;
    PutLe16(countLimit, static_cast<std::uint16_t>(room / kIndexEntry));
    PutLe16(countLimit + 2, 1);
    PutLe32(countLimit + 4, 1); // the first entry's block (its hash is implied)
}

} // namespace

// Each call draws a new UUID and hash seed and stamps creation and last write with the current
// time.
Ext4BuildParameters AndroidDefaultParameters(std::uint64_t sizeBytes) {
    Ext4BuildParameters params;
    params.sizeBytes = sizeBytes;
    params.blockSize = 4096;
    params.inodeSize = 256;
    params.features = kAndroidFeatures;
    params.journal = false;
    params.uuid = UuidText(RandomUuid());
    params.hashSeed = UuidText(RandomUuid());
    params.defaultHash = "half_md4";
    params.created = params.lastWrite = static_cast<std::uint64_t>(NowSeconds());
    return params;
}

// `fits` asks ContentBlocksAt for the room left at a trial block count. Doubling finds a count
// that fits, starting near the content estimate, and halving then narrows in. The result is the
// least count that fits, unless room does not grow steadily with size. Beyond 2^40 blocks it gives
// up.
std::uint64_t EstimateMinimumSize(const Ext4BuildParameters& params, const Ext4Totals& totals) {
    const FeatureSet features = ParseFeatures(params);
    CheckLayout(params, features);
    const std::uint64_t content = ContentBlocks(params, features, totals);
    const auto fits = [&](std::uint64_t blocks) {
        const std::optional<std::uint64_t> room =
            ContentBlocksAt(params, features, totals.inodes, blocks * params.blockSize);
        return room && *room >= content;
    };
    // Grow until it fits, then narrow down between the last size that did
    // not and the first that did.
    std::uint64_t small = 0;
    std::uint64_t large = content + content / 8 + 64;
    while (!fits(large)) {
        if (large > (std::uint64_t{1} << 40)) {
            throw Failure("无法为这些内容估算出 ext4 镜像的大小");
        }
        small = large;
        large *= 2;
    }
    while (large - small > 1) {
        const std::uint64_t middle = small + (large - small) / 2;
        (fits(middle) ? large : small) = middle;
    }
    return large * params.blockSize;
}

// Owns the libext2fs handle and its I/O object for one image. `device` points into io->device and
// is used only to close it in Finish. A directory's key in `names` is what marks an inode as a
// directory made by this builder.
struct Ext4Builder::State {
    std::string path;
    std::shared_ptr<ImageIo> io;
    RawBlockDevice* device = nullptr;
    ext2_filsys fs = nullptr;
    std::uint64_t lastWrite = 0;
    ext2_ino_t lostFound = 0;
    // The names in each directory made so far.
    std::unordered_map<ext2_ino_t, std::unordered_set<std::string>> names;
    std::vector<std::uint8_t> copyBuffer;

    // Without Finish the handle is freed without the closing write.
    ~State() {
        if (fs != nullptr) {
            ext2fs_free(fs);
        }
    }

    void RequireOpen() const {
        if (fs == nullptr) {
            throw Failure("ext4 镜像已经写完，不能再改动（" + path + "）");
        }
    }

    // Throws "`doing`失败：why" when `code` is an error of libext2fs.
    void Check(errcode_t code, const std::string& doing) const {
        if (code == 0) {
            return;
        }
        const char* noSpace = NoSpaceReason(code);
        if (noSpace != nullptr) {
            throw Ext4NoSpace("ext4 镜像空间不足，" + doing + "失败：" + noSpace + "（" + path +
                              "）");
        }
        std::string reason = code == EXT2_ET_EA_NO_SPACE
                                 ? "扩展属性太大，inode 和扩展属性块都放不下"
                                 : DescribeExt2Error(code);
        if (!io->lastFailure.empty()) {
            reason += "：" + io->lastFailure;
            io->lastFailure.clear();
        }
        throw Failure(doing + "失败：" + reason + "（" + path + "）");
    }

    LargeInode ReadInode(ext2_ino_t ino) const {
        LargeInode inode{};
        Check(ext2fs_read_inode_full(fs, ino, AsInode(inode), sizeof inode),
              "读取 inode " + std::to_string(ino));
        return inode;
    }

    void WriteInode(ext2_ino_t ino, LargeInode& inode) const {
        Check(ext2fs_write_inode_full(fs, ino, AsInode(inode), sizeof inode),
              "写入 inode " + std::to_string(ino));
    }

    // A fresh inode image carrying `meta`, not yet written.
    LargeInode NewInodeImage(const Ext4Metadata& meta, std::uint32_t type) const {
        LargeInode inode{};
        inode.i_links_count = 1;
        if (EXT2_INODE_SIZE(fs->super) > EXT2_GOOD_OLD_INODE_SIZE) {
            inode.i_extra_isize = sizeof(LargeInode) - EXT2_GOOD_OLD_INODE_SIZE;
        }
        ApplyMetadata(inode, meta, type);
        return inode;
    }

    // ext2fs_new_inode only finds a free inode. AddFile and AddSpecial mark theirs used;
    // ext2fs_mkdir and ext2fs_symlink mark the ones they fill.
    ext2_ino_t NewInode(ext2_ino_t parent, std::uint32_t mode, const std::string& doing) const {
        ext2_ino_t ino = 0;
        Check(ext2fs_new_inode(fs, parent, static_cast<int>(mode), nullptr, &ino), doing);
        return ino;
    }

    // Reserves `name` in directory `parent`; throws when it cannot be there.
    void ClaimName(ext2_ino_t parent, const std::string& name) {
        CheckName(name);
        const auto directory = names.find(parent);
        if (directory == names.end()) {
            throw Failure("添加“" + name + "”失败：inode " + std::to_string(parent) +
                          " 不是已创建的目录（" + path + "）");
        }
        if (!directory->second.insert(name).second) {
            throw Failure("添加“" + name + "”失败：目录中已有同名条目（" + path + "）");
        }
    }

    // A directory entry for `ino`. A full directory grows: hashed from its
    // second block on when it can be, by a block otherwise.
    void Link(ext2_ino_t parent, const std::string& name, ext2_ino_t ino, std::uint32_t mode) {
        const std::string doing = "把“" + name + "”加入目录";
        const int type = DirectoryEntryType(mode);
        // Only one retry: after indexing or one more block, the second ext2fs_link result is
        // final.
        errcode_t code = ext2fs_link(fs, parent, name.c_str(), ino, type);
        if (code == EXT2_ET_DIR_NO_SPACE) {
            if (!IndexDirectory(parent, doing)) {
                Check(ext2fs_expand_dir(fs, parent), doing);
            }
            code = ext2fs_link(fs, parent, name.c_str(), ino, type);
        }
        Check(code, doing);
    }

    // Makes a full one-block directory a hashed one when dir_index is on: its
    // entries move to a new leaf block and block 0 becomes the index root.
    // ext2fs_link then adds to it, splitting leaves and deepening the index
    // as they fill. False when the directory stays linear.
    bool IndexDirectory(ext2_ino_t dir, const std::string& doing) {
        LargeInode inode = ReadInode(dir);
        const std::uint32_t block = fs->blocksize;
        const int hash = fs->super->s_def_hash_version;
        const __u32 linearOnly =
            EXT2_INDEX_FL | EXT4_INLINE_DATA_FL | EXT4_CASEFOLD_FL | EXT4_ENCRYPT_FL;
        if (!ext2fs_has_feature_dir_index(fs->super) || (inode.i_flags & linearOnly) != 0 ||
            EXT2_I_SIZE(&inode) != block ||
            (hash != EXT2_HASH_LEGACY && hash != EXT2_HASH_HALF_MD4 && hash != EXT2_HASH_TEA)) {
            return false;
        }
        blk64_t rootBlock = 0;
        Check(ext2fs_bmap2(fs, dir, AsInode(inode), nullptr, 0, 0, nullptr, &rootBlock), doing);
        std::vector<std::uint8_t> old(block);
        Check(ext2fs_read_dir_block4(fs, rootBlock, old.data(), 0, dir), doing);
        const bool checksums = ext2fs_has_feature_metadata_csum(fs->super);
        // With metadata_csum the last 12 bytes of a leaf are its checksum tail and hold no
        // entries.
        const std::size_t end = block - (checksums ? kChecksumTail : 0);
        std::vector<std::uint8_t> leaf(block);
        std::uint32_t parent = 0;
        if (!RepackAsLeaf(old, end, leaf, parent) || parent == 0) {
            return false;
        }
        if (checksums) {
            ext2fs_initialize_dirent_tail(
                fs, reinterpret_cast<ext2_dir_entry_tail*>(leaf.data() + end));
        }
        std::vector<std::uint8_t> root(block);
        const std::uint8_t dirType = ext2fs_has_feature_filetype(fs->super) ? EXT2_FT_DIR : 0;
        PutIndexRoot(root, dir, parent, static_cast<std::uint8_t>(hash), dirType, checksums);

        // The size grows to two blocks before logical block 1 is allocated and zero-initialized.
        Check(ext2fs_inode_size_set(fs, AsInode(inode), 2 * std::uint64_t{block}), doing);
        Check(ext2fs_fallocate(fs, EXT2_FALLOCATE_FORCE_INIT | EXT2_FALLOCATE_INIT_BEYOND_EOF, dir,
                               AsInode(inode), ~blk64_t{0}, 1, 1),
              doing);
        blk64_t leafBlock = 0;
        Check(ext2fs_bmap2(fs, dir, AsInode(inode), nullptr, 0, 1, nullptr, &leafBlock), doing);
        Check(ext2fs_write_dir_block4(fs, leafBlock, leaf.data(), 0, dir), doing);
        Check(ext2fs_write_dir_block4(fs, rootBlock, root.data(), 0, dir), doing);
        inode.i_flags |= EXT2_INDEX_FL;
        WriteInode(dir, inode);
        return true;
    }

    void SetXattrs(ext2_ino_t ino, const Ext4Metadata& meta, const std::string& name) const {
        if (meta.xattrs.empty()) {
            return;
        }
        const std::string doing = "写入“" + name + "”的扩展属性";
        // Attributes on an image without ext_attr are refused rather than dropped.
        if (!ext2fs_has_feature_xattr(fs->super)) {
            throw Failure(doing + "失败：文件系统没有 ext_attr 特性（" + path + "）");
        }
        ext2_xattr_handle* opened = nullptr;
        Check(ext2fs_xattrs_open(fs, ino, &opened), doing);
        const XattrHandle handle(opened);
        // Existing attributes are read first so the new ones are added to them.
        Check(ext2fs_xattrs_read(handle.get()), doing);
        for (const auto& [key, value] : meta.xattrs) {
            if (key.empty() || key.find('\0') != std::string::npos) {
                throw Failure(doing + "失败：属性名无效（" + path + "）");
            }
            Check(ext2fs_xattr_set(handle.get(), key.c_str(), value.data(), value.size()),
                  doing + " " + key);
        }
    }

    // Where logical blocks `run` of inode `ino` lie, in order.
    std::vector<Mapping> MappedBlocks(ext2_ino_t ino, LargeInode& inode, Range run,
                                      const std::string& doing) const {
        std::vector<Mapping> mappings;
        if ((inode.i_flags & EXT4_EXTENTS_FL) == 0) {
            for (std::uint64_t logical = run.begin; logical < run.end; ++logical) {
                blk64_t physical = 0;
                Check(
                    ext2fs_bmap2(fs, ino, AsInode(inode), nullptr, 0, logical, nullptr, &physical),
                    doing);
                if (!mappings.empty() &&
                    mappings.back().physical + mappings.back().count == physical) {
                    ++mappings.back().count;
                } else {
                    mappings.push_back({logical, physical, 1});
                }
            }
            return mappings;
        }
        ext2_extent_handle_t opened = nullptr;
        Check(ext2fs_extent_open2(fs, ino, AsInode(inode), &opened), doing);
        const ExtentHandle handle(opened);
        Check(ext2fs_extent_goto(handle.get(), run.begin), doing);
        ext2fs_extent extent{};
        Check(ext2fs_extent_get(handle.get(), EXT2_EXTENT_CURRENT, &extent), doing);
        while (extent.e_lblk < run.end) {
            const std::uint64_t from = std::max<std::uint64_t>(extent.e_lblk, run.begin);
            const std::uint64_t to = std::min<std::uint64_t>(extent.e_lblk + extent.e_len, run.end);
            if (from < to) {
                mappings.push_back({from, extent.e_pblk + (from - extent.e_lblk), to - from});
            }
            const errcode_t code = ext2fs_extent_get(handle.get(), EXT2_EXTENT_NEXT_LEAF, &extent);
            if (code == EXT2_ET_EXTENT_NO_NEXT) {
                break;
            }
            Check(code, doing);
        }
        return mappings;
    }

    // Copies the bytes of `source` at `mapping`'s logical blocks to its
    // physical ones, in large writes.
    void CopyBlocks(File& source, std::uint64_t size, const Mapping& mapping,
                    const std::string& doing) {
        const std::uint64_t block = fs->blocksize;
        if (copyBuffer.empty()) {
            copyBuffer.resize(kCopyBufferBytes);
        }
        std::uint64_t offset = mapping.logical * block;
        const std::uint64_t end = std::min(size, (mapping.logical + mapping.count) * block);
        blk64_t target = mapping.physical;
        while (offset < end) {
            const auto piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(copyBuffer.size(), end - offset));
            const std::span<std::uint8_t> bytes = std::span(copyBuffer).first(piece);
            CountWrittenBytes(piece);
            source.ReadExactAt(offset, bytes);
            Check(io_channel_write_blk64(fs->io, target, -static_cast<int>(piece), bytes.data()),
                  doing);
            offset += piece;
            target += piece / block;
        }
    }

    // Allocates and fills the blocks of `source`'s data regions.
    void CopyData(ext2_ino_t ino, LargeInode& inode, File& source, std::uint64_t size,
                  const std::string& doing) {
        const std::uint64_t block = fs->blocksize;
        if (CeilDiv(size, block) > kMaxLogicalBlocks) {
            throw Failure(doing + "失败：文件太大，超出 ext4 文件的上限（" + path + "）");
        }
        for (const Range& run : BlockRuns(source.DataRegions(), size, block)) {
            Check(ext2fs_fallocate(fs, EXT2_FALLOCATE_FORCE_INIT | EXT2_FALLOCATE_INIT_BEYOND_EOF,
                                   ino, AsInode(inode), ~blk64_t{0}, run.begin, run.Length()),
                  doing);
            for (const Mapping& mapping : MappedBlocks(ino, inode, run, doing)) {
                CopyBlocks(source, size, mapping, doing);
            }
        }
    }

    void MakeRootAndLostFound() {
        Check(ext2fs_mkdir(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, nullptr), "创建根目录");
        // Registers the root as a made directory with no names yet.
        names[EXT2_ROOT_INO];
        const std::string doing = "创建 lost+found";
        lostFound = NewInode(EXT2_ROOT_INO, LINUX_S_IFDIR | 0700, doing);
        Check(ext2fs_mkdir(fs, EXT2_ROOT_INO, lostFound, nullptr), doing);
        // The name is claimed so a planned "lost+found" under the root is not linked twice;
        // AddDirectory reuses this inode instead.
        ClaimName(EXT2_ROOT_INO, "lost+found");
        Link(EXT2_ROOT_INO, "lost+found", lostFound, LINUX_S_IFDIR);
        names[lostFound];
        // Room for e2fsck to reconnect files without growing it, as mke2fs makes it.
        while (true) {
            const LargeInode inode = ReadInode(lostFound);
            const std::uint64_t bytes = EXT2_I_SIZE(&inode);
            // At 4096-byte blocks this grows to 4 blocks, and at 1024 to 16.
            if (bytes >= kLostFoundBytes && bytes >= 2 * std::uint64_t{fs->blocksize}) {
                break;
            }
            Check(ext2fs_expand_dir(fs, lostFound), doing);
        }
        LargeInode inode = ReadInode(lostFound);
        // Sets mode 0700 once the directory's size is final.
        inode.i_mode = LINUX_S_IFDIR | 0700;
        WriteInode(lostFound, inode);
    }

    // The inodes below the first ordinary one are in use from the start; the
    // bad-block inode lists none.
    void ReserveInodes() {
        for (ext2_ino_t ino = EXT2_ROOT_INO + 1; ino < EXT2_FIRST_INODE(fs->super); ++ino) {
            ext2fs_inode_alloc_stats2(fs, ino, +1, 0);
        }
        ext2fs_inode_alloc_stats2(fs, EXT2_BAD_INO, +1, 0);
        Check(ext2fs_update_bb_inode(fs, nullptr), "创建坏块 inode");
    }

    void MarkInodeTablesZeroed() const {
        // The file is new, so its inode tables are zeros already.
        if (!ext2fs_has_group_desc_csum(fs)) {
            return;
        }
        for (dgrp_t group = 0; group < fs->group_desc_count; ++group) {
            ext2fs_bg_flags_set(fs, group, EXT2_BG_INODE_ZEROED);
            ext2fs_group_desc_csum_set(fs, group);
        }
    }

    void AddJournal() {
        ext2fs_journal_params journal{};
        // Lazy init skips writing the journal's zeros; the goal of ~0 lets libext2fs choose where
        // it goes.
        Check(ext2fs_get_journal_params(&journal, fs), "创建日志");
        // The blocks are zeros already in a new file.
        Check(ext2fs_add_journal_inode3(fs, &journal, ~blk64_t{0},
                                        EXT2_MKJOURNAL_LAZYINIT | EXT2_MKJOURNAL_NO_MNT_CHECK),
              "创建日志");
    }

    // Runs before the group tables are allocated, so checksums use this UUID and seed. Empty UUID
    // or seed text gets a random one. The hash name is copied because e2p_string2hash takes a
    // non-const pointer. The 64-bit creation time is split into a 32-bit low part and an 8-bit
    // high part. fs->now makes libext2fs stamp the creation time on what it makes.
    void SetIdentity(const Ext4BuildParameters& params, std::uint64_t created) {
        ext2_super_block& super = *fs->super;
        const Uuid uuid = ParseUuid(params.uuid, "UUID");
        const Uuid seed = ParseUuid(params.hashSeed, "目录哈希种子");
        std::memcpy(super.s_uuid, uuid.data(), uuid.size());
        std::memcpy(super.s_hash_seed, seed.data(), seed.size());
        std::string hashName = params.defaultHash;
        const int hash = e2p_string2hash(hashName.data());
        if (hash < 0) {
            throw Failure("不认识的目录哈希算法：" + params.defaultHash);
        }
        super.s_def_hash_version = static_cast<__u8>(hash);
        CopyText(super.s_volume_name, sizeof super.s_volume_name, params.volumeName, "卷标");
        CopyText(super.s_last_mounted, sizeof super.s_last_mounted, params.lastMounted,
                 "上次挂载的目录");
        super.s_mkfs_time = super.s_lastcheck = static_cast<__u32>(created);
        super.s_mkfs_time_hi = super.s_lastcheck_hi = static_cast<__u8>(created >> 32);
        super.s_creator_os = EXT2_OS_LINUX;
        super.s_max_mnt_count = 0xFFFF; // no check forced by mount count, as mke2fs does
        if (ext2fs_has_feature_metadata_csum(fs->super)) {
            super.s_checksum_type = EXT2_CRC32C_CHKSUM;
        }
        if (ext2fs_has_feature_encrypt(fs->super)) {
            super.s_encrypt_algos[0] = EXT4_ENCRYPTION_MODE_AES_256_XTS;
            super.s_encrypt_algos[1] = EXT4_ENCRYPTION_MODE_AES_256_CTS;
        }
        if (ext2fs_has_feature_csum_seed(fs->super)) {
            super.s_checksum_seed = ext2fs_crc32c_le(~0u, super.s_uuid, sizeof super.s_uuid);
        }
        ext2fs_init_csum_seed(fs);
        fs->now = static_cast<time_t>(created);
    }

    // Text exactly as long as the field is stored with no terminator; longer text is refused.
    static void CopyText(void* field, std::size_t size, const std::string& text, const char* what) {
        if (text.size() > size) {
            throw Failure(std::string(what) + "最长 " + std::to_string(size) + " 字节：" + text);
        }
        std::memset(field, 0, size);
        std::memcpy(field, text.data(), text.size());
    }
};

Ext4Builder::Ext4Builder(std::unique_ptr<State> state) : state_(std::move(state)) {}
Ext4Builder::Ext4Builder(Ext4Builder&& other) noexcept = default;
Ext4Builder& Ext4Builder::operator=(Ext4Builder&& other) noexcept = default;
Ext4Builder::~Ext4Builder() = default;

// The checks run before the file is made, so bad parameters leave no file. `expectedEntries` sizes
// the inode count. The steps after ext2fs_initialize depend on their order: identity before the
// tables, lost+found before the reserved inodes, and the journal and orphan file last.
Ext4Builder Ext4Builder::Create(const std::string& imagePath, const Ext4BuildParameters& params,
                                std::uint64_t expectedEntries) {
    const FeatureSet features = ParseFeatures(params);
    CheckLayout(params, features);
    ext2_super_block super = SuperblockTemplate(params, features, expectedEntries);
    const auto now = static_cast<std::uint64_t>(NowSeconds());

    auto state = std::make_unique<State>();
    state->path = imagePath;
    state->lastWrite = params.lastWrite != 0 ? params.lastWrite : now;
    File file = File::CreateFresh(imagePath);
    // Blocks never written stay holes (and need no zeroing on Windows).
    file.MarkSparse();
    file.SetSize(params.sizeBytes);
    auto device = std::make_unique<RawBlockDevice>(std::move(file), true);
    state->device = device.get();
    state->io = std::make_shared<ImageIo>();
    state->io->device = std::move(device);
    errcode_t code = 0;
    {
        const IoRegistration registration(state->io);
        code = ext2fs_initialize(registration.Name().c_str(), EXT2_FLAG_64BITS, &super,
                                 KitIoManager(), &state->fs);
    }
    state->Check(code, "创建 ext4 文件系统");
    state->SetIdentity(params, params.created != 0 ? params.created : now);
    state->Check(ext2fs_allocate_tables(state->fs), "分配块组的表");
    state->MarkInodeTablesZeroed();
    state->MakeRootAndLostFound();
    state->ReserveInodes();
    if (ext2fs_has_feature_resize_inode(state->fs->super)) {
        state->Check(ext2fs_create_resize_inode(state->fs), "创建 resize inode");
    }
    if (features.journal) {
        state->AddJournal();
    }
    if (ext2fs_has_feature_orphan_file(state->fs->super)) {
        state->Check(
            ext2fs_create_orphan_file(
                state->fs, static_cast<blk_t>(ext2fs_default_orphan_file_blocks(state->fs))),
            "创建 orphan file");
    }
    return Ext4Builder(std::move(state));
}

// Only directories made here, the root and lost+found included, are accepted; attributes are set
// after the inode is written.
void Ext4Builder::SetDirectoryMetadata(Ext4InodeNumber directory, const Ext4Metadata& meta) {
    State& s = *state_;
    s.RequireOpen();
    if (!s.names.contains(directory)) {
        throw Failure("inode " + std::to_string(directory) + " 不是已创建的目录（" + s.path + "）");
    }
    LargeInode inode = s.ReadInode(directory);
    ApplyMetadata(inode, meta, LINUX_S_IFDIR);
    s.WriteInode(directory, inode);
    s.SetXattrs(directory, meta, "inode " + std::to_string(directory));
}

Ext4InodeNumber Ext4Builder::AddDirectory(Ext4InodeNumber parent, const std::string& name,
                                          const Ext4Metadata& meta) {
    State& s = *state_;
    s.RequireOpen();
    // lost+found under the root already exists, so only its metadata is applied.
    if (parent == EXT2_ROOT_INO && name == "lost+found") {
        SetDirectoryMetadata(s.lostFound, meta);
        return s.lostFound;
    }
    s.ClaimName(parent, name);
    const std::string doing = "创建目录“" + name + "”";
    // ext2fs_mkdir is given no name, so the entry in the parent is made by Link.
    const ext2_ino_t ino = s.NewInode(parent, LINUX_S_IFDIR | 0755, doing);
    s.Check(ext2fs_mkdir(s.fs, parent, ino, nullptr), doing);
    s.Link(parent, name, ino, LINUX_S_IFDIR);
    s.names[ino];
    LargeInode inode = s.ReadInode(ino);
    ApplyMetadata(inode, meta, LINUX_S_IFDIR);
    s.WriteInode(ino, inode);
    s.SetXattrs(ino, meta, name);
    return ino;
}

// The steps depend on their order. The size is set before the data is copied, and the inode is
// written only after CopyData has updated its block map. It is linked after it is written, and its
// attributes are set last.
Ext4InodeNumber Ext4Builder::AddFile(Ext4InodeNumber parent, const std::string& name,
                                     const Ext4Metadata& meta, const std::string& sourcePath) {
    State& s = *state_;
    s.RequireOpen();
    s.ClaimName(parent, name);
    const std::string doing = "添加文件“" + name + "”";
    File source = File::OpenRead(sourcePath);
    const std::uint64_t size = source.Size();
    const ext2_ino_t ino = s.NewInode(parent, LINUX_S_IFREG, doing);
    LargeInode inode = s.NewInodeImage(meta, LINUX_S_IFREG);
    // With extents, the flag must be set and the tree rooted before ext2fs_fallocate can add
    // extents.
    if (ext2fs_has_feature_extents(s.fs->super)) {
        // Opening the extent tree of an empty inode gives it an empty root.
        inode.i_flags |= EXT4_EXTENTS_FL;
        ext2_extent_handle_t handle = nullptr;
        s.Check(ext2fs_extent_open2(s.fs, ino, AsInode(inode), &handle), doing);
        ext2fs_extent_free(handle);
    }
    ext2fs_inode_alloc_stats2(s.fs, ino, +1, 0);
    s.Check(ext2fs_inode_size_set(s.fs, AsInode(inode), size), doing);
    s.CopyData(ino, inode, source, size, doing);
    s.WriteInode(ino, inode);
    s.Link(parent, name, ino, LINUX_S_IFREG);
    s.SetXattrs(ino, meta, name);
    return ino;
}

Ext4InodeNumber Ext4Builder::AddSymlink(Ext4InodeNumber parent, const std::string& name,
                                        const Ext4Metadata& meta, const std::string& target) {
    State& s = *state_;
    s.RequireOpen();
    const std::string doing = "添加符号链接“" + name + "”";
    // Targets must be shorter than one block, as ext2fs_symlink stores them in the inode or in a
    // single block.
    if (target.empty() || target.find('\0') != std::string::npos ||
        target.size() >= s.fs->blocksize) {
        throw Failure(doing + "失败：链接目标须非空、不含 NUL 且短于一个块（" + s.path + "）");
    }
    s.ClaimName(parent, name);
    const ext2_ino_t ino = s.NewInode(parent, LINUX_S_IFLNK | 0777, doing);
    s.Check(ext2fs_symlink(s.fs, parent, ino, nullptr, target.c_str()), doing);
    LargeInode inode = s.ReadInode(ino);
    ApplyMetadata(inode, meta, LINUX_S_IFLNK);
    s.WriteInode(ino, inode);
    s.Link(parent, name, ino, LINUX_S_IFLNK);
    s.SetXattrs(ino, meta, name);
    return ino;
}

Ext4InodeNumber Ext4Builder::AddSpecial(Ext4InodeNumber parent, const std::string& name,
                                        const Ext4Metadata& meta, std::uint32_t major,
                                        std::uint32_t minor) {
    State& s = *state_;
    s.RequireOpen();
    const std::string doing = "添加特殊文件“" + name + "”";
    // The type comes from meta.mode, so a mode with no special type is refused.
    const std::uint32_t type = meta.mode & LINUX_S_IFMT;
    if (type != LINUX_S_IFCHR && type != LINUX_S_IFBLK && type != LINUX_S_IFIFO &&
        type != LINUX_S_IFSOCK) {
        throw Failure(doing + "失败：类型应为字符设备、块设备、FIFO 或 socket（" + s.path + "）");
    }
    const bool device = type == LINUX_S_IFCHR || type == LINUX_S_IFBLK;
    // 4096:0 and 0:1048576 are refused; they do not fit the 12+20-bit form SetDeviceNumber writes.
    if (device && (major >= (1u << 12) || minor >= (1u << 20))) {
        throw Failure(doing + "失败：设备号 " + std::to_string(major) + ":" +
                      std::to_string(minor) + " 超出范围（" + s.path + "）");
    }
    s.ClaimName(parent, name);
    const ext2_ino_t ino = s.NewInode(parent, type, doing);
    LargeInode inode = s.NewInodeImage(meta, type);
    if (device) {
        SetDeviceNumber(inode, major, minor);
    }
    ext2fs_inode_alloc_stats2(s.fs, ino, +1, 0);
    s.WriteInode(ino, inode);
    s.Link(parent, name, ino, type);
    s.SetXattrs(ino, meta, name);
    return ino;
}

void Ext4Builder::AddHardLink(Ext4InodeNumber parent, const std::string& name,
                              Ext4InodeNumber existing) {
    State& s = *state_;
    s.RequireOpen();
    const std::string doing = "添加硬链接“" + name + "”";
    // Only an allocated ordinary inode can be linked; reserved inodes and numbers outside the
    // table are refused.
    if (existing < EXT2_FIRST_INODE(s.fs->super) || existing > s.fs->super->s_inodes_count ||
        !ext2fs_test_inode_bitmap2(s.fs->inode_map, existing)) {
        throw Failure(doing + "失败：inode " + std::to_string(existing) + " 不存在（" + s.path +
                      "）");
    }
    LargeInode inode = s.ReadInode(existing);
    if (LINUX_S_ISDIR(inode.i_mode)) {
        throw Failure(doing + "失败：目录不能有硬链接（" + s.path + "）");
    }
    if (inode.i_links_count >= EXT2_LINK_MAX) {
        throw Failure(doing + "失败：链接数已达上限（" + s.path + "）");
    }
    s.ClaimName(parent, name);
    // The entry's type comes from the existing inode's mode; the link count rises only after the
    // entry is added.
    s.Link(parent, name, existing, inode.i_mode);
    ++inode.i_links_count;
    s.WriteInode(existing, inode);
}

void Ext4Builder::Finish() {
    State& s = *state_;
    s.RequireOpen();
    // The closing write records fs->now as the last write; its high byte is set here from
    // `lastWrite`.
    s.fs->now = static_cast<time_t>(s.lastWrite);
    s.fs->super->s_wtime_hi = static_cast<__u8>(s.lastWrite >> 32);
    if (ext2fs_has_group_desc_csum(s.fs)) {
        s.Check(ext2fs_set_gdt_csum(s.fs), "写入块组描述符");
    }
    ext2fs_mark_super_dirty(s.fs);
    // `fs` is cleared whatever the result, so a failed close is not freed again and later calls
    // see the builder closed.
    const errcode_t code = ext2fs_close_free(&s.fs);
    s.fs = nullptr;
    s.Check(code, "写入 ext4 文件系统");
    // Device errors from closing the image file are reported as a failure to write the image.
    try {
        s.device->Close();
    } catch (const Failure& failure) {
        throw Failure(std::string("写入 ext4 镜像失败：") + failure.what());
    }
}

} // namespace tandrel::kit
