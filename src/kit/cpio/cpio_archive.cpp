/*
 * Reads and writes cpio archives one entry at a time. CpioReader pulls bytes from a ByteReader
 * through its own buffer, turns each 110-byte header into a CpioEntry, and checks the name, the
 * zero padding and, in the crc format, the sum of the data. archiveOffset_ counts bytes from the
 * start of the current archive so 4-byte padding can be worked out; after a trailer the reader
 * swallows zero bytes and restarts the count when another archive follows. CpioWriter mirrors
 * this: Begin writes header and name, WriteData sums and counts data, and EndEntry, run by the
 * next Begin or by Close, checks size and sum and writes padding.
 */
#include "cpio/cpio_archive.h"

#include "core/failure.h"
#include "records/partition_records.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tandrel::kit {
namespace {

// 6 magic bytes plus 13 fields of 8 hex digits each: 6 + 13 × 8 = 110.
constexpr std::size_t kHeaderSize = 110;
constexpr std::size_t kFieldCount = 13;
// Longer names than a Linux path can be are refused.
constexpr std::uint32_t kMaxNameSize = 4096;
constexpr char kNewcMagic[] = "070701";
constexpr char kCrcMagic[] = "070702";

// Zero bytes needed to reach the next multiple of 4: offset 113 gives (4 − 1) % 4 = 3, and offset
// 112 gives 0.
std::size_t PaddingAfter(std::uint64_t offset) {
    return static_cast<std::size_t>((4 - offset % 4) % 4);
}

std::string Shown(std::string_view name) {
    return EscapeRecordField(name);
}

// The sum wraps modulo 2^32, the way the crc format's check is kept; callers pass the running sum
// back in so the data can arrive in pieces.
std::uint32_t SumOf(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
    for (const std::uint8_t byte : bytes) {
        sum += byte;
    }
    return sum;
}

// Only the seven listed types pass; a mode with no type bits is refused, which is why Next deals
// with trailers before calling this.
bool IsKnownType(std::uint32_t mode) {
    switch (mode & kCpioTypeMask) {
    case kCpioSocket:
    case kCpioSymlink:
    case kCpioFile:
    case kCpioBlockDevice:
    case kCpioDirectory:
    case kCpioCharDevice:
    case kCpioFifo:
        return true;
    default:
        return false;
    }
}

struct ParsedHeader {
    CpioHeader header;
    CpioFormat format = CpioFormat::Newc;
    bool upperCaseHex = false;
    std::uint32_t nameSize = 0;
};

// `entry` is the zero-based index of the entry and is used only in messages.
ParsedHeader ParseHeader(std::span<const std::uint8_t, kHeaderSize> bytes, std::uint64_t entry) {
    ParsedHeader parsed;
    if (std::memcmp(bytes.data(), kNewcMagic, 6) == 0) {
        parsed.format = CpioFormat::Newc;
    } else if (std::memcmp(bytes.data(), kCrcMagic, 6) == 0) {
        parsed.format = CpioFormat::Crc;
    } else {
        throw Failure("不是 newc 格式的 cpio 档案：第 " + std::to_string(entry + 1) +
                      " 个条目的头部无效");
    }
    std::array<std::uint32_t, kFieldCount> fields{};
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        for (std::size_t j = 0; j < 8; ++j) {
            const char c = static_cast<char>(bytes[6 + 8 * i + j]);
            std::uint32_t digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
                // A single upper-case digit in any field marks the whole header, so HeaderText can
                // write it back the same way.
                parsed.upperCaseHex = true;
            } else {
                throw Failure("cpio 档案已损坏：第 " + std::to_string(entry + 1) +
                              " 个条目的头部含有无效的数字");
            }
            // Eight hex digits fill exactly 32 bits, so the shift cannot lose bits: "0000001A"
            // gives 26.
            fields[i] = (fields[i] << 4) | digit;
        }
    }
    CpioHeader& h = parsed.header;
    h.ino = fields[0];
    h.mode = fields[1];
    h.uid = fields[2];
    h.gid = fields[3];
    h.nlink = fields[4];
    h.mtime = fields[5];
    h.fileSize = fields[6];
    h.devMajor = fields[7];
    h.devMinor = fields[8];
    h.rdevMajor = fields[9];
    h.rdevMinor = fields[10];
    // The name size is not kept in the header; HeaderText works it out again from the name.
    parsed.nameSize = fields[11];
    h.check = fields[12];
    return parsed;
}

