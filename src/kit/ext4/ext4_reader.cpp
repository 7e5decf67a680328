/*
 * Reads an ext4 image through libext2fs into Ext4Entry records and file data. Walk runs a
 * depth-first traversal on an explicit stack. ListChildren gathers and sorts each directory's
 * names through a C callback, ReadEntry turns each inode into an entry, and the visitor gets
 * enter, visit and leave calls in that order. File data flows from ForEachRun, which checks extent
 * or block-map blocks with BlockChecker and merges them in RunBuilder, into ReadData, which reads
 * each run from the image device in pieces. Exceptions thrown inside library callbacks are parked
 * in an exception_ptr and rethrown after the library call returns, so none cross the C code.
 */
#include "ext4/ext4_reader.h"

#include "core/failure.h"
#include "core/utf8.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <set>

namespace tandrel::kit {
namespace {

// Logical blocks a file can have (32-bit block numbers).
constexpr std::uint64_t kMaxLogicalBlocks = std::uint64_t{1} << 32;
// Largest single device read in ReadData: 1 MiB, so a 10 MiB run is read as ten pieces through one
// reused buffer.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

// Maps the type bits of i_mode to an entry type. A mode matching none of the seven kinds throws,
// and ReadEntry adds the path to that message.
Ext4EntryType TypeOf(std::uint32_t mode) {
    if (LINUX_S_ISREG(mode)) {
        return Ext4EntryType::Regular;
    }
    if (LINUX_S_ISDIR(mode)) {
        return Ext4EntryType::Directory;
    }
    if (LINUX_S_ISLNK(mode)) {
        return Ext4EntryType::Symlink;
    }
    if (LINUX_S_ISCHR(mode)) {
        return Ext4EntryType::CharDevice;
    }
    if (LINUX_S_ISBLK(mode)) {
        return Ext4EntryType::BlockDevice;
    }
    if (LINUX_S_ISFIFO(mode)) {
        return Ext4EntryType::Fifo;
    }
    if (LINUX_S_ISSOCK(mode)) {
        return Ext4EntryType::Socket;
    }
    throw Failure("未知的文件类型（mode " + std::to_string(mode) + "）");
}

// Seconds and the "extra" word (nanoseconds << 2 | epoch bits) as a time.
Ext4Time TimeOf(std::uint32_t seconds, std::optional<std::uint32_t> extra) {
    Ext4Time time;
    // The low word is signed, so 0xFFFFFFFF becomes -1 (just before 1970) when no extra word
    // widens it.
    time.seconds = static_cast<std::int32_t>(seconds);
    if (extra) {
        // The epoch bits extend the seconds past 32 bits: epoch bits 1 with a low word of 0 give
        // 2^32 seconds.
        time.seconds += static_cast<std::int64_t>(*extra & EXT4_EPOCH_MASK) << 32;
        // The rest of the word is nanoseconds, clamped so a damaged value never exceeds 999999999.
        time.nanoseconds = std::min<std::uint32_t>(*extra >> EXT4_EPOCH_BITS, 999999999);
    }
    return time;
}

// Bytes of the large inode that hold fields (128 plus i_extra_isize when valid).
std::uint32_t InodeFieldBytes(ext2_filsys fs, const ext2_inode_large& raw) {
    const std::uint32_t inodeSize = EXT2_INODE_SIZE(fs->super);
    if (inodeSize <= EXT2_GOOD_OLD_INODE_SIZE) {
        return EXT2_GOOD_OLD_INODE_SIZE;
    }
    // i_extra_isize is used only when 128 plus it fits in the on-disk inode. With 256-byte inodes,
    // 32 gives 160; 200 would give 328 and falls back to 128, so no extra field is read.
    const std::uint32_t extra = EXT2_GOOD_OLD_INODE_SIZE + raw.i_extra_isize;
    return extra <= inodeSize ? extra : EXT2_GOOD_OLD_INODE_SIZE;
}

void FillTimes(ext2_filsys fs, const ext2_inode_large& raw, Ext4Entry& entry) {
    // Each extra word counts only when the inode's field bytes reach it; otherwise the time keeps
    // its plain 32-bit seconds.
    const std::uint32_t bytes = InodeFieldBytes(fs, raw);
    const auto extra = [&](bool present, std::uint32_t value) {
        return present ? std::optional<std::uint32_t>(value) : std::nullopt;
    };
    entry.accessed =
        TimeOf(raw.i_atime, extra(inode_includes(bytes, i_atime_extra), raw.i_atime_extra));
    entry.modified =
        TimeOf(raw.i_mtime, extra(inode_includes(bytes, i_mtime_extra), raw.i_mtime_extra));
    entry.changed =
        TimeOf(raw.i_ctime, extra(inode_includes(bytes, i_ctime_extra), raw.i_ctime_extra));
    // The creation time lies past the old 128 bytes, so `created` stays empty unless the extra
    // area reaches it.
    if (inode_includes(bytes, i_crtime)) {
        entry.created =
            TimeOf(raw.i_crtime, extra(inode_includes(bytes, i_crtime_extra), raw.i_crtime_extra));
    }
}

// Device numbers: the old 8:8 encoding in i_block[0], or the new one in i_block[1].
void FillDevice(const ext2_inode_large& raw, Ext4Entry& entry) {
    // A nonzero first word means the old encoding: 0x0805 gives major 8, minor 5.
    if (raw.i_block[0] != 0) {
        entry.major = (raw.i_block[0] >> 8) & 0xFF;
        entry.minor = raw.i_block[0] & 0xFF;
        return;
    }
    // New encoding: major in bits 8-19, minor split over bits 0-7 and 20-31. For example,
    // 0x00100105 gives major 1 and minor 0x105.
    const std::uint32_t device = raw.i_block[1];
    entry.major = (device & 0xFFF00) >> 8;
    entry.minor = (device & 0xFF) | ((device >> 12) & 0xFFF00);
}

// Collects contiguous blocks into runs and hands each run on when it ends.
class RunBuilder {
  public:
    // `use` is held by reference, so the callback must outlive the builder; ForEachRun creates
    // both in one scope.
    RunBuilder(std::uint32_t blockSize, std::uint64_t fileSize,
               const std::function<void(const Ext4Run&)>& use)
        : blockSize_(blockSize), fileSize_(fileSize), use_(use) {}

