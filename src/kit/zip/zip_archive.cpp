/*
 * Reads a ZIP archive's central directory into checked entries, then streams and verifies their
 * data, or unpacks them all into a new folder. ZipReader's constructor finds the end record, and
 * the ZIP64 records when a locator sits before it. It then reads every directory record, resolving
 * names, times and ZIP64 values, and finds each entry's data behind its local header. It refuses
 * overlapping data, clashing or unsafe paths, encryption, split archives and unknown methods.
 * EntryReader copies or inflates the data in pieces of at most 1 MiB and checks its size and
 * CRC-32 as bytes come out. ExtractZip does all these checks before it creates the staged folder,
 * and commits that folder only after every entry has been unpacked.
 */
#include "zip/zip_archive.h"

#include "console/progress.h"
#include "core/crc32.h"
#include "core/failure.h"
#include "core/little_endian.h"
#include "core/utf8.h"
#include "io/path.h"
#include "io/staged_folder.h"
#include "records/safe_names.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <optional>

namespace tandrel::kit {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint32_t kZip64EndSignature = 0x06064B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kLocalSignature = 0x04034B50;
// These are the fixed-length parts of each record; names, extra fields and comments follow them.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
// The end record's comment length is a 16-bit field, so the end record must lie within the last 22
// + 65535 bytes of the file.
constexpr std::size_t kMaxCommentSize = 0xFFFF;
// Every read buffer and inflate output window is capped at this size, 1 MiB.
constexpr std::size_t kPiece = std::size_t{1} << 20;

constexpr std::uint16_t kEncryptedFlag = 1U << 0;
constexpr std::uint16_t kUtf8Flag = 1U << 11;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;

constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kTimestampExtra = 0x5455;
constexpr std::uint16_t kUnicodePathExtra = 0x7075;
// A 32-bit or 16-bit field holding all ones means the real value is in the ZIP64 extra field.
constexpr std::uint32_t kNoValue32 = 0xFFFFFFFF;
constexpr std::uint16_t kNoValue16 = 0xFFFF;

constexpr unsigned kUnixHost = 3;
// These are octal Unix mode masks, which a Unix-made entry keeps in the upper 16 bits of its
// external attributes.
constexpr std::uint32_t kFileTypeMask = 0170000;
constexpr std::uint32_t kSymlinkType = 0120000;

// CP437's characters for the bytes 0x80-0xFF; the lower half is ASCII.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Damaged reports an archive that breaks the format, while ThrowRefused below reports one this
// reader will not unpack: split, encrypted, an unknown method, or unusable paths.
[[noreturn]] void ThrowDamaged(const std::string& archive, const std::string& what) {
    throw Failure("ZIP 文件已损坏：" + archive + "：" + what);
}

[[noreturn]] void ThrowRefused(const std::string& archive, const std::string& what) {
    throw Failure("无法解包 ZIP 文件 " + archive + "：" + what);
}

std::string Shown(std::string_view name) {
    return "条目 \"" + EscapeText(name) + "\"";
}

// Where the central directory lies; `limit` is where the records after it start.
struct DirectoryLocation {
    std::uint64_t count = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
};

// The last end record whose comment fits in the file.
std::uint64_t FindEndRecord(ZipInput& input, const std::string& archive) {
    const std::uint64_t size = input.Size();
    if (size < kEndSize) {
        ThrowDamaged(archive, "文件太短，不是 ZIP 文件");
    }
    // Reads the whole possible tail in one go; for example, a 1000-byte file is read whole.
    std::vector<std::uint8_t> tail(
        static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + kMaxCommentSize)));
    const std::uint64_t tailStart = size - tail.size();
    input.ReadAt(tailStart, tail);
    // Scans backwards, so the candidate nearest the end wins. The form `at-- > 0` visits
    // tail.size() - 22 down to 0 without unsigned wrap.
    for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
        if (Le32(&tail[at]) == kEndSignature &&
            at + kEndSize + Le16(&tail[at + 20]) <= tail.size()) {
            return tailStart + at;
        }
    }
    ThrowDamaged(archive, "找不到目录结尾记录（不是 ZIP 文件，或文件不完整）");
}

[[noreturn]] void ThrowSplit(const std::string& archive) {
    ThrowRefused(archive, "不支持分卷 ZIP 文件");
}