// Most significant nibble first, always 8 digits: 26 gives "0000001a", or "0000001A" in upper
// case.
void AppendHex(std::string& text, std::uint32_t value, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    for (int shift = 28; shift >= 0; shift -= 4) {
        text += digits[(value >> shift) & 0xF];
    }
}

std::string HeaderText(const CpioEntry& entry) {
    const CpioHeader& h = entry.header;
    std::string text = entry.format == CpioFormat::Crc ? kCrcMagic : kNewcMagic;
    // The name's length plus its NUL: "init" gives 5.
    const std::uint32_t nameSize = static_cast<std::uint32_t>(entry.name.size() + 1);
    for (const std::uint32_t value :
         {h.ino, h.mode, h.uid, h.gid, h.nlink, h.mtime, h.fileSize, h.devMajor, h.devMinor,
          h.rdevMajor, h.rdevMinor, nameSize, h.check}) {
        AppendHex(text, value, entry.upperCaseHex);
    }
    return text;
}

} // namespace

std::string CpioRelativePath(std::string_view name) {
    if (!name.empty() && name.front() == '/') {
        throw Failure("cpio 条目使用了绝对路径，拒绝解包：" + Shown(name));
    }
    std::string path;
    // The loop runs while `at` <= size, so the last part is examined even when it is empty.
    // "./sbin//adbd" splits into ".", "sbin", "" and "adbd", and only "sbin" and "adbd" are kept.
    for (std::size_t at = 0; at <= name.size();) {
        const std::size_t slash = std::min(name.find('/', at), name.size());
        const std::string_view part = name.substr(at, slash - at);
        if (part == "..") {
            throw Failure("cpio 条目的路径含有 \"..\"，拒绝解包：" + Shown(name));
        }
        if (!part.empty() && part != ".") {
            if (!path.empty()) {
                path += '/';
            }
            path += part;
        }
        at = slash + 1;
    }
    return path;
}

// A 64 KiB buffer shared by ReadSome and Peek; the bytes from begin_ up to end_ have not been
// handed out yet.
CpioReader::CpioReader(ByteReader& input) : input_(input), buffer_(std::size_t{64} << 10) {}

// Refills only when the buffer is empty, so it may return fewer bytes than asked. archiveOffset_
// grows only by bytes handed out, not by bytes Peek has buffered.
std::size_t CpioReader::ReadSome(std::span<std::uint8_t> buffer) {
    if (begin_ == end_) {
        if (inputEnded_) {
            return 0;
        }
        begin_ = 0;
        end_ = input_.Read(buffer_);
        // A read of zero bytes is taken as the end of input; from then on ReadSome returns 0
        // whenever the buffer is empty.
        inputEnded_ = end_ == 0;
    }
    const std::size_t count = std::min(buffer.size(), end_ - begin_);
    std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_), count, buffer.begin());
    begin_ += count;
    archiveOffset_ += count;
    return count;
}

void CpioReader::ReadExactly(std::span<std::uint8_t> buffer, const char* what) {
    while (!buffer.empty()) {
        const std::size_t count = ReadSome(buffer);
        if (count == 0) {
            throw Failure(std::string("cpio 档案不完整：在") + what + "之中结束");
        }
        buffer = buffer.subspan(count);
    }
}

// Moves the unread bytes to the front and reads until `count` bytes are buffered or the input
// ends, without consuming anything or touching archiveOffset_. Callers ask for 1 or 6 bytes.
bool CpioReader::Peek(std::size_t count) {
    if (end_ - begin_ < count) {
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
        end_ -= begin_;
        begin_ = 0;
        while (end_ < count && !inputEnded_) {
            const std::size_t got = input_.Read(std::span(buffer_).subspan(end_));
            inputEnded_ = got == 0;
            end_ += got;
        }
    }
    return end_ - begin_ >= count;
}

// At most 3 bytes. It relies on archiveOffset_, so it must run right after a name or after data.
void CpioReader::SkipPadding() {
    std::array<std::uint8_t, 3> padding{};
    const std::span<std::uint8_t> bytes = std::span(padding).first(PaddingAfter(archiveOffset_));
    ReadExactly(bytes, "填充");
    if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; })) {
        throw Failure("cpio 档案已损坏：条目 " + Shown(name_) + " 之后的填充不是零");
    }
}