    // Blocks [logical, logical + count) of the file stored from `physical`.
    void Add(std::uint64_t logical, std::uint64_t physical, std::uint64_t count) {
        // Block numbers become bytes, clipped to the file size. With 4096-byte blocks and a
        // 10000-byte file, Add(0, 100, 3) gives a run of 10000 bytes; a later Add(3, ...) starts
        // at 12288 and is dropped.
        const std::uint64_t offset = logical * blockSize_;
        if (offset >= fileSize_) {
            return; // blocks kept beyond the end of the file
        }
        const std::uint64_t length = std::min(count * blockSize_, fileSize_ - offset);
        const std::uint64_t position = physical * blockSize_;
        // The open run grows only when the new blocks continue it both in the file and in the
        // image. A hole or a jump in the image starts a new run.
        if (run_.length > 0 && run_.offset + run_.length == offset &&
            run_.position + run_.length == position) {
            run_.length += length;
            return;
        }
        Flush();
        run_ = {offset, position, length};
    }

    // Hands on the pending run, if any, and empties it. ForEachRun calls this last, or the final
    // run would be lost.
    void Flush() {
        if (run_.length > 0) {
            use_(run_);
        }
        run_ = {};
    }

  private:
    std::uint64_t blockSize_;
    std::uint64_t fileSize_;
    const std::function<void(const Ext4Run&)>& use_;
    Ext4Run run_;
};

// The file's blocks in order, checked: inside the file system and each after
// the one before (which also ends a walk of a tree that points back on itself).
class BlockChecker {
  public:
    BlockChecker(ext2_filsys fs, const Ext4Entry& entry) : fs_(fs), entry_(entry) {}