DirectoryLocation ReadZip64Location(ZipInput& input, const std::string& archive,
                                    std::uint64_t locatorAt) {
    std::array<std::uint8_t, kZip64LocatorSize> locator{};
    input.ReadAt(locatorAt, locator);
    // Bytes 4-7 give the disk holding the ZIP64 end record and bytes 16-19 the number of disks;
    // anything other than disk 0 of at most one disk is treated as split.
    if (Le32(&locator[4]) != 0 || Le32(&locator[16]) > 1) {
        ThrowSplit(archive);
    }
    const std::uint64_t recordAt = Le64(&locator[8]);
    // The 56-byte ZIP64 end record must end before the locator starts. Checking locatorAt first
    // keeps the subtraction from wrapping.
    if (locatorAt < kZip64EndSize || recordAt > locatorAt - kZip64EndSize) {
        ThrowDamaged(archive, "ZIP64 目录结尾记录的位置超出文件");
    }
    std::array<std::uint8_t, kZip64EndSize> record{};
    input.ReadAt(recordAt, record);
    if (Le32(&record[0]) != kZip64EndSignature) {
        ThrowDamaged(archive, "ZIP64 目录结尾记录已损坏");
    }
    // Both disk numbers must be zero, and the entry count on this disk (offset 24) must equal the
    // total (offset 32).
    if (Le32(&record[16]) != 0 || Le32(&record[20]) != 0 ||
        Le64(&record[24]) != Le64(&record[32])) {
        ThrowSplit(archive);
    }
    // The total count, the offset (48) and the size (40) are reordered into the struct. The ZIP64
    // end record's start becomes the limit, because the directory must end before it.
    return {Le64(&record[32]), Le64(&record[48]), Le64(&record[40]), recordAt};
}

DirectoryLocation LocateDirectory(ZipInput& input, const std::string& archive) {
    const std::uint64_t endAt = FindEndRecord(input, archive);
    std::array<std::uint8_t, kEndSize> end{};
    input.ReadAt(endAt, end);
    // Takes the total count at offset 10, the offset at 16 and the size at 12; the end record's
    // own position is the limit.
    DirectoryLocation where{Le16(&end[10]), Le32(&end[16]), Le32(&end[12]), endAt};
    std::array<std::uint8_t, 4> signature{};
    // A locator can only sit directly before the end record; a file too short to hold one leaves
    // `signature` all zero, which does not match.
    if (endAt >= kZip64LocatorSize) {
        input.ReadAt(endAt - kZip64LocatorSize, signature);
    }
    // With a locator, the ZIP64 values replace the 16-bit and 32-bit ones entirely; the disk
    // checks then happen inside ReadZip64Location.
    if (Le32(signature.data()) == kZip64LocatorSignature) {
        where = ReadZip64Location(input, archive, endAt - kZip64LocatorSize);
    } else if (Le16(&end[4]) != 0 || Le16(&end[6]) != 0 || Le16(&end[8]) != Le16(&end[10])) {
        ThrowSplit(archive);
    }
    // The directory must end at or before the limit, and this is tested without computing offset +
    // size.
    if (where.size > where.limit || where.offset > where.limit - where.size) {
        ThrowDamaged(archive, "目录的位置或大小超出文件");
    }
    // Each record takes at least 46 bytes, so a larger count cannot fit; for example, a size of
    // 460 allows at most 10. This bounds the constructor's loop before any record is read.
    if (where.count > where.size / kCentralSize) {
        ThrowDamaged(archive,
                     "目录记录的条目数（" + std::to_string(where.count) + "）与目录的大小不符");
    }
    return where;
}

// The fields of an entry's extra block that matter here.
struct ExtraFields {
    // Kept as the raw field body, because only ApplyZip64 knows which values it holds.
    std::span<const std::uint8_t> zip64;
    // Signed seconds taken from the timestamp field, which ReadCentralEntry prefers over the DOS
    // time.
    std::optional<std::int64_t> modified;
    std::optional<std::string> unicodeName;
};

