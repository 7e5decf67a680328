/*
 * Unpacks an Android boot or vendor_boot image into a folder of editable parts and packs such a
 * folder back into an image. Inspect gathers what unpacking needs: the parsed header, the kernel
 * and ramdisk with any MediaTek header split off, device trees appended to the kernel, the
 * ramdisks of a vendor_boot table, how the id was computed, and what follows the sections (trailer
 * bytes or an AVB footer). UnpackBootImage writes the section files, ramdisk folders, copies under
 * original/ and header.txt into a staged folder. RepackBootImage builds a RepackPlan from
 * header.txt and original/, then WriteBootData lays out the header and sections and WriteTail puts
 * back the trailer and a moved AVB footer. The header.txt keys written by ContentLines and
 * WriteSections are the keys CheckKnownKeys accepts besides the header's own.
 */
#include "bootimg/boot_folder.h"

#include "core/digest.h"
#include "core/failure.h"
#include "core/halt.h"
#include "core/little_endian.h"
#include "core/utf8.h"
#include "cpio/ramdisk.h"
#include "io/path.h"
#include "io/staged_folder.h"
#include "io/staged_output.h"
#include "io/volume.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>

namespace tandrel::kit {
namespace {

// Upper bound for every working buffer here: copies, zero scans and the device tree search read at
// most 1 MiB at a time.
constexpr std::size_t kCopyChunk = 1 << 20;
// A MediaTek header is 512 bytes at a section's start: this magic as little-endian 32 bits at 0,
// the payload size as little-endian 32 bits at 4, and a name of up to 32 bytes, padded with NULs,
// at 8.
constexpr std::uint32_t kMtkMagic = 0x58881688;
constexpr std::size_t kMtkHeaderSize = 512;
constexpr std::size_t kMtkNameOffset = 8;
constexpr std::size_t kMtkNameSize = 32;
// Device tree header magic, compared big-endian as Be32 reads it.
constexpr std::uint32_t kFdtMagic = 0xd00dfeed;
// The AVB footer fills the file's last 64 bytes; kAvbBlock is the alignment WriteTail keeps for
// the vbmeta and the file's end.
constexpr std::size_t kAvbFooterSize = 64;
constexpr std::uint64_t kAvbBlock = 4096;
// Looked for only at the first bytes of the trailer.
constexpr std::string_view kSamsungMarker = "SEANDROIDENFORCE";
// ReadSmallFile refuses anything larger, so header.txt, digest files and kept headers are always
// read whole into memory.
constexpr std::uint64_t kSmallFileLimit = 1 << 20;

constexpr std::string_view kHeaderFile = "header.txt";
constexpr std::string_view kOriginalFolder = "original";
// Doubles as a format name in header.txt and the name given to a ramdisk kept as a plain file.
constexpr std::string_view kUnknownFormat = "unknown";

// Writes everything to two writers.
class TeeWriter : public ByteWriter {
  public:
    // Lets one pass write an archive while digesting it, and write sections while feeding the id
    // digest.
    TeeWriter(ByteWriter& first, ByteWriter& second) : first_(first), second_(second) {}
    void Write(std::span<const std::uint8_t> bytes) override {
        first_.Write(bytes);
        second_.Write(bytes);
    }

  private:
    ByteWriter& first_;
    ByteWriter& second_;
};

// Takes the id digest's place when id_kind is neither sha1 nor sha256, so WriteBootData writes
// through one writer either way.
class NullWriter : public ByteWriter {
  public:
    void Write(std::span<const std::uint8_t>) override {}
};

// The buffer is min(size, 1 MiB), so a 100-byte copy allocates 100 bytes and a zero size reads and
// writes nothing.
void CopyRange(File& in, std::uint64_t offset, std::uint64_t size, ByteWriter& out) {
    std::vector<std::uint8_t> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(size, kCopyChunk)));
    while (size > 0) {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
        CountWrittenBytes(take);
        in.ReadExactAt(offset, {buffer.data(), take});
        out.Write({buffer.data(), take});
        offset += take;
        size -= take;
    }
}

// One static 64 KiB buffer serves every call; 150000 zeros go out as 65536, 65536 and 18928 bytes.
void WriteZeros(ByteWriter& out, std::uint64_t count) {
    static const std::vector<std::uint8_t> zeros(64 * 1024);
    while (count > 0) {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
        CountWrittenBytes(take);
        out.Write({zeros.data(), take});
        count -= take;
    }
}

// Holds the whole range in memory; callers use it only for headers, footers and small files.
std::vector<std::uint8_t> ReadRange(File& in, std::uint64_t offset, std::uint64_t size) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.ReadExactAt(offset, bytes);
    return bytes;
}

std::vector<std::uint8_t> ReadSmallFile(const std::string& path) {
    File file = File::OpenRead(path);
    // Checked before reading so an oversized file is never loaded.
    if (file.Size() > kSmallFileLimit) {
        throw Failure("文件太大：" + path);
    }
    return ReadRange(file, 0, file.Size());
}

void WriteNewFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    File file = File::CreateFresh(path);
    file.Write(bytes);
    file.Close();
}

void CopyToNewFile(File& in, std::uint64_t offset, std::uint64_t size, const std::string& path) {
    File out = File::CreateFresh(path);
    CopyRange(in, offset, size, out);
    out.Close();
}

// Two digits make one byte, high digit first: "a1ff" gives {0xa1, 0xff}. An odd length or any
// non-hex digit gives nullopt; empty text gives an empty vector.
std::optional<std::vector<std::uint8_t>> BytesOfHex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigitValue(text[i]);
        const int low = HexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

// Hex SHA-256 of a byte range, the form kept in original/content.sha256 and compared on repack.
std::string DigestOfRange(File& in, std::uint64_t offset, std::uint64_t size) {
    Digest digest(DigestKind::Sha256);
    CopyRange(in, offset, size, digest);
    return HexOf(digest.Finish());
}

