// Reading ext4 images on mutated files: opening, the parameters, and a walk
// of the directory tree reading every inode and the start of every regular
// file. No sanitizer finding and no crash: a damaged image is a Failure or an
// error code, nothing more.
#include "core/failure.h"
#include "ext4/ext4_image.h"
#include "ext4/ext4_info.h"
#include "io/file.h"

#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using tandrel::kit::Ext4Image;

// Inodes already seen, so a directory loop ends the walk.
struct Walk {
    ext2_filsys fs;
    std::set<ext2_ino_t> seen;
    std::vector<ext2_ino_t> pending;
};

int CollectEntry(ext2_ino_t, int, struct ext2_dir_entry* entry, int, int, char*, void* data) {
    auto& walk = *static_cast<Walk*>(data);
    const ext2_ino_t inode = entry->inode;
    const int nameLength = ext2fs_dirent_name_len(entry);
    const bool dots = (nameLength == 1 && entry->name[0] == '.') ||
                      (nameLength == 2 && entry->name[0] == '.' && entry->name[1] == '.');
    if (inode != 0 && !dots && walk.seen.insert(inode).second && walk.seen.size() < 4096) {
        walk.pending.push_back(inode);
    }
    return 0;
}

void ReadStart(ext2_filsys fs, ext2_ino_t inode) {
    ext2_file_t file = nullptr;
    if (ext2fs_file_open(fs, inode, 0, &file) != 0) {
        return;
    }
    char buffer[8192];
    unsigned int got = 0;
    ext2fs_file_read(file, buffer, sizeof buffer, &got);
    ext2fs_file_close(file);
}

void WalkTree(ext2_filsys fs) {
    Walk walk{fs, {EXT2_ROOT_INO}, {EXT2_ROOT_INO}};
    while (!walk.pending.empty()) {
        const ext2_ino_t inode = walk.pending.back();
        walk.pending.pop_back();
        ext2_inode data{};
        if (ext2fs_read_inode(fs, inode, &data) != 0) {
            continue;
        }
        if (LINUX_S_ISDIR(data.i_mode)) {
            ext2fs_dir_iterate2(fs, inode, 0, nullptr, CollectEntry, &walk);
        } else if (LINUX_S_ISREG(data.i_mode)) {
            ReadStart(fs, inode);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tandrel::kit;
    static const std::string path = "/tmp/tandrel-ext4-fuzz-" + std::to_string(::getpid());
    {
        File out = File::CreateFresh(path);
        out.Write(std::span(data, size));
        out.Close();
    }
    try {
        const Ext4Image image = Ext4Image::OpenRead(path);
        Ext4ParameterLines(ReadExt4Parameters(image));
        WalkTree(image.Fs());
    } catch (const Failure&) {
    }
    return 0;
}