ExtraFields ReadExtraFields(std::span<const std::uint8_t> extra, std::string_view rawName,
                            const std::string& archive) {
    ExtraFields fields;
    // A few bytes too short for a field are padding some writers leave.
    while (extra.size() >= 4) {
        const std::uint16_t id = Le16(&extra[0]);
        const std::size_t size = Le16(&extra[2]);
        // The declared length must fit in what remains after the 4-byte field header.
        if (size > extra.size() - 4) {
            ThrowDamaged(archive, Shown(rawName) + "的扩展字段超出范围");
        }
        const std::span<const std::uint8_t> data = extra.subspan(4, size);
        // A later field with the same id overwrites an earlier one.
        if (id == kZip64Extra) {
            fields.zip64 = data;
        } else if (id == kTimestampExtra && size >= 5 && (data[0] & 1) != 0) {
            // Flag bit 0 says a modification time follows; it is read as a signed 32-bit value, so
            // times before 1970 stay negative.
            fields.modified = static_cast<std::int32_t>(Le32(&data[1]));
        } else if (id == kUnicodePathExtra && size >= 5 && data[0] == 1) {
            // For a version-1 path field, bytes 1-4 hold a CRC-32 of the raw name. The UTF-8 name
            // is taken only if that CRC matches the raw name actually present and the text is
            // valid UTF-8.
            const std::uint32_t crc =
                Crc32Update(0, std::span(reinterpret_cast<const std::uint8_t*>(rawName.data()),
                                         rawName.size()));
            std::string name(data.begin() + 5, data.end());
            if (Le32(&data[1]) == crc && IsValidUtf8(name)) {
                fields.unicodeName = std::move(name);
            }
        }
        extra = extra.subspan(4 + size);
    }
    return fields;
}

std::string Cp437ToUtf8(std::string_view raw) {
    std::string text;
    for (const char c : raw) {
        const auto byte = static_cast<std::uint8_t>(c);
        // Bytes below 0x80 pass through as ASCII; any other byte indexes the table at byte - 0x80,
        // so 0x80 maps to index 0.
        AppendUtf8(text, byte < 0x80 ? byte : kCp437High[byte - 0x80]);
    }
    return text;
}

std::string NameText(std::string_view raw, std::uint16_t flags, const ExtraFields& extra,
                     const std::string& archive) {
    // When the UTF-8 flag is set it wins and the name must be valid. Without it, a matching
    // Unicode path field is used, and otherwise the name is decoded as CP437.
    if ((flags & kUtf8Flag) != 0) {
        if (!IsValidUtf8(raw)) {
            ThrowDamaged(archive, Shown(raw) + "的名字不是有效的 UTF-8");
        }
        return std::string(raw);
    }
    return extra.unicodeName ? *extra.unicodeName : Cp437ToUtf8(raw);
}

// DOS times count in local time.
FileTime DosTime(std::uint16_t time, std::uint16_t date) {
    std::tm parts{};
    // The DOS date holds years since 1980 in bits 9-15, the month 1-12 in bits 5-8 and the day in
    // bits 0-4; tm_year counts from 1900, hence the 80.
    parts.tm_year = 80 + (date >> 9);
    parts.tm_mon = ((date >> 5) & 15) - 1;
    parts.tm_mday = date & 31;
    parts.tm_hour = time >> 11;
    parts.tm_min = (time >> 5) & 63;
    // Seconds are stored halved in five bits, so only even seconds can be shown.
    parts.tm_sec = (time & 31) * 2;
    // Lets mktime decide whether daylight saving applied on that local date.
    parts.tm_isdst = -1;
    // mktime normalises out-of-range fields, so day 0 becomes the last day of the month before. It
    // returns -1 for a time it cannot represent.
    return {static_cast<std::int64_t>(std::mktime(&parts)), 0};
}

bool IsAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name with '/' between its components, each one checked; true in
// `directory` when the name ends with a separator.
std::string CheckedPath(const std::string& name, bool& directory, const std::string& archive) {
    std::string path = name;
    // Backslashes count as separators too, so names using them are split and checked the same way.
    std::replace(path.begin(), path.end(), '\\', '/');
    // Only one trailing separator is stripped. "a//" leaves "a/", whose empty last part is refused
    // below.
    directory = !path.empty() && path.back() == '/';
    if (directory) {
        path.pop_back();
    }
    const auto refuse = [&](const std::string& why) { ThrowRefused(archive, Shown(name) + why); };
    // Tested on the original name, so an empty name gets its own message rather than "absolute".
    if (name.empty()) {
        refuse("的名字为空");
    }
    // A name of just "/" becomes empty after the strip and is refused as absolute.
    if (path.empty() || path.front() == '/') {
        refuse("是绝对路径");
    }
    if (path.size() >= 2 && path[1] == ':' && IsAsciiLetter(path[0])) {
        refuse("含有盘符");
    }
    // Uses `<=` so the part after the last separator is checked too. For "a/b" the parts are "a"
    // (0-1) and "b" (2-3), then start 4 ends the loop.
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view component = std::string_view(path).substr(start, end - start);
        if (component.empty()) {
            refuse("含有空的路径部分");
        }
        if (component == "..") {
            refuse("含有 \"..\"");
        }
        if (!IsStorableName(component, NamePolicy::Windows)) {
            refuse("含有 Windows 无法保存的名字 \"" + EscapeText(component) + "\"");
        }
        start = end + 1;
    }
    return path;
}