    void Check(std::uint64_t logical, std::uint64_t physical, std::uint64_t count) {
        const std::uint64_t blocks = ext2fs_blocks_count(fs_->super);
        // Pieces must rise in logical order without overlap, so a tree that leads back to an
        // earlier extent fails here. The last test keeps logical + count within 2^32 without
        // overflowing, and a count of 0 fails too.
        if (count == 0 || logical < next_ || logical > kMaxLogicalBlocks - count) {
            Fail("数据块的顺序混乱（逻辑块 " + std::to_string(logical) + "）");
        }
        // The whole piece must lie in [s_first_data_block, block count). The test is written as a
        // subtraction so physical + count cannot overflow.
        if (physical < fs_->super->s_first_data_block || physical >= blocks ||
            count > blocks - physical) {
            Fail("数据块超出了文件系统（第 " + std::to_string(physical) + " 块起 " +
                 std::to_string(count) + " 块，文件系统只有 " + std::to_string(blocks) + " 块）");
        }
        // The next piece must start at or after this one's end.
        next_ = logical + count;
    }

    [[noreturn]] void Fail(const std::string& why) const {
        throw Failure("ext4 镜像已损坏：" + DisplayPath(entry_.path) + " 的" + why);
    }

  private:
    ext2_filsys fs_;
    const Ext4Entry& entry_;
    std::uint64_t next_ = 0;
};

class ExtentHandle {
  public:
    // Passes libext2fs's code to image.Check with a message naming the path. The destructor frees
    // the handle, and copying is deleted so it is freed once.
    ExtentHandle(Ext4Image& image, std::uint32_t inode, const Ext4Entry& entry) {
        image.Check(ext2fs_extent_open2(image.Fs(), inode, nullptr, &handle_),
                    "无法读取 " + DisplayPath(entry.path) + " 的 extent 树");
    }
    ~ExtentHandle() { ext2fs_extent_free(handle_); }
    ExtentHandle(const ExtentHandle&) = delete;
    ExtentHandle& operator=(const ExtentHandle&) = delete;
    ext2_extent_handle_t Get() const { return handle_; }

  private:
    ext2_extent_handle_t handle_ = nullptr;
};

// What a block-map walk needs in its C callback; an exception thrown there is
// kept and rethrown once the library has returned.
struct BlockMapWalk {
    BlockChecker& checker;
    RunBuilder& runs;
    std::exception_ptr error;
};

// libext2fs block-map callback. A negative logical number marks an indirect block, so only data
// blocks are checked and added, one at a time; RunBuilder merges neighbours back into runs.
int VisitMappedBlock(ext2_filsys, blk64_t* block, e2_blkcnt_t logical, blk64_t, int, void* data) {
    auto& walk = *static_cast<BlockMapWalk*>(data);
    if (logical < 0) {
        return 0; // an indirect block, not data
    }
    try {
        walk.checker.Check(static_cast<std::uint64_t>(logical), *block, 1);
        walk.runs.Add(static_cast<std::uint64_t>(logical), *block, 1);
        return 0;
    } catch (...) {
        // The exception is kept, and BLOCK_ABORT stops the iteration; ForEachRun rethrows it.
        walk.error = std::current_exception();
        return BLOCK_ABORT;
    }
}

struct XattrCollect {
    std::vector<std::pair<std::string, std::string>>& xattrs;
    std::exception_ptr error;
};

// The value is copied with its length, since it may contain NUL bytes.
int CollectXattr(char* name, char* value, size_t length, void* data) {
    auto& collect = *static_cast<XattrCollect*>(data);
    try {
        collect.xattrs.emplace_back(name, std::string(value, length));
        return 0;
    } catch (...) {
        collect.error = std::current_exception();
        return XATTR_ABORT;
    }
}

class XattrHandle {
  public:
    // Scoped like ExtentHandle: opened here and closed in the destructor.
    XattrHandle(Ext4Image& image, std::uint32_t inode, const std::string& path) {
        image.Check(ext2fs_xattrs_open(image.Fs(), inode, &handle_),
                    "无法读取 " + DisplayPath(path) + " 的扩展属性");
    }
    ~XattrHandle() { ext2fs_xattrs_close(&handle_); }
    XattrHandle(const XattrHandle&) = delete;
    XattrHandle& operator=(const XattrHandle&) = delete;
    ext2_xattr_handle* Get() const { return handle_; }