// The text is used as it stands, nothing trimmed, and compared byte for byte with a computed hex
// digest.
std::string ReadDigestFile(const std::string& path) {
    const std::vector<std::uint8_t> bytes = ReadSmallFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// ---------------------------------------------------------------------------
// What surrounds the sections: wrappers inside them and what follows them.

struct MtkWrapper {
    std::vector<std::uint8_t> header;
    std::string Name() const {
        const char* name = reinterpret_cast<const char*>(header.data() + kMtkNameOffset);
        // The name stops at the first NUL, or takes all 32 bytes when there is none.
        return std::string(name, strnlen(name, kMtkNameSize));
    }
};

// A section's contents without a MediaTek header.
struct Payload {
    // Offsets are absolute in the image file and already exclude any MediaTek header.
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::optional<MtkWrapper> mtk;
};

// One ramdisk: the whole ramdisk section, or an entry of vendor_boot 4's table.
struct RamdiskPiece {
    std::string folder; // its name in the unpacked folder
    // Absolute in the file; for a table entry, the ramdisk payload's offset plus the entry's
    // offset.
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

struct AvbFooter {
    // All 64 footer bytes are kept so repacking can rewrite two fields and leave the rest alone;
    // the numbers are big-endian at 12, 20 and 28.
    std::vector<std::uint8_t> bytes;
    std::uint64_t originalImageSize = 0;
    std::uint64_t vbmetaOffset = 0;
    std::uint64_t vbmetaSize = 0;
};

// What follows the last section: `trailer` bytes (Samsung's marker and the
// like), then zeros, or the AVB footer's vbmeta and footer at the end.
struct Tail {
    // The header's data end, but never past the file's size.
    std::uint64_t dataEnd = 0;       // where the sections' data ends in the file
    std::uint64_t shortLastPage = 0; // padding of the last section missing from the file
    // With an AVB footer, the footer's original image size; else the end of the last non-zero byte
    // after dataEnd.
    std::uint64_t trailerEnd = 0;
    std::optional<AvbFooter> avb;
};

struct BootContents {
    BootImage image;
    Payload kernel;
    Payload ramdisk;
    // Relative to the kernel payload, not to the file.
    std::optional<std::uint64_t> kernelDtbOffset;
    std::vector<RamdiskPiece> ramdisks;
    std::string idKind; // sha1, sha256 or kept; empty for versions 3 and 4
    Tail tail;
};

// MediaTek headers are looked for only when mayBeWrapped. The header counts only when its magic
// matches and its size field equals the section size minus 512. A 1,000,512-byte section whose
// field says 1,000,000 gives a payload 512 bytes further in and 1,000,000 bytes long.
Payload PayloadOf(File& file, const BootSection& section, bool mayBeWrapped) {
    Payload payload{section.offset, section.size, std::nullopt};
    if (!mayBeWrapped || section.size < kMtkHeaderSize) {
        return payload;
    }
    std::vector<std::uint8_t> header = ReadRange(file, section.offset, kMtkHeaderSize);
    if (Le32(header.data()) != kMtkMagic ||
        Le32(header.data() + 4) != section.size - kMtkHeaderSize) {
        return payload;
    }
    payload.offset += kMtkHeaderSize;
    payload.size -= kMtkHeaderSize;
    payload.mtk = MtkWrapper{std::move(header)};
    return payload;
}

// Whether device trees follow one another from `at` exactly to `end`.
bool DeviceTreesEndAt(File& file, std::uint64_t at, std::uint64_t end) {
    constexpr std::uint64_t kFdtHeaderSize = 40;
    // The loop ends once fewer than 40 bytes remain, so leftover bytes after the last tree give
    // false.
    for (int count = 0; count < 256 && end - at >= kFdtHeaderSize; ++count) {
        std::uint8_t head[8];
        file.ReadExactAt(at, head);
        const std::uint32_t total = Be32(head + 4);
        if (Be32(head) != kFdtMagic || total < kFdtHeaderSize || total > end - at) {
            return false;
        }
        at += total;
        if (at == end) {
            return true;
        }
    }
    return false;
}

// The offset in the kernel of device trees appended to it. Only so many
// places with the magic number are followed, however many a kernel holds.
std::optional<std::uint64_t> FindAppendedDtb(File& file, const Payload& kernel) {
    constexpr int kMostCandidates = 1024;
    int candidates = 0;
    const std::uint8_t magic[4] = {0xd0, 0x0d, 0xfe, 0xed};
    // Three bytes beyond the chunk let a magic that straddles two windows still be matched whole.
    std::vector<std::uint8_t> buffer(kCopyChunk + 3);
    // Windows start 1 MiB apart but read up to 1 MiB + 3 bytes, so each overlaps the next by three
    // bytes.
    for (std::uint64_t start = 0; start < kernel.size; start += kCopyChunk) {
        ThrowIfStopRequested();
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), kernel.size - start));
        file.ReadExactAt(kernel.offset + start, {buffer.data(), take});
        auto at = buffer.begin();
        const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(take);
        while ((at = std::search(at, end, std::begin(magic), std::end(magic))) != end) {
            const std::uint64_t offset = start + static_cast<std::uint64_t>(at - buffer.begin());
            // A match at offset 0 is never taken, so a kernel made only of device trees is not
            // reported as having trees appended. The first offset whose chain reaches the kernel's
            // end wins.
            if (offset > 0 &&
                DeviceTreesEndAt(file, kernel.offset + offset, kernel.offset + kernel.size)) {
                return offset;
            }
            // A failed match counts toward the limit; after 1024 of them the search gives up with
            // no offset.
            if (++candidates == kMostCandidates) {
                return std::nullopt;
            }
            ++at;
        }
    }
    return std::nullopt;
}

// What the kit writes for a ramdisk folder F: F and F.record beside it, and
// original/F, F.sha256 and F.cpio (while repacking).
constexpr std::string_view kRamdiskCompanions[] = {"", ".record", ".sha256", ".cpio"};

// Ramdisk folder names, none of whose companions meets another's, letter
// case ignored as Windows does.
class RamdiskFolderNames {
  public:
    // Takes `folder` and its companions when all of them are free.
    bool Take(const std::string& folder) {
        // All four lowered names are checked before any is inserted, so a refused folder leaves
        // the set unchanged. "ramdisk_A" is refused after "ramdisk_a", and "ramdisk_x" is refused
        // after "ramdisk_x.record" has been taken as a folder.
        std::vector<std::string> names;
        for (const std::string_view companion : kRamdiskCompanions) {
            names.push_back(AsciiLowerCase(folder + std::string(companion)));
            if (taken_.count(names.back()) != 0) {
                return false;
            }
        }
        taken_.insert(names.begin(), names.end());
        return true;
    }

  private:
    std::set<std::string> taken_;
};

// A name from the ramdisk table that may follow "ramdisk_": letters, digits,
// '_', '-' and '.', neither beginning nor ending with a dot.
bool IsUsableRamdiskName(const std::string& name) {
    // Empty names are unusable. Characters go through unsigned char before std::isalnum, keeping
    // bytes above 127 from being passed as negative values.
    return !name.empty() && name.front() != '.' && name.back() != '.' &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ||
                      c == '.';
           });
}

// Folder names of the ramdisks: "ramdisk" for the first, "ramdisk_NAME" for
// the others (the entry's number when its name is unusable or it or one of
// its companions is taken).
std::vector<std::string> RamdiskFolders(const std::vector<VendorRamdiskEntry>& entries) {
    // The first entry is always "ramdisk", whatever its name. Entries named "", "recovery" and
    // "Recovery" give ramdisk, ramdisk_recovery and ramdisk_2, the last colliding once case is
    // ignored. Unpacking and repacking both call this, so the same table names map to the same
    // folders.
    std::vector<std::string> folders = {"ramdisk"};
    RamdiskFolderNames taken;
    taken.Take(folders.front());
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const std::string& name = entries[i].name;
        std::string folder = "ramdisk_" + (IsUsableRamdiskName(name) ? name : std::to_string(i));
        // The numbered fallback can itself be taken: entry 1 named "3" takes ramdisk_3, so entry 3
        // with an unusable name finds both choices taken and fails.
        if (!taken.Take(folder)) {
            folder = "ramdisk_" + std::to_string(i);
            if (!taken.Take(folder)) {
                throw Failure("vendor ramdisk 表中的名称重复：" + EscapeHeaderValue(name));
            }
        }
        folders.push_back(folder);
    }
    return folders;
}