// Replaces each escaped 32-bit field with its value from the ZIP64 extra field.
void ApplyZip64(ZipEntry& entry, std::uint32_t& disk, std::span<const std::uint8_t> zip64,
                const std::string& archive) {
    // ZIP64 values appear only for fields that were escaped, in a fixed order, so each take
    // consumes from the front of what is left.
    const auto take = [&](std::size_t size) {
        if (zip64.size() < size) {
            ThrowDamaged(archive, Shown(entry.name) + "的 ZIP64 扩展字段太短");
        }
        const std::uint64_t value = size == 8 ? Le64(zip64.data()) : Le32(zip64.data());
        zip64 = zip64.subspan(size);
        return value;
    };
    // The order must stay uncompressed size, compressed size, header offset, then disk, as the
    // values are packed that way.
    for (std::uint64_t* field : {&entry.size, &entry.compressedSize, &entry.headerOffset}) {
        if (*field == kNoValue32) {
            *field = take(8);
        }
    }
    if (disk == kNoValue16) {
        disk = static_cast<std::uint32_t>(take(4));
    }
}

ZipEntryKind KindOf(bool directory, std::uint16_t madeBy, std::uint32_t externalAttributes) {
    // The upper byte of version-made-by names the host, and 3 is Unix. Only then is the mode read
    // from the upper 16 bits of the external attributes. A symlink wins over a trailing-separator
    // directory.
    if ((madeBy >> 8) == kUnixHost &&
        ((externalAttributes >> 16) & kFileTypeMask) == kSymlinkType) {
        return ZipEntryKind::Symlink;
    }
    return directory ? ZipEntryKind::Directory : ZipEntryKind::File;
}

void CheckSupported(const ZipEntry& entry, std::uint16_t flags, const std::string& archive) {
    if ((flags & kEncryptedFlag) != 0) {
        ThrowRefused(archive, Shown(entry.name) + "已加密");
    }
    if (entry.method != kStored && entry.method != kDeflated) {
        ThrowRefused(archive,
                     Shown(entry.name) + "使用了不支持的压缩方法 " + std::to_string(entry.method));
    }
    // A stored entry is copied byte for byte, so its two sizes must match.
    if (entry.method == kStored && entry.compressedSize != entry.size) {
        ThrowDamaged(archive, Shown(entry.name) + "未压缩，但记录的两个大小不同");
    }
}