// The previous entry is finished first (unread data skipped, its sum and padding checked). Only
// after that does the end check run, so a broken final entry still throws.
std::optional<CpioEntry> CpioReader::Next() {
    if (inEntry_) {
        FinishEntry();
    }
    if (finished_) {
        return std::nullopt;
    }
    // Input that ends before any entry gives no entries at all. Input that ends after some
    // entries, with no trailer to set finished_, is refused.
    if (!Peek(1)) {
        if (entries_ == 0) {
            finished_ = true;
            return std::nullopt;
        }
        throw Failure("cpio 档案不完整：缺少结束标记 TRAILER!!!");
    }
    std::array<std::uint8_t, kHeaderSize> header{};
    ReadExactly(header, "条目头");
    const ParsedHeader parsed = ParseHeader(header, entries_);
    // nameSize counts the NUL, so 0 can never be valid; 4096 is the largest size accepted.
    if (parsed.nameSize == 0 || parsed.nameSize > kMaxNameSize) {
        throw Failure("cpio 档案已损坏：第 " + std::to_string(entries_ + 1) +
                      " 个条目的名称长度无效（" + std::to_string(parsed.nameSize) + "）");
    }
    std::string name(parsed.nameSize, '\0');
    ReadExactly(std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size()), "条目名称");
    // find returns the index of the first NUL, and that index plus 1 must equal the size. So the
    // NUL must be the last byte and the only one.
    if (name.back() != '\0' || name.find('\0') + 1 != name.size()) {
        throw Failure("cpio 档案已损坏：第 " + std::to_string(entries_ + 1) +
                      " 个条目的名称含有 NUL 或没有结尾的 NUL");
    }
    name.pop_back();
    // Set before SkipPadding so a padding failure names this entry.
    name_ = name;
    SkipPadding();
    ++entries_;

    CpioEntry entry{std::move(name), parsed.header, parsed.format, parsed.upperCaseHex, 0};
    // Trailers are handled before the path and type checks, because their mode need not have a
    // known type.
    if (entry.IsTrailer()) {
        if (entry.header.fileSize != 0) {
            throw Failure("cpio 档案已损坏：结束标记 TRAILER!!! 带有数据");
        }
        // A trailer has no data, so inEntry_ stays false and the next call skips FinishEntry.
        ReadTrailerPadding(entry);
        return entry;
    }
    // The result is dropped; the call is made only so that absolute names and ".." throw.
    CpioRelativePath(entry.name);
    if (!IsKnownType(entry.header.mode)) {
        throw Failure("cpio 条目 " + Shown(entry.name) + " 的文件类型未知");
    }
    dataLeft_ = entry.header.fileSize;
    sum_ = 0;
    expectedSum_.reset();
    if (entry.format == CpioFormat::Crc) {
        expectedSum_ = entry.header.check;
    }
    inEntry_ = true;
    return entry;
}

// Reads at most dataLeft_ bytes, so the following padding is never read as data. A zero return
// from ReadSome here means the input ended inside the data.
std::size_t CpioReader::ReadData(std::span<std::uint8_t> buffer) {
    if (!inEntry_ || dataLeft_ == 0 || buffer.empty()) {
        return 0;
    }
    const std::size_t count =
        ReadSome(buffer.first(std::min<std::size_t>(buffer.size(), dataLeft_)));
    if (count == 0) {
        throw Failure("cpio 档案不完整：条目 " + Shown(name_) + " 的数据被截断");
    }
    sum_ = SumOf(buffer.first(count), sum_);
    dataLeft_ -= static_cast<std::uint32_t>(count);
    return count;
}

// Draining through ReadData makes the sum cover every data byte, even when the caller read
// nothing.
void CpioReader::FinishEntry() {
    std::array<std::uint8_t, 4096> discard{};
    while (ReadData(discard) > 0) {
    }
    if (expectedSum_ && *expectedSum_ != sum_) {
        throw Failure("cpio 条目 " + Shown(name_) + " 的校验和不符，档案可能已损坏");
    }
    SkipPadding();
    inEntry_ = false;
}