// Without a table the whole ramdisk payload is one piece. With one, entries must follow one
// another from offset 0 with no gap or overlap and add up to the section. Sizes 100 and 50 at
// offsets 0 and 100 fit a 150-byte section; anything else is refused.
std::vector<RamdiskPiece> RamdiskPieces(const BootImage& image, const Payload& ramdisk) {
    if (image.ramdiskTable.empty()) {
        return {{"ramdisk", ramdisk.offset, ramdisk.size}};
    }
    const std::vector<std::string> folders = RamdiskFolders(image.ramdiskTable);
    std::vector<RamdiskPiece> pieces;
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < image.ramdiskTable.size(); ++i) {
        const VendorRamdiskEntry& entry = image.ramdiskTable[i];
        if (entry.offset != next) {
            throw Failure("vendor ramdisk 表第 " + std::to_string(i) + " 项不紧接上一项（偏移 " +
                          std::to_string(entry.offset) + "，应为 " + std::to_string(next) +
                          "），不支持这样的镜像");
        }
        pieces.push_back({folders[i], ramdisk.offset + entry.offset, entry.size});
        next += entry.size;
    }
    if (next != ramdisk.size) {
        throw Failure("vendor ramdisk 表的条目共 " + std::to_string(next) +
                      " 字节，与 ramdisk 区段的 " + std::to_string(ramdisk.size) + " 字节不符");
    }
    return pieces;
}

// The id as mkbootimg computes it: each section, then its size.
std::vector<std::uint8_t> ComputeId(File& file, const BootImage& image, DigestKind kind) {
    Digest digest(kind);
    for (const BootSection& section : image.sections) {
        CopyRange(file, section.offset, section.size, digest);
        std::uint8_t size[4];
        PutLe32(size, static_cast<std::uint32_t>(section.size));
        digest.Write(size);
    }
    std::vector<std::uint8_t> id = digest.Finish();
    id.resize(kBootIdSize);
    return id;
}

// The id is compared with SHA-1 first, then SHA-256, each attempt reading every section again.
// When neither matches, "kept" makes repacking take the id from header.txt.
std::string IdKindOf(File& file, const BootImage& image) {
    const std::vector<std::uint8_t> id(image.header.begin() + kBootIdOffset,
                                       image.header.begin() + kBootIdOffset + kBootIdSize);
    for (const auto& [kind, name] :
         {std::pair{DigestKind::Sha1, "sha1"}, std::pair{DigestKind::Sha256, "sha256"}}) {
        if (ComputeId(file, image, kind) == id) {
            return name;
        }
    }
    return "kept";
}

// A zero size is all zeros; checks for a stop request between chunks.
bool IsZeroRange(File& file, std::uint64_t offset, std::uint64_t size) {
    std::vector<std::uint8_t> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(size, kCopyChunk)));
    while (size > 0) {
        ThrowIfStopRequested();
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
        file.ReadExactAt(offset, {buffer.data(), take});
        if (std::any_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(take),
                        [](std::uint8_t b) { return b != 0; })) {
            return false;
        }
        offset += take;
        size -= take;
    }
    return true;
}

// The end of the last byte that is not zero in [start, end).
std::uint64_t EndOfNonZero(File& file, std::uint64_t start, std::uint64_t end) {
    std::vector<std::uint8_t> buffer(kCopyChunk);
    while (end > start) {
        ThrowIfStopRequested();
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(end - start, buffer.size()));
        file.ReadExactAt(end - take, {buffer.data(), take});
        for (std::size_t i = take; i > 0; --i) {
            if (buffer[i - 1] != 0) {
                return end - take + i;
            }
        }
        end -= take;
    }
    return start;
}

// An AVB footer in the last 64 bytes whose vbmeta lies after `dataEnd`,
// with nothing but zeros around the vbmeta.
std::optional<AvbFooter> ReadAvbFooter(File& file, std::uint64_t dataEnd) {
    const std::uint64_t size = file.Size();
    // A file too short to hold a footer after the data has none.
    if (size < dataEnd || size - dataEnd < kAvbFooterSize) {
        return std::nullopt;
    }
    AvbFooter footer;
    footer.bytes = ReadRange(file, size - kAvbFooterSize, kAvbFooterSize);
    if (std::memcmp(footer.bytes.data(), "AVBf", 4) != 0) {
        return std::nullopt;
    }
    footer.originalImageSize = Be64(footer.bytes.data() + 12);
    footer.vbmetaOffset = Be64(footer.bytes.data() + 20);
    footer.vbmetaSize = Be64(footer.bytes.data() + 28);
    const std::uint64_t footerStart = size - kAvbFooterSize;
    if (footer.originalImageSize < dataEnd || footer.vbmetaOffset < footer.originalImageSize ||
        footer.vbmetaOffset > footerStart ||
        footer.vbmetaSize > footerStart - footer.vbmetaOffset) {
        return std::nullopt;
    }
    const std::uint64_t vbmetaEnd = footer.vbmetaOffset + footer.vbmetaSize;
    // Both gaps, before and after the vbmeta, must be zero, since WriteTail puts back only the
    // trailer, the vbmeta and the footer.
    if (!IsZeroRange(file, footer.originalImageSize,
                     footer.vbmetaOffset - footer.originalImageSize) ||
        !IsZeroRange(file, vbmetaEnd, footerStart - vbmetaEnd)) {
        return std::nullopt;
    }
    return footer;
}

Tail ReadTail(File& file, const BootImage& image) {
    Tail tail;
    // A file may end inside the last section's padding. A header data end of 12288 in a 10000-byte
    // file gives dataEnd 10000 and shortLastPage 2288.
    tail.dataEnd = std::min(image.dataEnd, image.fileSize);
    tail.shortLastPage = image.dataEnd - tail.dataEnd;
    tail.avb = ReadAvbFooter(file, tail.dataEnd);
    // With AVB the trailer stops at the original image size; zeros up to the vbmeta are not part
    // of it.
    tail.trailerEnd =
        tail.avb ? tail.avb->originalImageSize : EndOfNonZero(file, tail.dataEnd, image.fileSize);
    return tail;
}

BootContents Inspect(File& file) {
    BootContents contents;
    contents.image = ReadBootImage(file);
    const BootImage& image = contents.image;
    // Only boot images are checked for MediaTek headers and have their id examined.
    const bool mayBeWrapped = image.family == BootFamily::Boot;
    // Kernel and appended device trees are looked for only when the image has a kernel section.
    if (const BootSection* kernel = image.Section("kernel")) {
        contents.kernel = PayloadOf(file, *kernel, mayBeWrapped);
        contents.kernelDtbOffset = FindAppendedDtb(file, contents.kernel);
    }
    contents.ramdisk = PayloadOf(file, *image.Section("ramdisk"), mayBeWrapped);
    contents.ramdisks = RamdiskPieces(image, contents.ramdisk);
    if (image.family == BootFamily::Boot) {
        contents.idKind = IdKindOf(file, image);
    }
    contents.tail = ReadTail(file, image);
    return contents;
}