// Reads the directory record at `at` (moved past it) that must end by `end`.
ZipEntry ReadCentralEntry(ZipInput& input, const std::string& archive, std::uint64_t& at,
                          std::uint64_t end) {
    std::array<std::uint8_t, kCentralSize> fixed{};
    // `at` starts at the directory's offset and only advances by record sizes already checked
    // against `end`, so `end - at` cannot wrap.
    if (end - at < kCentralSize) {
        ThrowDamaged(archive, "目录比记录的条目数短");
    }
    input.ReadAt(at, fixed);
    if (Le32(&fixed[0]) != kCentralSignature) {
        ThrowDamaged(archive, "目录条目已损坏（位置 " + std::to_string(at) + "）");
    }
    const std::size_t nameSize = Le16(&fixed[28]);
    const std::size_t extraSize = Le16(&fixed[30]);
    // The length includes the comment (bytes 32-33), which is skipped rather than read.
    const std::uint64_t recordSize = kCentralSize + nameSize + extraSize + Le16(&fixed[32]);
    if (end - at < recordSize) {
        ThrowDamaged(archive, "目录条目超出目录（位置 " + std::to_string(at) + "）");
    }
    std::vector<std::uint8_t> variable(nameSize + extraSize);
    input.ReadAt(at + kCentralSize, variable);
    // Moves past the comment as well, onto the next record.
    at += recordSize;

    const std::string rawName(variable.begin(), variable.begin() + nameSize);
    const std::uint16_t flags = Le16(&fixed[8]);
    const ExtraFields extra =
        ReadExtraFields(std::span(variable).subspan(nameSize), rawName, archive);
    ZipEntry entry;
    // The name must be set before ApplyZip64, whose messages show it.
    entry.name = NameText(rawName, flags, extra, archive);
    entry.method = Le16(&fixed[10]);
    entry.crc = Le32(&fixed[16]);
    entry.compressedSize = Le32(&fixed[20]);
    // These 32-bit values may still be all-ones escapes, which ApplyZip64 replaces next.
    entry.size = Le32(&fixed[24]);
    entry.headerOffset = Le32(&fixed[42]);
    entry.modified =
        extra.modified ? FileTime{*extra.modified, 0} : DosTime(Le16(&fixed[12]), Le16(&fixed[14]));
    std::uint32_t disk = Le16(&fixed[34]);
    ApplyZip64(entry, disk, extra.zip64, archive);
    if (disk != 0) {
        ThrowSplit(archive);
    }
    bool directory = false;
    // The path is checked on the decoded text that will be written to disk, and `directory` comes
    // from its trailing separator.
    entry.name = CheckedPath(entry.name, directory, archive);
    entry.kind = KindOf(directory, Le16(&fixed[4]), Le32(&fixed[38]));
    CheckSupported(entry, flags, archive);
    return entry;
}

// Finds the entry's data behind its local header; all of it must lie before
// the directory.
void LocateData(ZipInput& input, ZipEntry& entry, std::uint64_t directoryOffset,
                const std::string& archive) {
    // The 30-byte local header must fit before the directory; checking directoryOffset first keeps
    // the subtraction from wrapping.
    if (directoryOffset < kLocalSize || entry.headerOffset > directoryOffset - kLocalSize) {
        ThrowDamaged(archive, Shown(entry.name) + "的本地文件头位置超出数据区");
    }
    std::array<std::uint8_t, kLocalSize> local{};
    input.ReadAt(entry.headerOffset, local);
    // Only the signature and method are compared. Sizes and CRC always come from the directory
    // record.
    if (Le32(&local[0]) != kLocalSignature || Le16(&local[8]) != entry.method) {
        ThrowDamaged(archive, Shown(entry.name) + "的本地文件头已损坏");
    }
    // Data follows the local header's own name (26) and extra field (28), whose lengths may differ
    // from the directory's.
    entry.dataOffset = entry.headerOffset + kLocalSize + Le16(&local[26]) + Le16(&local[28]);
    if (entry.dataOffset > directoryOffset ||
        entry.compressedSize > directoryOffset - entry.dataOffset) {
        ThrowDamaged(archive, Shown(entry.name) + "的数据超出数据区");
    }
}

// No entry's header may lie inside the data of the entry before it.
void CheckApart(const std::vector<ZipEntry>& entries, const std::string& archive) {
    std::vector<const ZipEntry*> byOffset;
    for (const ZipEntry& entry : entries) {
        byOffset.push_back(&entry);
    }
    // After sorting, adjacent pairs are enough. If an entry's data runs past any later header, it
    // also runs past the next one.
    std::sort(byOffset.begin(), byOffset.end(), [](const ZipEntry* a, const ZipEntry* b) {
        return a->headerOffset < b->headerOffset;
    });
    for (std::size_t i = 1; i < byOffset.size(); ++i) {
        const ZipEntry& before = *byOffset[i - 1];
        // For example, a header at 0 with data at 40 and 100 compressed bytes ends at 140, so a
        // next header at 120 is refused.
        if (before.dataOffset + before.compressedSize > byOffset[i]->headerOffset) {
            ThrowDamaged(archive,
                         Shown(byOffset[i]->name) + "与" + Shown(before.name) + "的数据重叠");
        }
    }
}

