// ZIP archives (such as a JDK's zip download): the central directory read and
// every entry unpacked into a folder, nothing written outside it.
#pragma once

#include "console/console.h"
#include "io/file.h"
#include "io/stream.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tandrel::kit {

// Unpacks every entry of the archive at `zipPath` into `folder`, which must
// not exist yet; the folder appears only when everything was unpacked and
// checked. Throws a Failure naming the archive on a damaged or unsupported
// archive.
void ExtractZip(const std::string& zipPath, const std::string& folder, Console& console);

// The bytes of an archive, read at offsets.
class ZipInput {
  public:
    virtual ~ZipInput() = default;
    virtual std::uint64_t Size() = 0;
    // Fills `buffer` from `offset`; the range lies inside Size().
    virtual void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
};

// An archive in a file.
class ZipFileInput : public ZipInput {
  public:
    explicit ZipFileInput(File& file) : file_(file) {}
    std::uint64_t Size() override;
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override;

  private:
    File& file_;
};

enum class ZipEntryKind { File, Directory, Symlink };

struct ZipEntry {
    std::string name; // UTF-8, components joined with '/', no trailing '/'
    ZipEntryKind kind = ZipEntryKind::File;
    std::uint16_t method = 0; // 0 stored, 8 deflated
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint64_t headerOffset = 0; // of the local header
    std::uint64_t dataOffset = 0;   // past the local header
    FileTime modified;
};

// An archive's central directory, read and checked on construction: every
// name safe to store on Windows and unique there, every entry's local header
// and data inside the archive and apart from every other entry's.
class ZipReader {
  public:
    // `archiveName` names the archive in messages.
    ZipReader(ZipInput& input, std::string archiveName);

    const std::vector<ZipEntry>& Entries() const { return entries_; }
    // Bytes of all regular files once unpacked.
    std::uint64_t FileBytes() const { return fileBytes_; }

    // Writes the data of `entry` to `out` in pieces, checked against the
    // entry's size and CRC-32 (a Failure once it goes wrong).
    void ReadData(const ZipEntry& entry, ByteWriter& out);
    // The data of `entry` as a stream, read in order and checked as ReadData
    // checks it (the size and CRC-32 once it ends). It reads through this
    // reader's input, which must outlive it.
    std::unique_ptr<ByteReader> OpenData(const ZipEntry& entry);

  private:
    ZipInput& input_;
    std::string archiveName_;
    std::vector<ZipEntry> entries_;
    std::uint64_t fileBytes_ = 0;
};

} // namespace tandrel::kit