// False when fewer bytes are available than the text has, so a short or empty trailer never reads
// past it.
bool StartsWith(File& file, std::uint64_t offset, std::uint64_t available, std::string_view text) {
    if (available < text.size()) {
        return false;
    }
    const std::vector<std::uint8_t> bytes = ReadRange(file, offset, text.size());
    return std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

// Optional lines are added only when they apply, so a plain image's header.txt holds none of them.
HeaderLines ContentLines(File& file, const BootContents& contents) {
    HeaderLines lines = BootHeaderLines(contents.image);
    if (!contents.idKind.empty()) {
        lines.emplace_back("id_kind", contents.idKind);
    }
    if (contents.kernel.mtk) {
        lines.emplace_back("kernel_mtk_name", EscapeHeaderValue(contents.kernel.mtk->Name()));
    }
    if (contents.ramdisk.mtk) {
        lines.emplace_back("ramdisk_mtk_name", EscapeHeaderValue(contents.ramdisk.mtk->Name()));
    }
    if (contents.kernelDtbOffset) {
        lines.emplace_back("kernel_dtb_offset", std::to_string(*contents.kernelDtbOffset));
    }
    lines.emplace_back("file_size", std::to_string(contents.image.fileSize));
    const Tail& tail = contents.tail;
    if (tail.shortLastPage > 0) {
        lines.emplace_back("short_last_page", std::to_string(tail.shortLastPage));
    }
    // The marker is looked for only inside [dataEnd, trailerEnd).
    if (StartsWith(file, tail.dataEnd, tail.trailerEnd - tail.dataEnd, kSamsungMarker)) {
        lines.emplace_back("seandroidenforce", "yes");
    }
    if (tail.avb) {
        lines.emplace_back("avb_original_image_size", std::to_string(tail.avb->originalImageSize));
        lines.emplace_back("avb_vbmeta_offset", std::to_string(tail.avb->vbmetaOffset));
        lines.emplace_back("avb_vbmeta_size", std::to_string(tail.avb->vbmetaSize));
    }
    return lines;
}

// ---------------------------------------------------------------------------
// header.txt

std::string OriginalPath(const std::string& folder, std::string_view name) {
    return JoinPath(JoinPath(folder, kOriginalFolder), name);
}

// One "key: value" per line, the form ReadHeaderText splits at the first colon. Values that may
// hold any byte go through EscapeHeaderValue first so they stay on one line.
void WriteHeaderText(const std::string& path, const HeaderLines& lines) {
    std::string text =
        "# 启动镜像头，可编辑。大小、id 和偏移在打包时按文件重新计算。\n"
        "# Boot image header, editable. Sizes, the id and offsets are recomputed on repack.\n";
    for (const auto& [key, value] : lines) {
        text += key + ": " + value + "\n";
    }
    WriteNewFile(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Lines split at '\n' with a trailing '\r' dropped; empty and '#' lines are skipped. The key is
// everything before the first colon, untrimmed, and one space after the colon is dropped: "name:
// x" gives " x". A key seen twice is refused.
std::map<std::string, std::string> ReadHeaderText(const std::string& path) {
    const std::vector<std::uint8_t> bytes = ReadSmallFile(path);
    const std::string text(bytes.begin(), bytes.end());
    std::map<std::string, std::string> values;
    // Windows editors may start the file with a byte order mark.
    std::size_t start = text.rfind("\xef\xbb\xbf", 0) == 0 ? 3 : 0;
    // The count advances for skipped lines too, so messages name the line as an editor shows it.
    for (int number = 1; start < text.size(); ++number) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(start, end - start);
        // A last line without '\n' is still read, and start then passes the end.
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            throw Failure(path + " 第 " + std::to_string(number) + " 行不是“键: 值”：" + line);
        }
        std::string value = line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') {
            value.erase(0, 1);
        }
        if (!values.emplace(line.substr(0, colon), value).second) {
            throw Failure(path + " 第 " + std::to_string(number) + " 行重复了 " +
                          line.substr(0, colon));
        }
    }
    return values;
}

