/*
 * Opens an ext2/3/4 image through libext2fs over the kit's own I/O manager and turns the library's
 * error codes into readable Chinese messages. OpenRead puts the block device in a shared ImageIo
 * and registers it only for the ext2fs_open2 call. It then checks the file system's block count
 * against the device size and validates the group descriptors. Error text comes from a table of
 * known codes, falling back to the library's own table; for codes the I/O manager raises, the
 * ImageIo's lastFailure is appended and then cleared. Ext4Image owns the ext2_filsys handle and
 * frees it on destruction or move-assignment.
 */
#include "ext4/ext4_image.h"

#include "core/failure.h"
#include "core/little_endian.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace tandrel::kit {

bool HasExt4Superblock(const std::string& path) {
    // The magic is the 16-bit field at 0x38 inside the superblock, which starts 1024 bytes in, so
    // only the first 1082 bytes are read.
    constexpr std::size_t kMagicAt = 1024 + 0x38;
    const std::vector<std::uint8_t> head = ReadImageHead(path, kMagicAt + 2);
    // A head shorter than asked for (a tiny file) counts as no superblock rather than as an error.
    return head.size() == kMagicAt + 2 && Le16(head.data() + kMagicAt) == EXT2_SUPER_MAGIC;
}
namespace {

struct KnownError {
    errcode_t code;
    const char* text;
};

// Searched in order before the library's own text; a code not listed here falls through to
// error_message.
constexpr KnownError kKnownErrors[] = {
    {EXT2_ET_BAD_MAGIC, "不是 ext2/ext3/ext4 镜像（超级块标识不符）"},
    {EXT2_ET_SB_CSUM_INVALID, "超级块的校验和不符，镜像已损坏"},
    {EXT2_ET_UNKNOWN_CSUM, "超级块记录的校验和类型未知，镜像已损坏"},
    {EXT2_ET_CORRUPT_SUPERBLOCK, "超级块已损坏（其中的数值不合理）"},
    {EXT2_ET_BAD_DESC_SIZE, "超级块已损坏（块组描述符的大小不合理）"},
    {EXT2_ET_REV_TOO_HIGH, "文件系统的修订版本过高，无法读取"},
    {EXT2_ET_UNSUPP_FEATURE, "文件系统使用了不支持的特性"},
    {EXT2_ET_RO_UNSUPP_FEATURE, "文件系统使用了不支持写入的特性"},
    {EXT2_ET_GDESC_BAD_BLOCK_MAP, "块组描述符已损坏（块位图的位置不合理）"},
    {EXT2_ET_GDESC_BAD_INODE_MAP, "块组描述符已损坏（inode 位图的位置不合理）"},
    {EXT2_ET_GDESC_BAD_INODE_TABLE, "块组描述符已损坏（inode 表的位置不合理）"},
    {EXT2_ET_MISSING_INODE_TABLE, "块组描述符已损坏（缺少 inode 表）"},
    {EXT2_ET_SHORT_READ, "读取镜像失败"},
    {EXT2_ET_SHORT_WRITE, "写入镜像失败"},
    {EXT2_ET_RO_FILSYS, "镜像以只读方式打开，不能写入"},
    {EXT2_ET_NO_MEMORY, "内存不足"},
    {EXT2_ET_DIR_CORRUPTED, "目录已损坏"},
    {EXT2_ET_DIR_CSUM_INVALID, "目录的校验和不符"},
    {EXT2_ET_INODE_CSUM_INVALID, "inode 的校验和不符"},
    {EXT2_ET_EXTENT_HEADER_BAD, "extent 头已损坏"},
    {EXT2_ET_EXTENT_CSUM_INVALID, "extent 块的校验和不符"},
    {EXT2_ET_EXT_ATTR_CSUM_INVALID, "扩展属性块的校验和不符"},
    {EXT2_ET_BAD_INODE_NUM, "inode 编号无效"},
    {EXT2_ET_FILE_NOT_FOUND, "找不到文件"},
    {EXT2_ET_NO_DIRECTORY, "不是目录"},
    {EXT2_ET_SYMLINK_LOOP, "符号链接形成了循环"},
    {EXT2_ET_FILE_TOO_BIG, "文件太大"},
};

// Codes our I/O manager returns with a message of its own.
bool FromOurIo(errcode_t code) {
    return code == EXT2_ET_SHORT_READ || code == EXT2_ET_SHORT_WRITE || code == EXT2_ET_RO_FILSYS;
}

// Why `code` happened, with the I/O failure behind it when there is one.
std::string Reason(ImageIo& io, errcode_t code) {
    std::string text = DescribeExt2Error(code);
    if (FromOurIo(code) && !io.lastFailure.empty()) {
        text += "：" + io.lastFailure;
    }
    // Cleared on every call, so the message of one failed read cannot be attached to a later,
    // unrelated error.
    io.lastFailure.clear();
    return text;
}

// The incompatible features of the superblock that libext2fs does not know,
// by name ("FEATURE_I31" for a bit nobody has named).
std::string UnsupportedFeatures(BlockDevice& device) {
    // The open failed and there is no file system handle, so the superblock is read raw from the
    // device.
    std::uint8_t super[SUPERBLOCK_SIZE];
    device.ReadAt(SUPERBLOCK_OFFSET, super);
    const std::uint32_t incompat =
        Le32(super + offsetof(struct ext2_super_block, s_feature_incompat));
    // A journal device gets its own explanation in place of a list of feature names.
    if ((incompat & EXT3_FEATURE_INCOMPAT_JOURNAL_DEV) != 0) {
        return "（这是一个外部日志设备，不是文件系统）";
    }
    std::string names;
    for (int bit = 0; bit < 32; ++bit) {
        const std::uint32_t mask = std::uint32_t{1} << bit;
        // Only bits set in the superblock and missing from the library's supported mask are named;
        // two such bits give "：A B".
        if ((incompat & mask) != 0 && (EXT2_LIB_FEATURE_INCOMPAT_SUPP & mask) == 0) {
            names += names.empty() ? "：" : " ";
            names += e2p_feature2string(E2P_FEATURE_INCOMPAT, mask);
        }
    }
    return names;
}

std::string OpenFailure(ImageIo& io, errcode_t code) {
    std::string reason = Reason(io, code);
    if (code == EXT2_ET_UNSUPP_FEATURE) {
        // Reading the superblock for the names may fail too; that failure is dropped so the open
        // error itself still reaches the user.
        try {
            reason += UnsupportedFeatures(*io.device);
        } catch (const Failure&) {
        }
    }
    return "无法打开 ext4 镜像 " + io.device->Path() + "：" + reason;
}

} // namespace