  private:
    ext2_xattr_handle* handle_ = nullptr;
};

// State for CollectDirEntry: the directory, its parent's inode for the ".." check, and the
// collected (name, inode) pairs.
struct DirectoryList {
    const Ext4Entry& directory;
    std::uint32_t parentInode;
    Ext4Visitor& visitor;
    std::vector<std::pair<std::string, std::uint32_t>> children;
    std::exception_ptr error;
};

// Why a name cannot be a file name, or nothing when it can.
const char* NameProblem(std::string_view name) {
    if (name.empty()) {
        return "空文件名";
    }
    if (name == "." || name == "..") {
        return "文件名为 . 或 ..";
    }
    if (name.find('/') != std::string_view::npos) {
        return "文件名含有 /";
    }
    if (name.find('\0') != std::string_view::npos) {
        return "文件名含有 NUL 字符";
    }
    return nullptr;
}

int CollectDirEntry(ext2_ino_t self, int kind, ext2_dir_entry* dirent, int, int, char*,
                    void* data) {
    auto& list = *static_cast<DirectoryList*>(data);
    // Inode 0 marks an unused slot, and DIRENT_CHECKSUM marks a block's checksum tail; neither is
    // a child.
    if (dirent->inode == 0 || kind == DIRENT_CHECKSUM) {
        return 0;
    }
    try {
        // The name is not NUL-terminated; its length comes from the entry's name-length field.
        const std::string_view name(dirent->name,
                                    static_cast<std::size_t>(ext2fs_dirent_name_len(dirent)));
        // A directory's own "." and ".." are expected; any other is hostile.
        if ((name == "." && dirent->inode == self) ||
            (name == ".." && dirent->inode == list.parentInode)) {
            return 0;
        }
        // A bad name is warned about and skipped, so the listing goes on past it.
        if (const char* problem = NameProblem(name)) {
            list.visitor.Warn(DisplayPath(list.directory.path) + " 中有无效的名字（" + problem +
                              "：\"" + EscapeText(name) + "\"）");
            return 0;
        }
        // Duplicate names are kept here; ListChildren removes them after sorting.
        list.children.emplace_back(std::string(name), dirent->inode);
        return 0;
    } catch (...) {
        list.error = std::current_exception();
        return DIRENT_ABORT;
    }
}

} // namespace

// The root's path is empty and shows as "/". "etc/hosts" shows as "/etc/hosts".
std::string DisplayPath(std::string_view path) {
    return "/" + EscapeText(path);
}

Ext4Reader::Ext4Reader(Ext4Image& image) : image_(image), fs_(image.Fs()) {}

// Reads the full large inode, fills the common fields, then the type-specific ones. Each failure
// throws with the path in its message.
Ext4Entry Ext4Reader::ReadEntry(std::uint32_t inode, std::string path, std::string name) {
    ext2_inode_large raw{};
    image_.Check(
        ext2fs_read_inode_full(fs_, inode, reinterpret_cast<ext2_inode*>(&raw), sizeof raw),
        "无法读取 " + DisplayPath(path) + " 的 inode " + std::to_string(inode));
    Ext4Entry entry;
    entry.path = std::move(path);
    entry.name = std::move(name);
    entry.inode = inode;
    entry.mode = raw.i_mode;
    try {
        // TypeOf's message has no path, so it is rethrown with one.
        entry.type = TypeOf(raw.i_mode);
    } catch (const Failure& failure) {
        throw Failure("无法读取 " + DisplayPath(entry.path) + "：" + failure.what());
    }
    entry.uid = inode_uid(raw);
    entry.gid = inode_gid(raw);
    entry.size = EXT2_I_SIZE(&raw);
    entry.flags = raw.i_flags;
    FillTimes(fs_, raw, entry);
    // Rejects sizes that 2^32 blocks cannot hold, using a division so nothing overflows. With
    // 4096-byte blocks, 16 TiB or more is refused.
    if (entry.type == Ext4EntryType::Regular && entry.size / kMaxLogicalBlocks >= fs_->blocksize) {
        throw Failure("ext4 镜像已损坏：" + DisplayPath(entry.path) + " 的大小不合理（" +
                      std::to_string(entry.size) + " 字节）");
    }
    if (entry.type == Ext4EntryType::CharDevice || entry.type == Ext4EntryType::BlockDevice) {
        FillDevice(raw, entry);
    }
    if (entry.type == Ext4EntryType::Symlink) {
        entry.symlinkTarget = TargetOf(inode, entry, raw);
    }
    // Every entry type has its xattrs read, so an xattr failure fails the whole entry.
    ReadXattrs(inode, entry);
    return entry;
}

std::string Ext4Reader::TargetOf(std::uint32_t inode, const Ext4Entry& entry,
                                 ext2_inode_large& raw) {
    const auto bad = [&](const std::string& why) {
        return Failure("ext4 镜像已损坏：符号链接 " + DisplayPath(entry.path) + why);
    };
    // A target must be nonempty and shorter than one block. The storage forms are then tried in
    // order: inline data, a fast link in i_block, then data blocks.
    if (entry.size == 0 || entry.size >= fs_->blocksize) {
        throw bad("的长度不合理（" + std::to_string(entry.size) + " 字节）");
    }
    const auto length = static_cast<std::size_t>(entry.size);
    if ((raw.i_flags & EXT4_INLINE_DATA_FL) != 0) {
        std::size_t stored = 0;
        image_.Check(ext2fs_inline_data_size(fs_, inode, &stored),
                     "无法读取符号链接 " + DisplayPath(entry.path));
        // The stored inline size must cover the target and fit within one inode.
        if (stored < length || stored > EXT2_INODE_SIZE(fs_->super)) {
            throw bad("的内联数据长度不符");
        }
        // The buffer is sized to what is stored so the library's copy fits, then trimmed to the
        // entry size.
        std::string target(stored, '\0');
        image_.Check(ext2fs_inline_data_get(fs_, inode, reinterpret_cast<ext2_inode*>(&raw),
                                            target.data(), &stored),
                     "无法读取符号链接 " + DisplayPath(entry.path));
        target.resize(length);
        return target;
    }
    // With no data blocks, the target sits in the i_block array itself.
    if (ext2fs_inode_data_blocks2(fs_, reinterpret_cast<ext2_inode*>(&raw)) == 0) {
        if (length > sizeof raw.i_block) {
            throw bad("的长度超出了 inode");
        }
        return std::string(reinterpret_cast<const char*>(raw.i_block), length);
    }
    std::string target(length, '\0');
    std::uint64_t got = 0;
    // RunBuilder already clipped runs to entry.size, so offset plus piece size never passes the
    // target's end.
    ReadData(entry, [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        std::memcpy(target.data() + offset, bytes.data(), bytes.size());
        got += bytes.size();
    });
    // Holes leave bytes uncounted, so a target with a gap is rejected.
    if (got != length) {
        throw bad("的目标不完整");
    }
    return target;
}

void Ext4Reader::ReadXattrs(std::uint32_t inode, Ext4Entry& entry) {
    // The handle is opened, read, then iterated, in that order; the destructor closes it even when
    // a step throws.
    const XattrHandle handle(image_, inode, entry.path);
    // The whole on-disk inode is read again here: in-inode attributes lie past
    // the part of it that ext2_inode_large holds.
    image_.Check(ext2fs_xattrs_read(handle.Get()),
                 "无法读取 " + DisplayPath(entry.path) + " 的扩展属性");
    XattrCollect collect{entry.xattrs, nullptr};
    image_.Check(ext2fs_xattrs_iterate(handle.Get(), CollectXattr, &collect),
                 "无法读取 " + DisplayPath(entry.path) + " 的扩展属性");
    // The callback's own exception is rethrown in preference to the library's abort code.
    if (collect.error) {
        std::rethrow_exception(collect.error);
    }
}

void Ext4Reader::ForEachRun(const Ext4Entry& entry,
                            const std::function<void(const Ext4Run&)>& use) {
    // Inline data and empty files have no blocks to map.
    if ((entry.flags & EXT4_INLINE_DATA_FL) != 0 || entry.size == 0) {
        return;
    }
    BlockChecker checker(fs_, entry);
    RunBuilder runs(fs_->blocksize, entry.size, use);
    if ((entry.flags & EXT4_EXTENTS_FL) != 0) {
        const ExtentHandle handle(image_, entry.inode, entry);
        ext2fs_extent extent{};
        // Walks the extent tree from the root. Index nodes are passed over; only leaf extents
        // carry data.
        errcode_t code = ext2fs_extent_get(handle.Get(), EXT2_EXTENT_ROOT, &extent);
        while (code == 0) {
            const bool leaf = (extent.e_flags & EXT2_EXTENT_FLAGS_LEAF) != 0;
            if (leaf && extent.e_len > 0) {
                checker.Check(extent.e_lblk, extent.e_pblk, extent.e_len);
                // Uninitialized extents are still checked for order and range, but give no run, so
                // they read as holes.
                if ((extent.e_flags & EXT2_EXTENT_FLAGS_UNINIT) == 0) {
                    runs.Add(extent.e_lblk, extent.e_pblk, extent.e_len);
                }
            }
            code = ext2fs_extent_get(handle.Get(), EXT2_EXTENT_NEXT, &extent);
        }
        // EXT2_ET_EXTENT_NO_NEXT is the normal end of the walk; any other code is an error.
        if (code != EXT2_ET_EXTENT_NO_NEXT) {
            image_.Check(code, "无法读取 " + DisplayPath(entry.path) + " 的 extent 树");
        }
    } else {
        BlockMapWalk walk{checker, runs, nullptr};
        const errcode_t code =
            ext2fs_block_iterate3(fs_, entry.inode, BLOCK_FLAG_READ_ONLY | BLOCK_FLAG_DATA_ONLY,
                                  nullptr, VisitMappedBlock, &walk);
        // The stored exception comes first, since an aborted walk also returns a code.
        if (walk.error) {
            std::rethrow_exception(walk.error);
        }
        image_.Check(code, "无法读取 " + DisplayPath(entry.path) + " 的块映射");
    }
    runs.Flush();
}

void Ext4Reader::ReadData(
    const Ext4Entry& entry,
    const std::function<void(std::uint64_t, std::span<const std::uint8_t>)>& use) {
    // Inline data is delivered in one call at offset 0.
    if ((entry.flags & EXT4_INLINE_DATA_FL) != 0) {
        std::size_t stored = 0;
        image_.Check(ext2fs_inline_data_size(fs_, entry.inode, &stored),
                     "无法读取 " + DisplayPath(entry.path) + " 的内联数据");
        if (stored > EXT2_INODE_SIZE(fs_->super)) {
            throw Failure("ext4 镜像已损坏：" + DisplayPath(entry.path) + " 的内联数据过长");
        }
        std::vector<std::uint8_t> bytes(stored);
        image_.Check(ext2fs_inline_data_get(fs_, entry.inode, nullptr, bytes.data(), &stored),
                     "无法读取 " + DisplayPath(entry.path) + " 的内联数据");
        // Clipped to the smallest of the reported stored size, the buffer and the file size.
        use(0, std::span(bytes).first(std::min<std::size_t>(
                   {stored, bytes.size(), static_cast<std::size_t>(entry.size)})));
        return;
    }
    BlockDevice& device = image_.Device();
    ForEachRun(entry, [&](const Ext4Run& run) {
        for (std::uint64_t done = 0; done < run.length;) {
            const auto piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, run.length - done));
            // The buffer grows to the largest piece seen and is reused. Bytes handed to `use` are
            // overwritten by the next piece, so `use` must copy whatever it keeps.
            buffer_.resize(std::max(buffer_.size(), piece));
            const std::span<std::uint8_t> bytes = std::span(buffer_).first(piece);
            device.ReadAt(run.position + done, bytes);
            use(run.offset + done, bytes);
            done += piece;
        }
    });
}

