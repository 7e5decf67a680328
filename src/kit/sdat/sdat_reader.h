// A transfer list and its .new.dat laid out as the partition image.
#pragma once

#include "console/progress.h"
#include "io/file.h"
#include "sdat/file_system_size.h"
#include "sdat/transfer_list.h"

#include <optional>

namespace tandrel::kit {

struct SdatImage {
    std::uint64_t size = 0;
    std::optional<FileSystemSize> fileSystem; // when the superblock told the size
    std::uint64_t unusedDatBytes = 0;         // data left over after the last block
};

// Writes the image into `output`, a fresh, empty file. The size is the file
// system's own when its superblock is recognised, and never less than the
// highest block the list names. A .new.dat shorter than the list needs is an error.
// Commands apply in list order (a later one wins over the same blocks), yet
// each byte of the image is written at most once: the work is linear in the
// .new.dat and the list, and zeroed or erased blocks stay holes.
SdatImage WriteImageFromList(const TransferList& list, ByteReader& dat, File& output,
                             Progress& progress);

} // namespace tandrel::kit
