// cpio archives in the "newc" (magic 070701) and "crc" (070702) formats, the
// formats of Linux and Android ramdisks. An entry is a 110-byte header of
// 8-digit hexadecimal fields, its name with a NUL (header and name padded
// with zeros to a multiple of 4 bytes) and its data (padded likewise); the
// crc format adds the sum of the data bytes. An archive ends with an entry
// named TRAILER!!!. Android joins archives one after another, with zero
// padding between them: the reader goes through all of them and hands out
// each trailer with the padding that follows it, and the writer puts the
// padding back. Hard links are entries with the same inode number and a
// link count over 1; newc writers give the data to the last of them only.
#pragma once

#include "io/stream.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::kit {

enum class CpioFormat { Newc, Crc };

inline constexpr std::string_view kCpioTrailerName = "TRAILER!!!";

// The file type bits of a mode.
inline constexpr std::uint32_t kCpioTypeMask = 0170000;
inline constexpr std::uint32_t kCpioSocket = 0140000;
inline constexpr std::uint32_t kCpioSymlink = 0120000;
inline constexpr std::uint32_t kCpioFile = 0100000;
inline constexpr std::uint32_t kCpioBlockDevice = 0060000;
inline constexpr std::uint32_t kCpioDirectory = 0040000;
inline constexpr std::uint32_t kCpioCharDevice = 0020000;
inline constexpr std::uint32_t kCpioFifo = 0010000;

struct CpioHeader {
    std::uint32_t ino = 0;
    std::uint32_t mode = 0; // type and permission bits
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t nlink = 0;
    std::uint32_t mtime = 0;
    std::uint32_t fileSize = 0;
    std::uint32_t devMajor = 0;
    std::uint32_t devMinor = 0;
    std::uint32_t rdevMajor = 0;
    std::uint32_t rdevMinor = 0;
    std::uint32_t check = 0; // crc format: the sum of the data bytes
};

struct CpioEntry {
    std::string name; // as in the archive, without its NUL
    CpioHeader header;
    CpioFormat format = CpioFormat::Newc;
    bool upperCaseHex = false; // how the header's hexadecimal digits are written
    std::uint64_t padding = 0; // trailers: the zero bytes that follow them

    bool IsTrailer() const { return name == kCpioTrailerName; }
};

// The path an entry's name stands for, relative to the archive's root, with
// "." components and repeated '/' dropped: "./sbin//adbd" gives "sbin/adbd",
// "." gives "". Throws a Failure for absolute names and names with "..".
std::string CpioRelativePath(std::string_view name);

// Entries of one or more archives from a stream. Throws a Failure on a
// damaged header, an unsafe name (see CpioRelativePath), a mode of no known
// file type, padding that is not zeros, data cut short, a wrong crc sum, an
// archive without a trailer, and anything but zeros or a further archive
// after a trailer.
class CpioReader {
  public:
    explicit CpioReader(ByteReader& input);

    // The next entry (trailers included); nothing at the end of the input.
    // Data the caller has not read is skipped.
    std::optional<CpioEntry> Next();
    // The current entry's data, in pieces; 0 at its end.
    std::size_t ReadData(std::span<std::uint8_t> buffer);

  private:
    std::size_t ReadSome(std::span<std::uint8_t> buffer);
    void ReadExactly(std::span<std::uint8_t> buffer, const char* what);
    void SkipPadding();
    void FinishEntry();
    void ReadTrailerPadding(CpioEntry& trailer);
    bool Peek(std::size_t count);

    ByteReader& input_;
    std::string name_; // of the current entry, for messages
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool inputEnded_ = false;
    std::uint64_t archiveOffset_ = 0; // bytes since the current archive began
    std::uint64_t entries_ = 0;
    std::uint32_t dataLeft_ = 0;
    std::uint32_t sum_ = 0;
    std::optional<std::uint32_t> expectedSum_;
    bool inEntry_ = false;
    bool afterTrailer_ = false;
    bool finished_ = false;
};

// Writes entries; a trailer's padding follows it and the next entry starts a
// new archive. Every entry's data must be written in full (exactly its
// fileSize bytes, and in the crc format bytes that sum to its check).
class CpioWriter {
  public:
    explicit CpioWriter(ByteWriter& output);

    void Begin(const CpioEntry& entry);
    void WriteData(std::span<const std::uint8_t> bytes);
    // Throws when the last entry's data is incomplete.
    void Close();

  private:
    void WriteCounted(std::span<const std::uint8_t> bytes);
    void WriteZeros(std::uint64_t count);
    void EndEntry();

    ByteWriter& output_;
    std::uint64_t archiveOffset_ = 0;
    std::string name_; // of the current entry, for messages
    std::uint32_t dataLeft_ = 0;
    std::uint32_t sum_ = 0;
    std::optional<std::uint32_t> expectedSum_;
    std::uint64_t trailerPadding_ = 0;
    bool inEntry_ = false;
    bool isTrailer_ = false;
};

} // namespace tandrel::kit