std::optional<std::uint32_t> Ext4Reader::Lookup(std::uint32_t directory, std::string_view name) {
    ext2_ino_t found = 0;
    const errcode_t code =
        ext2fs_lookup(fs_, directory, name.data(), static_cast<int>(name.size()), nullptr, &found);
    // A library error and a missing name both give nullopt.
    if (code != 0 || found == 0) {
        return std::nullopt;
    }
    return found;
}

std::vector<Ext4Reader::Child> Ext4Reader::ListChildren(const Ext4Entry& directory,
                                                        std::uint32_t parentInode,
                                                        Ext4Visitor& visitor) {
    DirectoryList list{directory, parentInode, visitor, {}, nullptr};
    const errcode_t code =
        ext2fs_dir_iterate2(fs_, directory.inode, 0, nullptr, CollectDirEntry, &list);
    // An exception from the callback is rethrown before the library's own code is checked.
    if (list.error) {
        std::rethrow_exception(list.error);
    }
    image_.Check(code, "无法读取目录 " + DisplayPath(directory.path));
    // Sorting the pairs orders names by their bytes and puts duplicates together, lowest inode
    // first. Only the first entry of each name survives the loop.
    std::sort(list.children.begin(), list.children.end());
    std::vector<Child> children;
    children.reserve(list.children.size());
    for (auto& [name, inode] : list.children) {
        if (!children.empty() && children.back().name == name) {
            visitor.Warn(DisplayPath(directory.path) + " 中有重复的名字 \"" + EscapeText(name) +
                         "\"");
            continue;
        }
        children.push_back({std::move(name), inode});
    }
    return children;
}