// Counts the zero bytes after a trailer, which has already had its own 4-byte padding skipped. The
// run ends either at the end of input (finished) or at the magic of a further archive. Example:
// 400 zeros followed by "070701" give padding 400, with the magic left unread.
void CpioReader::ReadTrailerPadding(CpioEntry& trailer) {
    std::uint64_t zeros = 0;
    while (Peek(1)) {
        while (begin_ < end_ && buffer_[begin_] == 0) {
            ++begin_;
            ++zeros;
        }
        // Every buffered byte was a zero, so the outer Peek(1) refills and the count goes on.
        if (begin_ == end_) {
            continue;
        }
        if (!Peek(6) || (std::memcmp(&buffer_[begin_], kNewcMagic, 6) != 0 &&
                         std::memcmp(&buffer_[begin_], kCrcMagic, 6) != 0)) {
            throw Failure("cpio 档案的结束标记 TRAILER!!! 之后还有多余的内容");
        }
        trailer.padding = zeros;
        // The skipped zeros were consumed without being counted, and the next archive's alignment
        // starts from its own first byte.
        archiveOffset_ = 0;
        return;
    }
    trailer.padding = zeros;
    finished_ = true;
}

CpioWriter::CpioWriter(ByteWriter& output) : output_(output) {}

// Every write goes through here so archiveOffset_ always equals the bytes written since the
// current archive began.
void CpioWriter::WriteCounted(std::span<const std::uint8_t> bytes) {
    output_.Write(bytes);
    archiveOffset_ += bytes.size();
}

// Writes from a static zero array in pieces of at most 4096 bytes, because a trailer's padding can
// be large.
void CpioWriter::WriteZeros(std::uint64_t count) {
    static constexpr std::array<std::uint8_t, 4096> kZeros{};
    while (count > 0) {
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, kZeros.size()));
        WriteCounted(std::span(kZeros).first(piece));
        count -= piece;
    }
}

// Ending the previous entry first means a short or wrong previous entry throws here, before any
// new header is written.
void CpioWriter::Begin(const CpioEntry& entry) {
    if (inEntry_) {
        EndEntry();
    }
    // A size of 4096 or more is refused because nameSize = size + 1 must stay within the reader's
    // 4096 limit.
    if (entry.name.size() >= kMaxNameSize || entry.name.find('\0') != std::string::npos) {
        throw Failure("cpio 条目的名称过长或含有 NUL：" + Shown(entry.name));
    }
    const std::string header = HeaderText(entry);
    WriteCounted(std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
    WriteCounted(std::span(reinterpret_cast<const std::uint8_t*>(entry.name.c_str()),
                           entry.name.size() + 1));
    // Header and name are padded together: with the archive at offset 0, "init" takes 110 + 5 =
    // 115 bytes and gets 1 zero, reaching 116.
    WriteZeros(PaddingAfter(archiveOffset_));
    name_ = entry.name;
    dataLeft_ = entry.header.fileSize;
    sum_ = 0;
    expectedSum_.reset();
    if (entry.format == CpioFormat::Crc) {
        expectedSum_ = entry.header.check;
    }
    isTrailer_ = entry.IsTrailer();
    // Only used when the entry is a trailer.
    trailerPadding_ = entry.padding;
    inEntry_ = true;
}

void CpioWriter::WriteData(std::span<const std::uint8_t> bytes) {
    // Too much data is refused before anything is written.
    if (!inEntry_ || bytes.size() > dataLeft_) {
        throw Failure("cpio 条目 " + Shown(name_) + " 的数据比预期的多（文件在写入时被改动了？）");
    }
    sum_ = SumOf(bytes, sum_);
    WriteCounted(bytes);
    dataLeft_ -= static_cast<std::uint32_t>(bytes.size());
}

// Both the count and, in the crc format, the sum must match. A trailer then writes its recorded
// padding and restarts the offset, so the next Begin aligns within a new archive.
void CpioWriter::EndEntry() {
    if (dataLeft_ != 0 || (expectedSum_ && *expectedSum_ != sum_)) {
        throw Failure("cpio 条目 " + Shown(name_) +
                      " 的数据与预期的不同（文件在写入时被改动了？）");
    }
    WriteZeros(PaddingAfter(archiveOffset_));
    if (isTrailer_) {
        WriteZeros(trailerPadding_);
        archiveOffset_ = 0;
    }
    inEntry_ = false;
}

void CpioWriter::Close() {
    if (inEntry_) {
        EndEntry();
    }
}

} // namespace tandrel::kit
