// A ramdisk (a cpio archive, or several joined, compressed or not) as a
// folder of its files plus a record of what the folder cannot hold. The
// record is a UTF-8 text file, one line per archive entry in archive order,
// fields separated by one space and escaped with EscapeRecordField:
//
//   NAME TYPE MODE UID GID MTIME NLINK INO DEV RDEV [KEY=VALUE ...]
//
// NAME is the entry's name as in the archive ("init", "./sbin/adbd",
// "TRAILER!!!"). TYPE is file, link (another name of a file), dir, symlink,
// char, block, fifo, socket or trailer (the end of one archive). MODE is
// octal with the setuid, setgid and sticky bits (0755, 4750); MTIME is in
// seconds since 1970; DEV and RDEV are MAJOR:MINOR. The extra fields:
//
//   target=TARGET    symlink: where it points
//   first=NAME       link: the name whose file holds the data
//   data=no          file: its header carries no data (a hard link's data
//                    goes with one of its names only, the last in newc)
//   data=yes         link: its header carries the file's data
//   stored=PATH      where the file or folder is in the folder when that is
//                    not its name (names this system cannot store, or a name
//                    that comes twice); '/'-separated, relative to the folder
//   padding=N        trailer: the zero bytes after it (to the next archive)
//   format=crc       trailer: the archive is in the crc format, not newc
//   hex=upper        trailer: the archive writes hex digits in upper case
//
// Symlinks, device nodes, FIFOs and sockets live only in the record. A line
// "NAME TYPE MODE" with the rest left out stands for uid 0, gid 0, mtime 0,
// one link, a new inode number and no devices.
#pragma once

#include "compress/formats.h"
#include "console/console.h"
#include "io/stream.h"

#include <string>

namespace tandrel::kit {

// Unpacks the ramdisk in file `compressed` (any CompressionFormat, detected)
// into folder `folder` (written under a temporary name and renamed when
// complete, replacing an old one only then) plus the record file
// `recordPath`. Returns the format found. Decompressed data beyond the free
// space of the folder's volume (less its reserve) stops it with a Halted
// failure, as the stop flag does.
CompressionFormat UnpackRamdisk(const std::string& compressed, const std::string& folder,
                                const std::string& recordPath, Console& console);

// The uncompressed cpio archive that `folder` plus `recordPath` stand for,
// written to `out`. An unchanged folder and record give back the archive
// they were unpacked from, byte for byte. A changed file keeps its line; a
// file or folder the record does not know is added after the entries of its
// folder (mode 0644, folders 0755, owner 0, time 0, a new inode number); an
// entry whose file or folder is gone is left out.
void WriteRamdiskArchive(const std::string& folder, const std::string& recordPath, ByteWriter& out);

// WriteRamdiskArchive compressed with `format` into `output` (staged); says
// each entry added or left out.
void PackRamdisk(const std::string& folder, const std::string& recordPath, CompressionFormat format,
                 const std::string& output, Console& console);

} // namespace tandrel::kit