std::string DescribeExt2Error(errcode_t code) {
    for (const KnownError& known : kKnownErrors) {
        if (known.code == code) {
            return known.text;
        }
    }
    // The library's error table is registered once, on first need, by a function-local static
    // initialiser.
    static const bool tableAdded = [] {
        initialize_ext2_error_table();
        return true;
    }();
    (void)tableAdded;
    return "libext2fs 报告错误 " + std::to_string(code) + "（" + error_message(code) + "）";
}

Ext4Image Ext4Image::OpenRead(const std::string& path) {
    auto io = std::make_shared<ImageIo>();
    io->device = OpenBlockDevice(path, CompressedExtent::FileSystem);
    const std::uint64_t size = io->device->Size();
    // Refused before libext2fs sees it, with the byte count in the message.
    if (size < SUPERBLOCK_OFFSET + SUPERBLOCK_SIZE) {
        throw Failure("无法打开 ext4 镜像 " + path + "：不是 ext2/ext3/ext4 镜像（只有 " +
                      std::to_string(size) + " 字节，放不下超级块）");
    }
    ext2_filsys fs = nullptr;
    errcode_t code = 0;
    {
        // The registration lives only across ext2fs_open2, which opens the image by the name the
        // registration hands out.
        const IoRegistration registration(io);
        code = ext2fs_open2(registration.Name().c_str(), nullptr, EXT2_FLAG_64BITS, 0, 0,
                            KitIoManager(), &fs);
    }
    if (code != 0) {
        throw Failure(OpenFailure(*io, code));
    }
    // Built before the remaining checks so that the destructor frees fs when one of them throws.
    Ext4Image image(io, fs);
    const std::uint64_t blocks = ext2fs_blocks_count(fs->super);
    // Compared in whole blocks: with 4096-byte blocks and a 10000000-byte file, size / blocksize
    // is 2441, so a file system of 2442 blocks is refused; bytes past the file system are allowed.
    if (blocks > size / fs->blocksize) {
        throw Failure("ext4 镜像不完整：文件系统有 " + std::to_string(blocks) + " 块（每块 " +
                      std::to_string(fs->blocksize) + " 字节），而镜像只有 " +
                      std::to_string(size) + " 字节（文件被截断了？）：" + path);
    }
    image.Check(ext2fs_check_desc(fs), "无法打开 ext4 镜像 " + path);
    return image;
}

Ext4Image::Ext4Image(Ext4Image&& other) noexcept
    : io_(std::move(other.io_)), fs_(std::exchange(other.fs_, nullptr)) {}

Ext4Image& Ext4Image::operator=(Ext4Image&& other) noexcept {
    if (this != &other) {
        // The current handle is freed first; std::exchange leaves other with null so its
        // destructor frees nothing.
        Close();
        io_ = std::move(other.io_);
        fs_ = std::exchange(other.fs_, nullptr);
    }
    return *this;
}

Ext4Image::~Ext4Image() {
    Close();
}

void Ext4Image::Close() noexcept {
    if (fs_ != nullptr) {
        ext2fs_close_free(&fs_);
    }
}

void Ext4Image::Check(errcode_t code, std::string_view doing) const {
    if (code != 0) {
        // Reason reads and clears the shared ImageIo's last failure, so this const method still
        // changes that state.
        throw Failure(std::string(doing) + "：" + Reason(*io_, code));
    }
}

} // namespace tandrel::kit