// Every path the entries make (folders implied by deeper names included) is
// made once, as a file or as a folder, and no two names in a folder differ
// only in letter case.
void CheckUniquePaths(const std::vector<ZipEntry>& entries, const std::string& archive) {
    std::map<std::string, bool> isFolder;
    // A repeated path is allowed only when both uses are folders. For example, "a" implied by
    // "a/b" and by "a/c" passes, but a file "a" plus "a/b" fails in either order.
    const auto add = [&](const std::string& path, bool folder) {
        const auto [found, added] = isFolder.emplace(path, folder);
        if (!added && !(folder && found->second)) {
            ThrowRefused(archive, Shown(path) + "重复出现");
        }
    };
    for (const ZipEntry& entry : entries) {
        // Symlinks are not created, so they take no path here.
        if (entry.kind == ZipEntryKind::Symlink) {
            continue;
        }
        for (std::size_t slash = entry.name.find('/'); slash != std::string::npos;
             slash = entry.name.find('/', slash + 1)) {
            add(entry.name.substr(0, slash), true);
        }
        add(entry.name, entry.kind == ZipEntryKind::Directory);
    }
    std::map<std::string, std::vector<std::string>> children;
    for (const auto& [path, folder] : isFolder) {
        const std::size_t slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
        // For a top-level path, slash is npos and npos + 1 wraps to 0, so the whole path is the
        // child name under the empty parent.
        children[parent].push_back(path.substr(slash + 1));
    }
    for (const auto& [parent, names] : children) {
        // Any name whose stored form under the Windows policy differs from the name itself is
        // refused.
        const std::vector<std::string> stored = StoredNamesFor(names, NamePolicy::Windows);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (stored[i] != names[i]) {
                ThrowRefused(archive, Shown(parent.empty() ? names[i] : parent + "/" + names[i]) +
                                          "与另一个条目只差字母大小写，Windows 上无法同时保存");
            }
        }
    }
}

// `bytes`, or one piece when that is less.
std::size_t PieceSize(std::uint64_t bytes) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kPiece));
}

// A raw deflate stream (no zlib header), released on every path.
class RawInflater {
  public:
    RawInflater() {
        // The negative window bits select a raw deflate stream with the largest window, which is
        // the form used inside ZIP entries.
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
            throw Failure("内存不足，无法解压");
        }
    }
    ~RawInflater() { inflateEnd(&stream); }
    RawInflater(const RawInflater&) = delete;
    RawInflater& operator=(const RawInflater&) = delete;

    z_stream stream{};
};

// An entry's data in order, stored or inflated, counted and checked against
// the entry's size and CRC-32 as it comes.
class EntryReader : public ByteReader {
  public:
    // Holds references, so the entry and the archive name must outlive the reader; this also
    // applies to the reader OpenData returns.
    EntryReader(ZipInput& input, const ZipEntry& entry, const std::string& archive)
        : input_(input), entry_(entry), archive_(archive) {
        if (entry_.method == kDeflated) {
            inflater_ = std::make_unique<RawInflater>();
            // Compressed input goes through this buffer of min(compressed size, 1 MiB); stored
            // data is read straight into the caller's buffer.
            compressed_.resize(PieceSize(entry_.compressedSize));
        }
    }

    std::size_t Read(std::span<std::uint8_t> buffer) override {
        // Once Finish has run, further reads return 0 without checking again.
        if (ended_ || buffer.empty()) {
            return 0;
        }
        const std::size_t got = inflater_ ? Inflate(buffer) : ReadStored(buffer);
        // Count runs before Finish, so the last bytes are included in the size and CRC that Finish
        // checks.
        Count(buffer.first(got));
        // got == 0 covers an empty stored entry, and ended_ covers the read that delivered the
        // last bytes.
        if (got == 0 || ended_) {
            Finish();
        }
        return got;
    }