// Accepts "ramdisk.<digits>.<field>" with one of six fields: "ramdisk.12.size" passes,
// "ramdisk..size" and "ramdisk.x.name" do not. 8 is the length of "ramdisk.".
bool IsRamdiskEntryKey(const std::string& key) {
    if (key.rfind("ramdisk.", 0) != 0) {
        return false;
    }
    const std::size_t dot = key.find('.', 8);
    if (dot == std::string::npos || dot == 8 ||
        !std::all_of(key.begin() + 8, key.begin() + static_cast<std::ptrdiff_t>(dot),
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const std::string field = key.substr(dot + 1);
    return field == "name" || field == "type" || field == "board_id" || field == "size" ||
           field == "offset" || field == "format";
}

// Known keys are this file's own plus whatever BootHeaderLines gives for the original header, so a
// mistyped key stops the repack before anything is written.
void CheckKnownKeys(const std::map<std::string, std::string>& text, const BootImage& original) {
    static const std::set<std::string> kFolderKeys = {
        "id_kind",           "kernel_mtk_name", "ramdisk_mtk_name", "kernel_dtb_offset",
        "file_size",         "short_last_page", "seandroidenforce", "avb_original_image_size",
        "avb_vbmeta_offset", "avb_vbmeta_size", "ramdisk_format"};
    std::set<std::string> known = kFolderKeys;
    for (const auto& line : BootHeaderLines(original)) {
        known.insert(line.first);
    }
    for (const auto& entry : text) {
        if (!known.count(entry.first) && !IsRamdiskEntryKey(entry.first)) {
            throw Failure("header.txt 中有未知的键：" + entry.first);
        }
    }
}

// Only an unsigned decimal filling the whole value is accepted: "12a", "-1" and an empty value all
// fail, as does a missing key.
std::uint64_t TextNumber(const std::map<std::string, std::string>& text, const std::string& key) {
    const auto it = text.find(key);
    std::uint64_t value = 0;
    if (it == text.end() || it->second.empty() ||
        std::from_chars(it->second.data(), it->second.data() + it->second.size(), value).ptr !=
            it->second.data() + it->second.size()) {
        throw Failure("header.txt 缺少 " + key + " 或它不是数字");
    }
    return value;
}

// ---------------------------------------------------------------------------
// Unpacking

std::string_view FormatNameOf(File& file, const RamdiskPiece& piece) {
    const std::vector<std::uint8_t> head =
        ReadRange(file, piece.offset, std::min<std::uint64_t>(piece.size, 16));
    const CompressionFormat format = DetectCompression(head);
    const bool plainArchive = head.size() >= 4 && std::memcmp(head.data(), "0707", 4) == 0;
    return format != CompressionFormat::None || plainArchive ? CompressionName(format)
                                                             : kUnknownFormat;
}

// The decompressed size a ramdisk's format records (0 when it records none).
std::uint64_t DeclaredRamdiskSize(File& file, const RamdiskPiece& piece) {
    constexpr std::uint64_t kHead = 32;
    constexpr std::uint64_t kTail = 4;
    const std::vector<std::uint8_t> head =
        ReadRange(file, piece.offset, std::min(piece.size, kHead));
    const std::uint64_t tailSize = std::min(piece.size, kTail);
    const std::vector<std::uint8_t> tail =
        ReadRange(file, piece.offset + piece.size - tailSize, tailSize);
    const CompressionFormat format = DetectCompression(head);
    if (format == CompressionFormat::None) {
        return piece.size; // an archive as it is, or a file kept as it is
    }
    return DeclaredPlainSize(format, head, tail).value_or(0);
}

// What unpacking writes, as far as the image tells before it starts: the
// header, every section, the ramdisks once more as kept in original/, what
// follows the sections, and each ramdisk's decompressed size where its format
// records it, twice (its folder, and the archive the folder gives back).
std::uint64_t BytesToUnpack(File& file, const BootContents& contents) {
    const Tail& tail = contents.tail;
    std::uint64_t bytes = contents.image.header.size() + (tail.trailerEnd - tail.dataEnd);
    for (const BootSection& section : contents.image.sections) {
        bytes += section.size;
    }
    for (const RamdiskPiece& piece : contents.ramdisks) {
        // The compressed copy in original/, plus the decompressed size twice.
        bytes += piece.size + 2 * DeclaredRamdiskSize(file, piece);
    }
    if (tail.avb) {
        bytes += tail.avb->vbmetaSize + tail.avb->bytes.size();
    }
    return bytes;
}

// The archive a ramdisk folder stands for, written to `path`; returns its digest.
std::string WriteArchiveOf(const std::string& folder, const std::string& record,
                           const std::string& path) {
    File archive = File::CreateFresh(path);
    Digest digest(DigestKind::Sha256);
    TeeWriter both(archive, digest);
    WriteRamdiskArchive(folder, record, both);
    archive.Close();
    return HexOf(digest.Finish());
}

// "ramdisk_format", or "ramdisk.N.format" for an entry of a ramdisk table.
std::string RamdiskFormatKey(const BootContents& contents, std::size_t index) {
    return contents.image.ramdiskTable.empty() ? std::string("ramdisk_format")
                                               : "ramdisk." + std::to_string(index) + ".format";
}

// A ramdisk as a folder plus its record, its compressed bytes and what the
// folder gives back kept in original/; one of unknown format as a file of its
// bytes, with a warning. A ramdisk of a known format that does not unpack
// (damaged, cut short, or no cpio archive inside) fails the whole image.
// Returns its format's name.
std::string UnpackRamdiskPiece(File& file, const RamdiskPiece& piece, const std::string& folder,
                               Console& console) {
    const std::string target = JoinPath(folder, piece.folder);
    const std::string_view format = FormatNameOf(file, piece);
    if (piece.size == 0 || format == kUnknownFormat) {
        if (piece.size > 0) {
            console.Warn("注意：" + piece.folder +
                         " 的格式未知（不是 cpio 档案，也不是已知的压缩格式），按原样保存为文件");
        }
        CopyToNewFile(file, piece.offset, piece.size, target);
        return std::string(kUnknownFormat);
    }
    const std::string kept = OriginalPath(folder, piece.folder);
    const std::string record = target + ".record";
    CopyToNewFile(file, piece.offset, piece.size, kept);
    try {
        UnpackRamdisk(kept, target, record, console);
    } catch (const Halted&) {
        throw; // stopped, or too large for the disk: not a part to keep as it is
    } catch (const Failure& failure) {
        throw Failure(piece.folder + "（" + std::string(format) + "）已损坏，无法解开：" +
                      failure.what());
    }
    const std::string archive = kept + ".cpio";
    const std::string digest = WriteArchiveOf(target, record, archive);
    // The rebuilt archive is only needed for its digest.
    RemoveFile(archive);
    WriteNewFile(kept + ".sha256",
                 {reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size()});
    return std::string(format);
}

// Signatures that a change of content makes stale: the v4 boot signature and
// the AVB footer's vbmeta. Only then is the content's digest kept, to say so.
bool HasSignatures(const BootContents& contents) {
    const BootSection* signature = contents.image.Section("signature");
    return contents.tail.avb.has_value() || (signature != nullptr && signature->size > 0);
}

// The trailer is always written, even when empty, since WriteTail opens it unconditionally; vbmeta
// and avb_footer exist only when an AVB footer was found.
void WriteOriginals(File& file, const BootContents& contents, const std::string& folder) {
    CreateDirectories(JoinPath(folder, kOriginalFolder));
    const BootImage& image = contents.image;
    WriteNewFile(OriginalPath(folder, "header"), image.header);
    if (contents.kernel.mtk) {
        WriteNewFile(OriginalPath(folder, "kernel.mtk"), contents.kernel.mtk->header);
    }
    if (contents.ramdisk.mtk) {
        WriteNewFile(OriginalPath(folder, "ramdisk.mtk"), contents.ramdisk.mtk->header);
    }
    if (const BootSection* table = image.Section("vendor_ramdisk_table")) {
        CopyToNewFile(file, table->offset, table->size,
                      OriginalPath(folder, "vendor_ramdisk_table"));
    }
    const Tail& tail = contents.tail;
    CopyToNewFile(file, tail.dataEnd, tail.trailerEnd - tail.dataEnd,
                  OriginalPath(folder, "trailer"));
    if (tail.avb) {
        CopyToNewFile(file, tail.avb->vbmetaOffset, tail.avb->vbmetaSize,
                      OriginalPath(folder, "vbmeta"));
        WriteNewFile(OriginalPath(folder, "avb_footer"), tail.avb->bytes);
    }
    if (HasSignatures(contents)) {
        // Covers header and sections up to dataEnd, the same range RepackBootImage digests in the
        // new image.
        const std::string digest = DigestOfRange(file, 0, tail.dataEnd);
        WriteNewFile(OriginalPath(folder, "content.sha256"),
                     {reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size()});
    }
}

// Writes the section files and the ramdisks; returns the ramdisks' header lines.
HeaderLines WriteSections(File& file, const BootContents& contents, const std::string& folder,
                          Console& console) {
    // The ramdisk is written by UnpackRamdiskPiece, and the vendor ramdisk table is rebuilt from
    // header.txt on repack. Empty sections get no file, and a missing file repacks as an empty
    // section.
    for (const BootSection& section : contents.image.sections) {
        if (section.name == "ramdisk" || section.name == "vendor_ramdisk_table" ||
            section.size == 0) {
            continue;
        }
        const bool isKernel = section.name == "kernel";
        // The kernel file holds the payload without its MediaTek header, which is kept in
        // original/kernel.mtk.
        CopyToNewFile(file, isKernel ? contents.kernel.offset : section.offset,
                      isKernel ? contents.kernel.size : section.size,
                      JoinPath(folder, section.name));
    }
    HeaderLines lines;
    for (std::size_t i = 0; i < contents.ramdisks.size(); ++i) {
        const std::string format = UnpackRamdiskPiece(file, contents.ramdisks[i], folder, console);
        lines.emplace_back(RamdiskFormatKey(contents, i), format);
    }
    return lines;
}

// ---------------------------------------------------------------------------
// Repacking

// A piece of a section: bytes in memory or a whole file.
struct Part {
    // An empty path means the part is `bytes`; otherwise the file at `path` whose size was `size`
    // when planned.
    std::vector<std::uint8_t> bytes;
    std::string path;
    std::uint64_t size = 0;
};

Part BytesPart(std::vector<std::uint8_t> bytes) {
    const std::uint64_t size = bytes.size();
    return {std::move(bytes), {}, size};
}

Part FilePart(const std::string& path) {
    // The size is taken at planning because the header is laid out from it before any byte is
    // copied.
    return {{}, path, File::OpenRead(path).Size()};
}

struct SectionSource {
    std::vector<Part> parts;
    std::uint64_t Size() const {
        std::uint64_t size = 0;
        for (const Part& part : parts) {
            size += part.size;
        }
        return size;
    }
};

// A file whose size has changed since planning is refused, since the header already holds the
// planned size.
void WritePart(const Part& part, ByteWriter& out) {
    if (part.path.empty()) {
        out.Write(part.bytes);
        return;
    }
    File in = File::OpenRead(part.path);
    if (in.Size() != part.size) {
        throw Failure("文件在打包时被改变：" + part.path);
    }
    CopyRange(in, 0, part.size, out);
}

// The MediaTek header kept at unpacking, with its name from the text and the new size.
std::optional<Part> MtkPart(const std::string& folder,
                            const std::map<std::string, std::string>& text,
                            const std::string& section, std::uint64_t payloadSize) {
    const auto name = text.find(section + "_mtk_name");
    const std::string kept = OriginalPath(folder, section + ".mtk");
    if (name == text.end()) {
        return std::nullopt;
    }
    if (!PathKind(kept)) {
        throw Failure("header.txt 有 " + section + "_mtk_name，但缺少 " + kept);
    }
    MtkWrapper wrapper{ReadSmallFile(kept)};
    if (wrapper.header.size() != kMtkHeaderSize || payloadSize > 0xffffffffu) {
        throw Failure("MTK 头无效或 " + section + " 太大：" + kept);
    }
    const std::optional<std::string> wanted = DecodeHexEscapes(name->second);
    // Up to 32 bytes; a name of exactly 32 leaves no NUL, which Name() allows.
    if (!wanted || wanted->size() > kMtkNameSize) {
        throw Failure("header.txt 中 " + section + "_mtk_name 无效（最多 32 字节）");
    }
    // The field is rewritten only when the name differs, so an unchanged name keeps whatever bytes
    // followed its NUL.
    if (*wanted != wrapper.Name()) {
        std::memset(wrapper.header.data() + kMtkNameOffset, 0, kMtkNameSize);
        std::memcpy(wrapper.header.data() + kMtkNameOffset, wanted->data(), wanted->size());
    }
    // The size field always takes the new payload size.
    PutLe32(wrapper.header.data() + 4, static_cast<std::uint32_t>(payloadSize));
    return BytesPart(std::move(wrapper.header));
}

// Temporary files of a repack, beside its output; removed at the end.
class TemporaryFiles {
  public:
    explicit TemporaryFiles(std::string outputPath) : outputPath_(std::move(outputPath)) {}
    // Each path is the output path plus "." and the name, e.g. "out.img.ramdisk.cpio". Holding
    // each StagedPath through unique_ptr keeps the returned reference valid as the vector grows.
    const std::string& New(const std::string& name) {
        files_.push_back(std::make_unique<StagedPath>(outputPath_ + "." + name));
        return files_.back()->Path();
    }

  private:
    std::string outputPath_;
    std::vector<std::unique_ptr<StagedPath>> files_;
};

// A ramdisk file as it is; a ramdisk folder as its archive: the original
// compressed bytes while it gives the archive it was unpacked to and its
// format is unchanged, else compressed anew.
Part RamdiskPart(const std::string& folder, const std::string& name, const std::string& format,
                 TemporaryFiles& temporary, Console& console) {
    // A file stands for the ramdisk's bytes as they are; a folder is packed; anything else is an
    // error.
    const std::string path = JoinPath(folder, name);
    const std::optional<EntryKind> kind = PathKind(path);
    if (kind == EntryKind::File) {
        return FilePart(path);
    }
    if (kind != EntryKind::Directory) {
        throw Failure("缺少 ramdisk：" + path);
    }
    // The format named in header.txt must be one CompressionFromName knows, even when the original
    // bytes end up reused.
    const std::optional<CompressionFormat> compression = CompressionFromName(format);
    if (!compression) {
        throw Failure("header.txt 中 " + name + " 的压缩格式无效：" + format +
                      "（可用：none、gzip、lz4、lz4_legacy、xz、lzma、bzip2、zstd）");
    }
    const std::string kept = OriginalPath(folder, name);
    const std::string archive = temporary.New(name + ".cpio");
    const std::string digest = WriteArchiveOf(path, path + ".record", archive);
    // Without a kept digest the comparison cannot match, so the folder is always compressed anew.
    const std::string keptDigest =
        PathKind(kept + ".sha256") ? ReadDigestFile(kept + ".sha256") : std::string();
    if (digest == keptDigest && PathKind(kept)) {
        File original = File::OpenRead(kept);
        std::vector<std::uint8_t> head =
            ReadRange(original, 0, std::min<std::uint64_t>(original.Size(), 16));
        // The kept copy must also be in the format header.txt now names, so changing
        // ramdisk_format forces recompression even for an unchanged folder.
        if (DetectCompression(head) == *compression) {
            return FilePart(kept);
        }
    }
    const std::string compressed = temporary.New(name + "." + format);
    {
        File in = File::OpenRead(archive);
        File out = File::CreateFresh(compressed);
        Compress(*compression, in, out);
        out.Close();
    }
    console.Say(name + " 已改变，按 " + format + " 重新压缩");
    return FilePart(compressed);
}

struct RepackPlan {
    explicit RepackPlan(const std::string& outputPath) : temporary(outputPath) {}
    // Sources may point at files this owns, so it must outlive every write from the plan.
    TemporaryFiles temporary;
    BootImage original;
    std::map<std::string, std::string> text;
    // Keyed by section name; a section with no source is written empty.
    std::map<std::string, SectionSource> sources;
    std::vector<VendorRamdiskEntry> ramdiskTable;
};

SectionSource WrappedSource(const std::string& folder, const RepackPlan& plan,
                            const std::string& section, Part payload) {
    SectionSource source;
    if (std::optional<Part> mtk = MtkPart(folder, plan.text, section, payload.size)) {
        source.parts.push_back(std::move(*mtk));
    }
    source.parts.push_back(std::move(payload));
    return source;
}

std::string FormatText(const RepackPlan& plan, const std::string& key) {
    const auto it = plan.text.find(key);
    // A missing key gives "unknown" rather than failing here; RamdiskPart then checks the name.
    return it == plan.text.end() ? std::string(kUnknownFormat) : it->second;
}

void PlanRamdisks(const std::string& folder, RepackPlan& plan, Console& console) {
    // Boot images and vendor_boot before version 4 have one ramdisk, which may get a MediaTek
    // header.
    if (plan.original.family != BootFamily::VendorBoot || plan.original.version < 4) {
        plan.sources["ramdisk"] =
            WrappedSource(folder, plan, "ramdisk",
                          RamdiskPart(folder, "ramdisk", FormatText(plan, "ramdisk_format"),
                                      plan.temporary, console));
        return;
    }
    // Entries come from header.txt, and offsets and sizes are recomputed below so the pieces
    // follow one another from 0.
    plan.ramdiskTable = RamdiskEntriesFromText(plan.text);
    const std::vector<std::string> folders = RamdiskFolders(plan.ramdiskTable);
    SectionSource ramdisks;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < plan.ramdiskTable.size(); ++i) {
        Part part = RamdiskPart(folder, folders[i],
                                FormatText(plan, "ramdisk." + std::to_string(i) + ".format"),
                                plan.temporary, console);
        // Offsets and sizes go into 32-bit table fields; the offset is checked before this piece's
        // size is added.
        if (part.size > 0xffffffffu || offset > 0xffffffffu) {
            throw Failure("vendor ramdisk 太大：" + folders[i]);
        }
        plan.ramdiskTable[i].offset = static_cast<std::uint32_t>(offset);
        plan.ramdiskTable[i].size = static_cast<std::uint32_t>(part.size);
        offset += part.size;
        ramdisks.parts.push_back(std::move(part));
    }
    plan.sources["ramdisk"] = std::move(ramdisks);
    // The original table is the base BuildRamdiskTable writes the entries into, with the entry
    // size from header.txt, bounded by kVendorRamdiskEntryMinSize and 4096.
    const std::vector<std::uint8_t> originalTable =
        ReadSmallFile(OriginalPath(folder, "vendor_ramdisk_table"));
    const std::uint32_t entrySize =
        static_cast<std::uint32_t>(TextNumber(plan.text, "vendor_ramdisk_table_entry_size"));
    if (entrySize < kVendorRamdiskEntryMinSize || entrySize > 4096) {
        throw Failure("vendor_ramdisk_table_entry_size 无效：" + std::to_string(entrySize));
    }
    plan.sources["vendor_ramdisk_table"].parts.push_back(
        BytesPart(BuildRamdiskTable(originalTable, entrySize, plan.ramdiskTable)));
}

void PlanRepack(const std::string& folder, RepackPlan& plan, Console& console) {
    // The header is parsed with an unbounded file size so no section is judged cut short.
    const std::vector<std::uint8_t> header = ReadSmallFile(OriginalPath(folder, "header"));
    plan.original = ParseBootHeader(header, std::numeric_limits<std::uint64_t>::max());
    plan.text = ReadHeaderText(JoinPath(folder, kHeaderFile));
    CheckKnownKeys(plan.text, plan.original);
    const std::string dt = JoinPath(folder, "dt");
    // A dt file of 4 bytes or fewer is refused.
    if (PathKind(dt) && File::OpenRead(dt).Size() <= 4) {
        throw Failure("dt 太小（至少 5 字节）：" + dt);
    }
    // SectionNames is told whether a dt file exists; only listed sections with a file get a
    // source.
    for (const std::string& name : SectionNames(plan.original.family, plan.original.version,
                                                PathKind(JoinPath(folder, "dt")).has_value())) {
        const std::string path = JoinPath(folder, name);
        // Only the kernel may get a MediaTek header here; the ramdisk is planned in PlanRamdisks.
        if (name == "kernel" && PathKind(path)) {
            plan.sources[name] = WrappedSource(folder, plan, name, FilePart(path));
        } else if (name != "ramdisk" && name != "vendor_ramdisk_table" && PathKind(path)) {
            plan.sources[name].parts.push_back(FilePart(path));
        }
    }
    PlanRamdisks(folder, plan, console);
}

// Used when id_kind is missing, "kept", or anything else: the id must be exactly kBootIdSize bytes
// written as hex.
std::vector<std::uint8_t> IdFromText(const std::map<std::string, std::string>& text) {
    const auto it = text.find("id");
    std::optional<std::vector<std::uint8_t>> id;
    if (it != text.end()) {
        id = BytesOfHex(it->second);
    }
    if (!id || id->size() != kBootIdSize) {
        throw Failure("header.txt 中 id 应为 64 个十六进制数字");
    }
    return *id;
}

// recovery_dtbo_offset: the value typed in header.txt when it was changed,
// else where the section now is when the original pointed at its section.
std::uint64_t RecoveryDtboOffset(const RepackPlan& plan, const BootImage& rebuilt) {
    const std::uint64_t original = Le64(plan.original.header.data() + kRecoveryDtboOffsetField);
    const auto it = plan.text.find("recovery_dtbo_offset");
    if (it == plan.text.end()) {
        throw Failure("header.txt 缺少 recovery_dtbo_offset");
    }
    const std::optional<std::vector<std::uint8_t>> typed =
        it->second.rfind("0x", 0) == 0 ? BytesOfHex(it->second.substr(2)) : std::nullopt;
    if (!typed || typed->empty() || typed->size() > 8) {
        throw Failure("header.txt 中 recovery_dtbo_offset 应为 0x 开头的十六进制数");
    }
    std::uint64_t value = 0;
    for (const std::uint8_t b : *typed) {
        value = (value << 8) | b;
    }
    if (value != original) {
        return value;
    }
    return original == plan.original.Section("recovery_dtbo")->offset
               ? rebuilt.Section("recovery_dtbo")->offset
               : original;
}

// Writes the header and sections; returns the laid-out image.
BootImage WriteBootData(const RepackPlan& plan, File& out) {
    HeaderUpdate update;
    update.text = plan.text;
    for (const auto& [name, source] : plan.sources) {
        update.sectionSizes[name] = source.Size();
    }
    update.ramdiskTable = plan.ramdiskTable;
    std::vector<std::uint8_t> header = plan.original.header;
    ApplyHeaderText(plan.original, update, header);
    header.resize(std::max<std::size_t>(header.size(), 2 * 16384));
    // Parsing the rebuilt header gives the offsets and dataEnd the rest of the repack uses.
    BootImage rebuilt = ParseBootHeader(header, std::numeric_limits<std::uint64_t>::max());

    const std::string idKind = plan.text.count("id_kind") ? plan.text.at("id_kind") : "";
    std::optional<Digest> id;
    if (idKind == "sha1" || idKind == "sha256") {
        id.emplace(idKind == "sha1" ? DigestKind::Sha1 : DigestKind::Sha256);
    }
    NullWriter nowhere;
    ByteWriter& idWriter = id ? static_cast<ByteWriter&>(*id) : nowhere;
    out.Seek(0);
    // Placeholder only; the real header needs the id, which exists once the sections are written.
    WriteZeros(out, rebuilt.header.size());
    for (const BootSection& section : rebuilt.sections) {
        const auto source = plan.sources.find(section.name);
        TeeWriter both(out, idWriter);
        if (source != plan.sources.end()) {
            for (const Part& part : source->second.parts) {
                WritePart(part, both);
            }
        }
        std::uint8_t size[4];
        PutLe32(size, static_cast<std::uint32_t>(section.size));
        // The size goes only to the id digest, never to the file.
        idWriter.Write(size);
        // A 5000-byte section with 4096-byte pages gets 3192 zeros.
        WriteZeros(out, AlignUp(section.size, rebuilt.pageSize) - section.size);
    }
    if (rebuilt.family == BootFamily::Boot) {
        // A SHA-1 id is 20 bytes and is zero-padded to kBootIdSize by the resize.
        std::vector<std::uint8_t> idBytes = id ? id->Finish() : IdFromText(plan.text);
        idBytes.resize(kBootIdSize);
        std::memcpy(rebuilt.header.data() + kBootIdOffset, idBytes.data(), kBootIdSize);
        if (rebuilt.version >= 1) {
            PutLe64(rebuilt.header.data() + kRecoveryDtboOffsetField,
                    RecoveryDtboOffset(plan, rebuilt));
        }
    }
    out.WriteAt(0, rebuilt.header);
    return rebuilt;
}

// The final file size, and whether an AVB footer was written.
struct TailResult {
    std::uint64_t size = 0;
    bool avb = false;
};

// Writes what followed the sections after `dataEnd` (the new end of their
// data); the AVB footer's offsets move with the data.
TailResult WriteTail(const std::string& folder, const RepackPlan& plan, File& out,
                     std::uint64_t dataEnd) {
    const std::uint64_t fileSize = TextNumber(plan.text, "file_size");
    // Same clamp as ReadTail, so the footer check sees the data end unpacking saw.
    const std::uint64_t originalDataEnd = std::min(plan.original.dataEnd, fileSize);
    const Part trailer = FilePart(OriginalPath(folder, "trailer"));
    out.Seek(dataEnd);
    WritePart(trailer, out);
    const std::uint64_t trailerEnd = dataEnd + trailer.size;
    const std::string footerPath = OriginalPath(folder, "avb_footer");
    if (!PathKind(footerPath)) {
        // The image never gets smaller than file_size.
        const std::uint64_t size = std::max(fileSize, trailerEnd);
        out.SetSize(size);
        return {size, false};
    }
    std::vector<std::uint8_t> footer = ReadSmallFile(footerPath);
    const Part vbmeta = FilePart(OriginalPath(folder, "vbmeta"));
    if (footer.size() != kAvbFooterSize) {
        throw Failure("AVB 尾部无效：" + footerPath);
    }
    const std::uint64_t originalImage = Be64(footer.data() + 12);
    const std::uint64_t vbmetaOffset = Be64(footer.data() + 20);
    if (originalImage != originalDataEnd + trailer.size || vbmetaOffset < originalImage) {
        throw Failure("AVB 尾部与 trailer 不一致：" + footerPath);
    }
    const std::uint64_t alignedImage = AlignUp(originalImage, kAvbBlock);
    const std::uint64_t newVbmeta =
        vbmetaOffset % kAvbBlock == 0 && vbmetaOffset >= alignedImage
            ? AlignUp(trailerEnd, kAvbBlock) + (vbmetaOffset - alignedImage)
            : trailerEnd + (vbmetaOffset - originalImage);
    // The file ends on a 4096 boundary past vbmeta and footer, and is never smaller than
    // file_size.
    const std::uint64_t size =
        std::max(fileSize, AlignUp(newVbmeta + vbmeta.size + kAvbFooterSize, kAvbBlock));
    // The size is set before the vbmeta is written, since the vbmeta may lie past the current end.
    out.SetSize(size);
    out.Seek(newVbmeta);
    WritePart(vbmeta, out);
    // Only the original image size and the vbmeta offset change; the vbmeta size at 28 is kept.
    PutBe64(footer.data() + 12, trailerEnd);
    PutBe64(footer.data() + 20, newVbmeta);
    out.WriteAt(size - kAvbFooterSize, footer);
    return {size, true};
}

} // namespace

