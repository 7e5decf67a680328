#include "ext4/ext4_extract.h"

#include "core/failure.h"
#include "ext4/ext4_info.h"
#include "ext4/ext4_reader.h"
#include "io/path.h"

#include <memory>
#include <type_traits>

namespace tandrel::kit {
namespace {

constexpr std::string_view kInlineDataXattr = "system.data";

struct InodeScanCloser {
    void operator()(ext2_inode_scan scan) const { ext2fs_close_inode_scan(scan); }
};
using InodeScan = std::unique_ptr<std::remove_pointer_t<ext2_inode_scan>, InodeScanCloser>;

// Bytes of file data to extract, for the progress line and the free-space
// check: the allocated part of every regular file, from one pass over the
// inode tables (which the stop flag may end).
std::uint64_t FileDataBytes(ext2_filsys fs) {
    ext2_inode_scan opened = nullptr;
    if (ext2fs_open_inode_scan(fs, 0, &opened) != 0) {
        return 0;
    }
    const InodeScan scan(opened);
    ext2fs_inode_scan_flags(opened, EXT2_SF_SKIP_MISSING_ITABLE | EXT2_SF_DO_LAZY, 0);
    std::uint64_t total = 0;
    ext2_ino_t inode = 0;
    ext2_inode raw{};
    while (ext2fs_get_next_inode(opened, &inode, &raw) == 0 && inode != 0) {
        ThrowIfStopRequested();
        if (raw.i_links_count == 0 || !LINUX_S_ISREG(raw.i_mode) ||
            (raw.i_flags & EXT4_INLINE_DATA_FL) != 0) {
            continue;
        }
        const std::uint64_t allocated = ext2fs_inode_data_blocks2(fs, &raw) * fs->blocksize;
        total += std::min<std::uint64_t>(EXT2_I_SIZE(&raw), allocated);
    }
    return total;
}

// "/system" for a partition mounted there, "/" for a system-as-root image.
struct MountPoint {
    std::string path;
    bool systemAsRoot = false;
};

// Android mounts partitions at "/" or "/NAME"; a deeper last-mounted folder
// ("/mnt/system") comes from a desktop that mounted the image.
bool IsAndroidMountPoint(std::string_view path) {
    return path.size() >= 1 && path.front() == '/' && path.find('/', 1) == std::string_view::npos;
}

MountPoint FindMountPoint(Ext4Reader& reader, const Ext4Parameters& params,
                          const std::string& name) {
    MountPoint mount;
    mount.path = IsAndroidMountPoint(params.lastMounted) ? params.lastMounted : "/" + name;
    bool systemAsRoot = params.lastMounted == "/";
    if (const auto system = reader.Lookup(EXT2_ROOT_INO, "system")) {
        const Ext4Entry entry = reader.ReadEntry(*system, "system", "system");
        systemAsRoot = systemAsRoot || (entry.type == Ext4EntryType::Directory &&
                                        reader.Lookup(*system, "build.prop").has_value());
    }
    if (systemAsRoot) {
        mount.path = "/";
    }
    mount.systemAsRoot = systemAsRoot;
    return mount;
}

TreeEntryType TypeOf(Ext4EntryType type) {
    switch (type) {
    case Ext4EntryType::Regular:
        return TreeEntryType::Regular;
    case Ext4EntryType::Directory:
        return TreeEntryType::Directory;
    case Ext4EntryType::Symlink:
        return TreeEntryType::Symlink;
    case Ext4EntryType::CharDevice:
        return TreeEntryType::CharDevice;
    case Ext4EntryType::BlockDevice:
        return TreeEntryType::BlockDevice;
    case Ext4EntryType::Fifo:
        return TreeEntryType::Fifo;
    case Ext4EntryType::Socket:
        return TreeEntryType::Socket;
    }
    return TreeEntryType::Regular;
}

// The entry as the tree writer takes it; the inline data attribute is the
// file's contents, written as such.
TreeEntry TreeEntryOf(const Ext4Entry& entry) {
    TreeEntry tree;
    tree.name = entry.name;
    tree.position = entry.position;
    tree.id = entry.inode;
    tree.type = TypeOf(entry.type);
    tree.mode = entry.mode;
    tree.uid = entry.uid;
    tree.gid = entry.gid;
    tree.size = entry.size;
    tree.modified = {entry.modified.seconds, entry.modified.nanoseconds};
    tree.major = entry.major;
    tree.minor = entry.minor;
    tree.symlinkTarget = entry.symlinkTarget;
    for (const auto& xattr : entry.xattrs) {
        if (xattr.first != kInlineDataXattr) {
            tree.xattrs.push_back(xattr);
        }
    }
    return tree;
}

// Passes what the ext4 walk meets to the tree writer.
class FolderWriter : public Ext4Visitor {
  public:
    FolderWriter(Ext4Reader& reader, TreeWriter& writer) : reader_(reader), writer_(writer) {}

    void EnterDirectory(const Ext4Entry& directory,
                        const std::vector<std::string>& names) override {
        writer_.EnterDirectory(TreeEntryOf(directory), names);
    }

    void LeaveDirectory(const Ext4Entry& directory) override {
        writer_.LeaveDirectory(TreeEntryOf(directory));
    }

    void Visit(const Ext4Entry& entry) override {
        writer_.Visit(TreeEntryOf(entry),
                      [&](const TreeDataSink& sink) { reader_.ReadData(entry, sink); });
    }

    // A skipped entry would be lost, so it ends the extraction.
    void Warn(const std::string& message) override {
        throw Failure("ext4 镜像已损坏：" + message + "。无法完整解包。");
    }

  private:
    Ext4Reader& reader_;
    TreeWriter& writer_;
};

} // namespace

Ext4ExtractSummary ExtractExt4(const std::string& imagePath, const std::string& folderPath,
                               const Ext4ExtractOptions& options, Console& console) {
    const ExtractTarget target = ResolveExtractTarget(imagePath, folderPath, options);
    Ext4Image image = Ext4Image::OpenRead(imagePath);
    Ext4Reader reader(image);
    const Ext4Parameters params = ReadExt4Parameters(image);
    const MountPoint mount = FindMountPoint(reader, params, target.name);

    TreeExtraction extraction;
    extraction.parameters = Ext4ParameterLines(params);
    extraction.mountPoint = mount.path;
    extraction.systemAsRoot = mount.systemAsRoot;
    extraction.imageSize = image.Device().Size();
    extraction.dataBytes = FileDataBytes(image.Fs());
    return ExtractTree(imagePath, target, options, extraction, WalkInto<FolderWriter>(reader),
                       console);
}

} // namespace tandrel::kit