  private:
    std::size_t ReadStored(std::span<std::uint8_t> buffer) {
        const std::size_t size = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer.size(), entry_.compressedSize - read_));
        input_.ReadAt(entry_.dataOffset + read_, buffer.first(size));
        read_ += size;
        ended_ = read_ == entry_.compressedSize;
        return size;
    }

    std::size_t Inflate(std::span<std::uint8_t> buffer) {
        z_stream& stream = inflater_->stream;
        for (;;) {
            // Refills only after zlib has consumed every input byte. Once all compressed bytes
            // have been read, avail_in may reach 0 with nothing left to add.
            if (stream.avail_in == 0 && read_ < entry_.compressedSize) {
                const std::span<std::uint8_t> piece =
                    std::span(compressed_).first(PieceSize(entry_.compressedSize - read_));
                input_.ReadAt(entry_.dataOffset + read_, piece);
                read_ += piece.size();
                stream.next_in = piece.data();
                stream.avail_in = static_cast<uInt>(piece.size());
            }
            stream.next_out = buffer.data();
            // avail_out is a uInt, so each call fills at most 1 MiB even when the caller's buffer
            // is larger.
            stream.avail_out = static_cast<uInt>(PieceSize(buffer.size()));
            const uInt room = stream.avail_out;
            const int result = inflate(&stream, Z_NO_FLUSH);
            // Z_BUF_ERROR is not an error here; it only means this call made no progress.
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
                ThrowDamaged(archive_,
                             Shown(entry_.name) + "的压缩数据已损坏" +
                                 (stream.msg != nullptr ? std::string("（") + stream.msg + "）"
                                                        : std::string()));
            }
            const std::size_t produced = room - stream.avail_out;
            ended_ = result == Z_STREAM_END;
            // Returns as soon as any output exists. A call producing nothing with input still
            // pending loops to refill and try again.
            if (produced > 0 || ended_) {
                return produced;
            }
            // No progress with all the input given: the stream was cut short.
            if (result == Z_BUF_ERROR) {
                ThrowDamaged(archive_, Shown(entry_.name) + "的压缩数据不完整");
            }
        }
    }

    void Count(std::span<const std::uint8_t> bytes) {
        // Checked before adding, so written_ never exceeds entry_.size and the subtraction cannot
        // wrap.
        if (bytes.size() > entry_.size - written_) {
            ThrowDamaged(archive_, Shown(entry_.name) + "解压出的数据比记录的大小多");
        }
        crc_ = Crc32Update(crc_, bytes);
        written_ += bytes.size();
    }

    void Finish() {
        // Set before the checks, so after a throw a later Read returns 0 rather than checking
        // again.
        ended_ = true;
        if (written_ != entry_.size) {
            ThrowDamaged(archive_, Shown(entry_.name) + "的数据比记录的大小少");
        }
        if (crc_ != entry_.crc) {
            ThrowDamaged(archive_, Shown(entry_.name) + "的 CRC-32 校验失败");
        }
    }

    ZipInput& input_;
    const ZipEntry& entry_;
    const std::string& archive_;
    std::unique_ptr<RawInflater> inflater_;
    std::vector<std::uint8_t> compressed_;
    std::uint64_t read_ = 0;
    std::uint64_t written_ = 0;
    std::uint32_t crc_ = 0;
    bool ended_ = false;
};

class ProgressWriter : public ByteWriter {
  public:
    ProgressWriter(File& file, Progress& progress) : file_(file), progress_(progress) {}
    void Write(std::span<const std::uint8_t> bytes) override {
        file_.Write(bytes);
        progress_.Advance(bytes.size());
    }

  private:
    File& file_;
    Progress& progress_;
};

void UnpackFile(ZipReader& reader, const ZipEntry& entry, const std::string& path,
                Progress& progress) {
    // Parent folders are made even when the archive lists no entry for them.
    CreateDirectories(ParentPath(path));
    File out = File::CreateFresh(path);
    ProgressWriter writer(out, progress);
    reader.ReadData(entry, writer);
    out.Close();
    // The time is set after Close, so the final writes cannot move it.
    SetModificationTime(path, entry.modified);
}

// Folder times last, deepest first: writing into a folder changes its time.
void KeepFolderTimes(const std::vector<ZipEntry>& entries, const std::string& root) {
    std::vector<const ZipEntry*> folders;
    for (const ZipEntry& entry : entries) {
        if (entry.kind == ZipEntryKind::Directory) {
            folders.push_back(&entry);
        }
    }
    // A path sorts before every path under it, so the reverse order is deepest first.
    std::sort(folders.begin(), folders.end(),
              [](const ZipEntry* a, const ZipEntry* b) { return a->name > b->name; });
    // Each folder's time is set after every file and every deeper folder has been written, so
    // later writes do not change it.
    for (const ZipEntry* folder : folders) {
        SetModificationTime(JoinPath(root, folder->name), folder->modified);
    }
}

struct UnpackCounts {
    std::uint64_t files = 0;
    std::uint64_t folders = 0;
};