// Gives the lines unpacking would put in header.txt, ramdisk formats included, without writing
// anything.
HeaderLines BootImageInfo(const std::string& imagePath) {
    File file = File::OpenRead(imagePath);
    const BootContents contents = Inspect(file);
    HeaderLines lines = ContentLines(file, contents);
    for (std::size_t i = 0; i < contents.ramdisks.size(); ++i) {
        const RamdiskPiece& piece = contents.ramdisks[i];
        lines.emplace_back(RamdiskFormatKey(contents, i),
                           piece.size == 0 ? kUnknownFormat : FormatNameOf(file, piece));
    }
    return lines;
}

void UnpackBootImage(const std::string& imagePath, const std::string& folder, Console& console) {
    // Input and output folder are checked before the image is opened.
    RequireInputOutside(imagePath, folder);
    File file = File::OpenRead(imagePath);
    const BootContents contents = Inspect(file);
    // The estimate is checked before writing starts; SpaceWatch keeps watching the folder while
    // writing goes on.
    RequireSpace(folder, BytesToUnpack(file, contents));
    const SpaceWatch watch(folder);
    StagedFolder staged(folder);
    // Originals come first because UnpackRamdiskPiece unpacks each ramdisk from its copy in
    // original/.
    WriteOriginals(file, contents, staged.Path());
    HeaderLines lines = ContentLines(file, contents);
    const HeaderLines ramdisks = WriteSections(file, contents, staged.Path(), console);
    lines.insert(lines.end(), ramdisks.begin(), ramdisks.end());
    WriteHeaderText(JoinPath(staged.Path(), kHeaderFile), lines);
    // Commit comes after header.txt, once every part has been written under staged.Path().
    staged.Commit(console);
    console.Say("已解包 " + std::string(BaseName(imagePath)) + " 到 " + folder + "（" +
                (contents.image.family == BootFamily::VendorBoot ? "vendor_boot" : "boot") +
                " 头版本 " + std::to_string(contents.image.version) + "）");
}