// Uses an explicit stack rather than recursion, so trees up to kMaxDepth deep do not consume the
// call stack.
void Ext4Reader::Walk(Ext4Visitor& visitor) {
    struct Frame {
        Ext4Entry directory;
        std::vector<Child> children;
        std::size_t next = 0;
    };
    // Inodes of directories already entered. A directory reached again is warned about and not
    // descended into.
    std::set<std::uint32_t> entered;
    std::vector<Frame> stack;
    const auto enter = [&](Ext4Entry directory, std::uint32_t parentInode) {
        // Checked before listing, so a tree deeper than kMaxDepth fails without reading further.
        if (directory.depth > kMaxDepth) {
            throw Failure("ext4 镜像的目录层次过深（超过 " + std::to_string(kMaxDepth) + " 层）：" +
                          DisplayPath(directory.path));
        }
        entered.insert(directory.inode);
        std::vector<Child> children = ListChildren(directory, parentInode, visitor);
        std::vector<std::string> names;
        names.reserve(children.size());
        for (const Child& child : children) {
            names.push_back(child.name);
        }
        // `names` follows the visit order, so each child's position indexes it.
        visitor.EnterDirectory(directory, names);
        stack.push_back({std::move(directory), std::move(children), 0});
    };
    // The root is its own parent, so its ".." passes the check in CollectDirEntry.
    Ext4Entry root = ReadEntry(EXT2_ROOT_INO, "", "");
    if (root.type != Ext4EntryType::Directory) {
        throw Failure("ext4 镜像已损坏：根目录不是目录");
    }
    enter(std::move(root), EXT2_ROOT_INO);
    while (!stack.empty()) {
        // This reference is used only before `enter` pushes a new frame; the parent inode is
        // passed as an argument before the push.
        Frame& frame = stack.back();
        if (frame.next == frame.children.size()) {
            visitor.LeaveDirectory(frame.directory);
            stack.pop_back();
            continue;
        }
        const std::size_t position = frame.next++;
        const Child& child = frame.children[position];
        // Children of the root get no leading slash: "etc", then "etc/hosts" below it.
        std::string path =
            frame.directory.path.empty() ? child.name : frame.directory.path + "/" + child.name;
        Ext4Entry entry = ReadEntry(child.inode, std::move(path), child.name);
        entry.depth = frame.directory.depth + 1;
        entry.position = position;
        if (entry.type != Ext4EntryType::Directory) {
            visitor.Visit(entry);
        } else if (entered.count(entry.inode) != 0) {
            visitor.Warn("目录 " + DisplayPath(entry.path) +
                         " 指向已经出现过的目录（目录形成了循环）");
        } else {
            enter(std::move(entry), frame.directory.inode);
        }
    }
}

} // namespace tandrel::kit