UnpackCounts UnpackEntries(ZipReader& reader, const std::string& root, Progress& progress) {
    UnpackCounts counts;
    // Symlink entries match neither branch and are skipped; only files feed the progress counter.
    for (const ZipEntry& entry : reader.Entries()) {
        const std::string path = JoinPath(root, entry.name);
        if (entry.kind == ZipEntryKind::Directory) {
            CreateDirectories(path);
            ++counts.folders;
        } else if (entry.kind == ZipEntryKind::File) {
            UnpackFile(reader, entry, path, progress);
            ++counts.files;
        }
    }
    KeepFolderTimes(reader.Entries(), root);
    return counts;
}

std::string WithoutTrailingSeparators(std::string path) {
    // Keeps at least one character, so "/" survives while "out//" becomes "out".
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) {
        path.pop_back();
    }
    return path;
}

} // namespace

ZipReader::ZipReader(ZipInput& input, std::string archiveName)
    : input_(input), archiveName_(std::move(archiveName)) {
    const DirectoryLocation where = LocateDirectory(input_, archiveName_);
    std::uint64_t at = where.offset;
    // count is already bounded by the directory size / 46, so a forged count cannot drive a long
    // loop.
    for (std::uint64_t i = 0; i < where.count; ++i) {
        entries_.push_back(ReadCentralEntry(input_, archiveName_, at, where.offset + where.size));
    }
    for (ZipEntry& entry : entries_) {
        LocateData(input_, entry, where.offset, archiveName_);
    }
    // Needs the dataOffset values that LocateData filled in above.
    CheckApart(entries_, archiveName_);
    CheckUniquePaths(entries_, archiveName_);
    for (const ZipEntry& entry : entries_) {
        if (entry.kind != ZipEntryKind::File) {
            continue;
        }
        // Guards the sum against wrapping before adding; only files count, since folders and
        // symlinks write no bytes.
        if (entry.size > std::numeric_limits<std::uint64_t>::max() - fileBytes_) {
            ThrowDamaged(archiveName_, "记录的文件总大小超出范围");
        }
        fileBytes_ += entry.size;
    }
}

std::uint64_t ZipFileInput::Size() {
    return file_.Size();
}

void ZipFileInput::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    file_.ReadExactAt(offset, buffer);
}

void ZipReader::ReadData(const ZipEntry& entry, ByteWriter& out) {
    EntryReader reader(input_, entry, archiveName_);
    // At most 1 MiB and at least 1 byte. An empty span would make Read return 0 at once without
    // Finish, so an empty entry's CRC would go unchecked.
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(PieceSize(entry.size), 1));
    for (std::size_t got = reader.Read(buffer); got > 0; got = reader.Read(buffer)) {
        out.Write(std::span(buffer).first(got));
    }
}

std::unique_ptr<ByteReader> ZipReader::OpenData(const ZipEntry& entry) {
    // The returned reader refers to this ZipReader's input and name and to `entry`, so all of them
    // must outlive it.
    return std::make_unique<EntryReader>(input_, entry, archiveName_);
}

void ExtractZip(const std::string& zipPath, const std::string& folderPath, Console& console) {
    // Trailing separators are removed so the existence check and the messages use the folder's own
    // path.
    const std::string folder = WithoutTrailingSeparators(folderPath);
    if (PathKind(folder)) {
        throw Failure("目标文件夹已存在，请先移走或删除：" + folder);
    }
    File file = File::OpenRead(zipPath);
    ZipFileInput input(file);
    // Every check in the ZipReader constructor runs here, before the staged folder is created or
    // anything is written.
    ZipReader reader(input, zipPath);
    for (const ZipEntry& entry : reader.Entries()) {
        if (entry.kind == ZipEntryKind::Symlink) {
            console.Warn("警告：跳过符号链接 " + EscapeText(entry.name) + "（不创建链接）");
        }
    }
    StagedFolder staged(folder);
    UnpackCounts counts;
    {
        // Scoped so the progress display ends before the commit and the summary line.
        Progress progress(console, "解压 " + std::string(BaseName(zipPath)), reader.FileBytes());
        counts = UnpackEntries(reader, staged.Path(), progress);
    }
    // Reached only when every entry was unpacked; an exception from UnpackEntries skips the
    // commit.
    staged.Commit(console);
    console.Say("已解压 " + std::string(BaseName(zipPath)) + " 到 " + folder + "：" +
                std::to_string(counts.files) + " 个文件，" + std::to_string(counts.folders) +
                " 个文件夹，" + FormatSize(reader.FileBytes()));
}

} // namespace tandrel::kit