// Plans from the folder, writes header and sections, then the tail. Whether the content changed is
// decided before Commit. The warnings report growth past file_size and signatures that no longer
// match.
void RepackBootImage(const std::string& folder, const std::string& outputPath, Console& console) {
    const SpaceWatch watch(outputPath);
    RepackPlan plan(outputPath);
    PlanRepack(folder, plan, console);
    StagedOutput output(outputPath);
    File& out = output.Output();
    const BootImage rebuilt = WriteBootData(plan, out);
    const std::uint64_t shortLastPage =
        plan.text.count("short_last_page") ? TextNumber(plan.text, "short_last_page") : 0;
    const std::uint64_t lastPadding = rebuilt.dataEnd - rebuilt.ContentEnd();
    // short_last_page trims the data end only by up to the last section's padding: padding 3192
    // and short_last_page 2288 end the data 2288 bytes early.
    const std::uint64_t dataEnd = rebuilt.dataEnd - std::min(shortLastPage, lastPadding);
    const TailResult tail = WriteTail(folder, plan, out, dataEnd);
    const std::string keptDigest = OriginalPath(folder, "content.sha256");
    // Only images unpacked with signatures have content.sha256, so only they are ever reported as
    // changed.
    const bool changed = PathKind(keptDigest) == EntryKind::File &&
                         DigestOfRange(out, 0, dataEnd) != ReadDigestFile(keptDigest);
    output.Commit();

    const std::uint64_t originalSize = TextNumber(plan.text, "file_size");
    console.Say("已生成 " + outputPath + "（" + std::to_string(tail.size) + " 字节）");
    if (tail.size > originalSize) {
        console.Warn("注意：镜像比原来的 " + std::to_string(originalSize) + " 字节大了 " +
                     std::to_string(tail.size - originalSize) + " 字节");
    }
    if (changed && tail.avb) {
        console.Warn(
            "注意：内容已改变，AVB 尾部的 vbmeta 按原样保留，其中的哈希和签名不再与镜像一致");
    }
    const BootSection* signature = rebuilt.Section("signature");
    if (changed && signature != nullptr && signature->size > 0) {
        console.Warn("注意：内容已改变，启动镜像的签名（signature）按原样保留，已不再与内容一致");
    }
}

} // namespace tandrel::kit
