/*
 * Parses Android boot and vendor_boot image headers, lays out their page-aligned sections, and
 * turns header fields into editable "key: value" text and back. Three field tables, one per header
 * family, drive both directions: BootHeaderLines renders each field the image's version has
 * through FieldValueText, and ApplyHeaderText writes edited values back into header bytes,
 * skipping fields whose text still matches the original. ReadBootImage reads the file's first
 * bytes, ParseBootHeader picks the family and version and checks sizes, LayOutSections places the
 * sections one after another from the header's end, and a vendor ramdisk table, when present, is
 * read and parsed. Section sizes on repack come from the section files, and the ramdisk table
 * round-trips through RamdiskEntriesFromText and BuildRamdiskTable.
 */
#include "bootimg/boot_image.h"

#include "core/digest.h"
#include "core/failure.h"
#include "core/little_endian.h"
#include "core/utf8.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tandrel::kit {
namespace {

constexpr std::uint32_t kMinPageSize = 2048;
constexpr std::uint32_t kMaxPageSize = 16384;
constexpr std::uint32_t kV3PageSize = 4096;
// Enough bytes for any header: ParseBootHeader accepts a vendor_boot header_size up to this, and
// ReadBootImage reads no more than this from the start of the file.
constexpr std::size_t kMaxHeaderBytes = 2 * kMaxPageSize;
// Minimum bytes that must be present before fields are read; each equals the end of the last field
// its family and version use in the tables below, e.g. version 0's extra_cmdline ends at 608 +
// 1024 = 1632, and vendor v4's bootconfig_size at 2124 + 4 = 2128.
constexpr std::size_t kBootV0HeaderSize = 1632;
constexpr std::size_t kBootV3HeaderSize = 1580;
constexpr std::size_t kVendorV3HeaderSize = 2112;
constexpr std::size_t kVendorV4HeaderSize = 2128;

// How a field is rendered to text and written back; Size and EntryCount values come from the
// repacked files and table rather than the text, and Id and SectionOffset are not written here at
// all.
enum class FieldKind {
    HeaderVersion, // must stay; version 0's word holds the dt size
    Number,
    Hex,
    Text,
    OsVersion, // os_version and os_patch_level from one word
    Size,      // of the section named in `section`, from the files on repack
    EntryCount,
    Id,           // computed by the caller
    SectionOffset // recovery_dtbo_offset, set by the caller
};

// One little-endian header field: byte offset, width (4 or 8 for numbers, any width for text and
// the id), the first header version that has it, and for Size fields the section whose length it
// holds.
struct FieldSpec {
    std::string_view key;
    std::uint32_t offset;
    std::uint32_t width;
    FieldKind kind;
    std::uint32_t minVersion = 0;
    std::string_view section = {};
};

// Boot header versions 0 to 2, in the order header.txt lists them; minVersion hides the
// recovery_dtbo fields before version 1 and the dtb fields before version 2.
constexpr FieldSpec kBootFields[] = {
    {"header_version", 40, 4, FieldKind::HeaderVersion},
    {"page_size", 36, 4, FieldKind::Number},
    {"kernel_size", 8, 4, FieldKind::Size, 0, "kernel"},
    {"kernel_addr", 12, 4, FieldKind::Hex},
    {"ramdisk_size", 16, 4, FieldKind::Size, 0, "ramdisk"},
    {"ramdisk_addr", 20, 4, FieldKind::Hex},
    {"second_size", 24, 4, FieldKind::Size, 0, "second"},
    {"second_addr", 28, 4, FieldKind::Hex},
    {"tags_addr", 32, 4, FieldKind::Hex},
    {"os_version", 44, 4, FieldKind::OsVersion},
    {"name", 48, 16, FieldKind::Text},
    {"cmdline", 64, 512, FieldKind::Text},
    {"id", kBootIdOffset, kBootIdSize, FieldKind::Id},
    {"extra_cmdline", 608, 1024, FieldKind::Text},
    {"recovery_dtbo_size", 1632, 4, FieldKind::Size, 1, "recovery_dtbo"},
    {"recovery_dtbo_offset", kRecoveryDtboOffsetField, 8, FieldKind::SectionOffset, 1},
    {"header_size", 1644, 4, FieldKind::Number, 1},
    {"dtb_size", 1648, 4, FieldKind::Size, 2, "dtb"},
    {"dtb_addr", 1652, 8, FieldKind::Hex, 2},
};

// Boot headers 3 and 4 have no page_size field, since their page is fixed at 4096; signature_size
// exists only from version 4.
constexpr FieldSpec kBootV3Fields[] = {
    {"header_version", 40, 4, FieldKind::HeaderVersion},
    {"kernel_size", 8, 4, FieldKind::Size, 0, "kernel"},
    {"ramdisk_size", 12, 4, FieldKind::Size, 0, "ramdisk"},
    {"os_version", 16, 4, FieldKind::OsVersion},
    {"header_size", 20, 4, FieldKind::Number},
    {"cmdline", 44, 1536, FieldKind::Text},
    {"signature_size", 1580, 4, FieldKind::Size, 4, "signature"},
};

// vendor_boot headers 3 and 4; the four fields from offset 2112 exist only in version 4, whose
// ramdisk section holds several ramdisks described by the table section.
constexpr FieldSpec kVendorFields[] = {
    {"header_version", 8, 4, FieldKind::HeaderVersion},
    {"page_size", 12, 4, FieldKind::Number},
    {"kernel_addr", 16, 4, FieldKind::Hex},
    {"ramdisk_addr", 20, 4, FieldKind::Hex},
    {"vendor_ramdisk_size", 24, 4, FieldKind::Size, 0, "ramdisk"},
    {"cmdline", 28, 2048, FieldKind::Text},
    {"tags_addr", 2076, 4, FieldKind::Hex},
    {"name", 2080, 16, FieldKind::Text},
    {"header_size", 2096, 4, FieldKind::Number},
    {"dtb_size", 2100, 4, FieldKind::Size, 0, "dtb"},
    {"dtb_addr", 2104, 8, FieldKind::Hex},
    {"vendor_ramdisk_table_size", 2112, 4, FieldKind::Size, 4, "vendor_ramdisk_table"},
    {"vendor_ramdisk_table_entry_num", 2116, 4, FieldKind::EntryCount, 4},
    {"vendor_ramdisk_table_entry_size", 2120, 4, FieldKind::Number, 4},
    {"bootconfig_size", 2124, 4, FieldKind::Size, 4, "bootconfig"},
};

// An unknown family gets an empty span, so callers then iterate over no fields.
std::span<const FieldSpec> FieldsOf(BootFamily family) {
    switch (family) {
    case BootFamily::Boot:
        return kBootFields;
    case BootFamily::BootV3:
        return kBootV3Fields;
    case BootFamily::VendorBoot:
        return kVendorFields;
    }
    return {};
}

// Names for ramdisk types 0 to 3, indexed by an entry's type; any other type is shown and parsed
// as a plain number.
constexpr std::string_view kRamdiskTypes[] = {"none", "platform", "recovery", "dlkm"};

// Width 8 reads 64 bits and any other width 32 bits, so only numeric fields are passed here.
std::uint64_t ReadField(std::span<const std::uint8_t> header, const FieldSpec& field) {
    return field.width == 8 ? Le64(header.data() + field.offset)
                            : Le32(header.data() + field.offset);
}

// For 4-byte fields the value is cut to 32 bits, which is why ParseFieldNumber and
// SectionSizeField range-check values before they arrive here.
void WriteField(std::span<std::uint8_t> header, const FieldSpec& field, std::uint64_t value) {
    if (field.width == 8) {
        PutLe64(header.data() + field.offset, value);
    } else {
        PutLe32(header.data() + field.offset, static_cast<std::uint32_t>(value));
    }
}

// Prints exactly `digits` lowercase hex digits after "0x", zero-padded: HexText(0x1000, 8) gives
// "0x00001000"; digits above that count are dropped.
std::string HexText(std::uint64_t value, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "0x";
    for (int i = digits - 1; i >= 0; --i) {
        text += kDigits[(value >> (4 * i)) & 0xf];
    }
    return text;
}

// The bytes of a NUL-terminated text field (all of it when it has no NUL).
std::string_view FieldText(std::span<const std::uint8_t> header, const FieldSpec& field) {
    const char* start = reinterpret_cast<const char*>(header.data() + field.offset);
    return {start, strnlen(start, field.width)};
}

// The same text is compared with edited values in ApplyHeaderText to spot unchanged fields, so a
// field keeps its bytes only if this output is reproduced exactly. Hex fields print every digit of
// their width, e.g. an 8-byte dtb_addr as 16 digits.
std::string FieldValueText(std::span<const std::uint8_t> header, const FieldSpec& field,
                           std::uint32_t version) {
    switch (field.kind) {
    // The version comes from the caller because version 0 images may keep a dt size in this word
    // instead.
    case FieldKind::HeaderVersion:
        return std::to_string(version);
    case FieldKind::Hex:
    case FieldKind::SectionOffset:
        return HexText(ReadField(header, field), field.width * 2);
    case FieldKind::Text:
        return EscapeHeaderValue(FieldText(header, field));
    case FieldKind::Id:
        return HexOf(header.subspan(field.offset, field.width));
    // Only the os_version half; BootHeaderLines adds os_patch_level from the same word.
    case FieldKind::OsVersion:
        return OsVersionText(Le32(header.data() + field.offset));
    // Number, Size and EntryCount fields print in decimal.
    default:
        return std::to_string(ReadField(header, field));
    }
}

// Accepts decimal or 0x/0X-prefixed hex and requires the whole text to be consumed: "0x10" gives
// 16, while "12a", a bare "0x", signs, spaces, empty text or values past 64 bits throw.
std::uint64_t ParseNumber(const std::string& key, const std::string& text) {
    std::uint64_t value = 0;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* begin = text.data() + (hex ? 2 : 0);
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(begin, end, value, hex ? 16 : 10);
    if (text.empty() || error != std::errc() || stop != end) {
        throw Failure("header.txt 中 " + key + " 的值不是数字：" + text);
    }
    return value;
}

// 4-byte fields reject values above 0xffffffff instead of letting WriteField truncate them.
std::uint64_t ParseFieldNumber(const FieldSpec& field, const std::string& text) {
    const std::uint64_t value = ParseNumber(std::string(field.key), text);
    if (field.width == 4 && value > 0xffffffffu) {
        throw Failure("header.txt 中 " + std::string(field.key) + " 超出 32 位：" + text);
    }
    return value;
}

// A field missing from header.txt is an error rather than a reset to zero.
const std::string& RequiredText(const std::map<std::string, std::string>& text,
                                const std::string& key) {
    const auto it = text.find(key);
    if (it == text.end()) {
        throw Failure("header.txt 缺少 " + key);
    }
    return it->second;
}

// Decodes the \xNN escapes EscapeHeaderValue produces, then zero-fills the whole field before
// copying, so shorter new text leaves none of the old value behind.
void ApplyTextField(const FieldSpec& field, const std::string& value,
                    std::span<std::uint8_t> header) {
    const std::optional<std::string> bytes = DecodeHexEscapes(value);
    if (!bytes) {
        throw Failure("header.txt 中 " + std::string(field.key) + " 含有无效的 \\ 转义：" + value);
    }
    // A field may be filled to its end, without a terminating NUL.
    const std::size_t limit = field.width;
    if (bytes->size() > limit) {
        throw Failure("header.txt 中 " + std::string(field.key) + " 太长（最多 " +
                      std::to_string(limit) + " 字节，现有 " + std::to_string(bytes->size()) +
                      "）");
    }
    std::memset(header.data() + field.offset, 0, field.width);
    std::memcpy(header.data() + field.offset, bytes->data(), bytes->size());
}

// A section missing from the map counts as size 0, i.e. absent; every Size field is 4 bytes wide,
// so anything larger is refused.
std::uint32_t SectionSizeField(const std::map<std::string, std::uint64_t>& sizes,
                               std::string_view section) {
    const auto it = sizes.find(std::string(section));
    const std::uint64_t size = it == sizes.end() ? 0 : it->second;
    if (size > 0xffffffffu) {
        throw Failure(std::string(section) + " 太大（" + std::to_string(size) +
                      " 字节），启动镜像的区段最多 4 GiB");
    }
    return static_cast<std::uint32_t>(size);
}

// Accepts only powers of two from 2048 to 16384; zero gets its own message.
void CheckPageSize(std::uint32_t pageSize) {
    if (pageSize == 0) {
        throw Failure("启动镜像头中的页大小为 0");
    }
    if ((pageSize & (pageSize - 1)) != 0 || pageSize < kMinPageSize || pageSize > kMaxPageSize) {
        throw Failure("启动镜像头中的页大小无效：" + std::to_string(pageSize) +
                      "（应为 2048 到 16384 之间的 2 的幂）");
    }
}

// Called with the end of the furthest field before any fixed-offset read.
void RequireHeaderBytes(std::span<const std::uint8_t> head, std::size_t needed) {
    if (head.size() < needed) {
        throw Failure("启动镜像头不完整：需要 " + std::to_string(needed) + " 字节，文件只有 " +
                      std::to_string(head.size()) + " 字节");
    }
}

// dt has no Size field in the tables; its size is the word at offset 40, which version 0 shares
// with header_version. A name with no matching Size field gives 0.
std::uint64_t SectionSizeFromHeader(const BootImage& image, std::span<const std::uint8_t> head,
                                    const std::string& name) {
    if (name == "dt") {
        return Le32(head.data() + 40);
    }
    for (const FieldSpec& field : FieldsOf(image.family)) {
        if (field.kind == FieldKind::Size && field.section == name) {
            return ReadField(head, field);
        }
    }
    return 0;
}

// Version 0 images of some vendors keep a device tree's size where later
// versions have header_version.
bool HasDtSize(std::uint32_t word40) {
    // A word of 0 to 4 is taken as a version, anything larger as a size.
    return word40 > 4;
}

// Places each section at a running offset that starts right after the header bytes and advances by
// the section's size rounded up to the page, so sections start on page boundaries and empty ones
// take no space but still get an entry. E.g. page 4096, header 4096, kernel 10000 bytes: kernel at
// 4096, ramdisk at 4096 + 12288 = 16384. dataEnd ends as the padded end of the last section.
void LayOutSections(BootImage& image, std::span<const std::uint8_t> head) {
    const bool hasDt = image.family == BootFamily::Boot && HasDtSize(Le32(head.data() + 40));
    std::uint64_t offset = image.header.size();
    for (const std::string& name : SectionNames(image.family, image.version, hasDt)) {
        const std::uint64_t size = SectionSizeFromHeader(image, head, name);
        // Only non-empty sections must fit; comparing size with fileSize - offset avoids overflow
        // in offset + size.
        if (size > 0 && (offset > image.fileSize || size > image.fileSize - offset)) {
            throw Failure("启动镜像的 " + name + " 区段（偏移 " + std::to_string(offset) + "，" +
                          std::to_string(size) + " 字节）超出文件末尾（文件 " +
                          std::to_string(image.fileSize) + " 字节）");
        }
        image.sections.push_back({name, offset, size});
        offset += AlignUp(size, image.pageSize);
    }
    image.dataEnd = offset;
}

} // namespace

// Linear search; nullptr when this family and version have no section of that name.
const BootSection* BootImage::Section(std::string_view name) const {
    for (const BootSection& section : sections) {
        if (section.name == name) {
            return &section;
        }
    }
    return nullptr;
}

// Unpadded end of the last non-empty section, or the header's end when every section is empty;
// unlike dataEnd it leaves out that section's page padding.
std::uint64_t BootImage::ContentEnd() const {
    std::uint64_t end = header.size();
    for (const BootSection& section : sections) {
        if (section.size > 0) {
            end = section.offset + section.size;
        }
    }
    return end;
}

// `alignment` must be nonzero: AlignUp(1580, 4096) is 4096, while AlignUp(8192, 4096) stays 8192.
std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Order is file order after the header, which LayOutSections relies on; dt sits between second and
// recovery_dtbo and appears only when word 40 held a size.
std::vector<std::string> SectionNames(BootFamily family, std::uint32_t version, bool hasDt) {
    switch (family) {
    case BootFamily::Boot: {
        std::vector<std::string> names = {"kernel", "ramdisk", "second"};
        if (hasDt) {
            names.emplace_back("dt");
        }
        if (version >= 1) {
            names.emplace_back("recovery_dtbo");
        }
        if (version >= 2) {
            names.emplace_back("dtb");
        }
        return names;
    }
    case BootFamily::BootV3:
        return version >= 4 ? std::vector<std::string>{"kernel", "ramdisk", "signature"}
                            : std::vector<std::string>{"kernel", "ramdisk"};
    case BootFamily::VendorBoot:
        return version >= 4 ? std::vector<std::string>{"ramdisk", "dtb", "vendor_ramdisk_table",
                                                       "bootconfig"}
                            : std::vector<std::string>{"ramdisk", "dtb"};
    }
    return {};
}

// Picks the family from the 8-byte magic: ANDROID! with word 40 at most 2, or holding a dt size,
// is a boot header with its own page size; versions 3 and 4 use a fixed 4096-byte page; VNDRBOOT
// must be version 3 or 4, its header taking header_size rounded up to the page. `head` holds the
// file's first bytes.
BootImage ParseBootHeader(std::span<const std::uint8_t> head, std::uint64_t fileSize) {
    BootImage image;
    image.fileSize = fileSize;
    RequireHeaderBytes(head, 8);
    const std::string_view magic(reinterpret_cast<const char*>(head.data()), 8);
    std::size_t headerBytes = 0;
    if (magic == "ANDROID!") {
        // Every ANDROID! header needs 1580 bytes before its version is known, which covers word 40
        // and every v3 field.
        RequireHeaderBytes(head, kBootV3HeaderSize);
        const std::uint32_t word40 = Le32(head.data() + 40);
        image.version = HasDtSize(word40) ? 0 : word40;
        if (image.version <= 2) {
            image.family = BootFamily::Boot;
            image.pageSize = Le32(head.data() + 36);
            CheckPageSize(image.pageSize);
            headerBytes = image.pageSize;
            // 1648 and 1660 are where version 1's header_size and version 2's dtb_addr end.
            RequireHeaderBytes(head, image.version == 0   ? kBootV0HeaderSize
                                     : image.version == 1 ? 1648
                                                          : 1660);
        } else {
            image.family = BootFamily::BootV3;
            image.pageSize = kV3PageSize;
            // The header fills one whole 4096-byte page, so the kernel starts at 4096.
            headerBytes = kV3PageSize;
            RequireHeaderBytes(head,
                               image.version >= 4 ? kBootV3HeaderSize + 4 : kBootV3HeaderSize);
        }
    } else if (magic == "VNDRBOOT") {
        RequireHeaderBytes(head, 16);
        image.family = BootFamily::VendorBoot;
        image.version = Le32(head.data() + 8);
        if (image.version != 3 && image.version != 4) {
            throw Failure("不支持的 vendor_boot 头版本：" + std::to_string(image.version));
        }
        const std::size_t minimum = image.version == 4 ? kVendorV4HeaderSize : kVendorV3HeaderSize;
        RequireHeaderBytes(head, minimum);
        image.pageSize = Le32(head.data() + 12);
        CheckPageSize(image.pageSize);
        // header_size may exceed the fields known here, but at most two maximum pages, so the
        // padded header still fits in what ReadBootImage reads.
        const std::uint32_t headerSize = Le32(head.data() + 2096);
        if (headerSize < minimum || headerSize > kMaxHeaderBytes) {
            throw Failure("vendor_boot 头大小无效：" + std::to_string(headerSize));
        }
        headerBytes = AlignUp(headerSize, image.pageSize);
    } else {
        throw Failure("不是 Android 启动镜像（没有 ANDROID! 或 VNDRBOOT 标记）");
    }
    if (image.version > 4) {
        throw Failure("不支持的启动镜像头版本：" + std::to_string(image.version));
    }
    // A short file gets a message naming the header size; the next check guards a caller that
    // passes a shorter `head`.
    if (headerBytes > fileSize) {
        throw Failure("启动镜像头不完整：头占 " + std::to_string(headerBytes) + " 字节，文件只有 " +
                      std::to_string(fileSize) + " 字节");
    }
    RequireHeaderBytes(head, headerBytes);
    // The copy keeps every byte up to the first section, page padding included.
    image.header.assign(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(headerBytes));
    LayOutSections(image, head);
    return image;
}

// Entry count and entry size come from the vendor v4 header words at 2116 and 2120; entries are
// entrySize bytes apart, which may exceed the fields read here. Each entry's offset and size are
// relative to the ramdisk section and must fit inside it.
std::vector<VendorRamdiskEntry> ParseRamdiskTable(std::span<const std::uint8_t> table,
                                                  const BootImage& image) {
    const std::uint32_t count = Le32(image.header.data() + 2116);
    const std::uint32_t entrySize = Le32(image.header.data() + 2120);
    if (entrySize < kVendorRamdiskEntryMinSize) {
        throw Failure("vendor ramdisk 表的条目大小无效：" + std::to_string(entrySize));
    }
    // 64-bit product so a huge count times entry size cannot wrap.
    if (static_cast<std::uint64_t>(count) * entrySize > table.size()) {
        throw Failure("vendor ramdisk 表的 " + std::to_string(count) + " 个条目超出表的大小（" +
                      std::to_string(table.size()) + " 字节）");
    }
    const std::uint64_t ramdiskSize = image.Section("ramdisk")->size;
    std::vector<VendorRamdiskEntry> entries;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* p = table.data() + static_cast<std::size_t>(i) * entrySize;
        VendorRamdiskEntry entry;
        entry.size = Le32(p);
        entry.offset = Le32(p + 4);
        entry.type = Le32(p + 8);
        // The name is a 32-byte field, NUL-terminated unless full; board id words follow at byte
        // 44.
        entry.name.assign(reinterpret_cast<const char*>(p + 12),
                          strnlen(reinterpret_cast<const char*>(p + 12), 32));
        for (std::size_t w = 0; w < entry.boardId.size(); ++w) {
            entry.boardId[w] = Le32(p + 44 + 4 * w);
        }
        if (static_cast<std::uint64_t>(entry.offset) + entry.size > ramdiskSize) {
            throw Failure("vendor ramdisk 表第 " + std::to_string(i) + " 项（偏移 " +
                          std::to_string(entry.offset) + "，" + std::to_string(entry.size) +
                          " 字节）超出 ramdisk 区段（" + std::to_string(ramdiskSize) + " 字节）");
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Reads at most kMaxHeaderBytes from the start, fewer for a short file, then reads the ramdisk
// table only when the layout has one, i.e. vendor_boot version 4.
BootImage ReadBootImage(File& file) {
    const std::uint64_t fileSize = file.Size();
    std::vector<std::uint8_t> head(
        static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kMaxHeaderBytes)));
    file.ReadExactAt(0, head);
    BootImage image = ParseBootHeader(head, fileSize);
    if (const BootSection* table = image.Section("vendor_ramdisk_table")) {
        // Caps the table at 1 MiB before allocating a buffer sized from the header.
        if (table->size > (1u << 20)) {
            throw Failure("vendor ramdisk 表太大：" + std::to_string(table->size) + " 字节");
        }
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(table->size));
        file.ReadExactAt(table->offset, bytes);
        image.ramdiskTable = ParseRamdiskTable(bytes, image);
    }
    return image;
}

// Lines follow field-table order after an image line naming the family; fields newer than the
// image's version are left out, matching what ApplyHeaderText skips. Extra lines: os_patch_level
// after os_version, dt_size after header_version when a dt section exists, page_size for boot
// v3/v4, and ramdisk.N.* lines per table entry.
HeaderLines BootHeaderLines(const BootImage& image) {
    HeaderLines lines;
    lines.emplace_back("image", image.family == BootFamily::VendorBoot ? "vendor_boot" : "boot");
    const std::span<const std::uint8_t> header = image.header;
    for (const FieldSpec& field : FieldsOf(image.family)) {
        if (field.minVersion > image.version) {
            continue;
        }
        lines.emplace_back(std::string(field.key), FieldValueText(header, field, image.version));
        if (field.kind == FieldKind::OsVersion) {
            lines.emplace_back("os_patch_level",
                               PatchLevelText(Le32(header.data() + field.offset)));
        }
        if (field.kind == FieldKind::HeaderVersion && image.Section("dt") != nullptr) {
            lines.emplace_back("dt_size", std::to_string(image.Section("dt")->size));
        }
    }
    // This page_size line is for information only; kBootV3Fields has no page_size, so
    // ApplyHeaderText never reads it back.
    if (image.family == BootFamily::BootV3) {
        lines.emplace_back("page_size", std::to_string(image.pageSize));
    }
    // Entries are numbered from 0 without gaps, which RamdiskEntriesFromText relies on to stop at
    // the first missing name.
    for (std::size_t i = 0; i < image.ramdiskTable.size(); ++i) {
        const VendorRamdiskEntry& entry = image.ramdiskTable[i];
        const std::string prefix = "ramdisk." + std::to_string(i) + ".";
        lines.emplace_back(prefix + "name", EscapeHeaderValue(entry.name));
        lines.emplace_back(prefix + "type", entry.type < std::size(kRamdiskTypes)
                                                ? std::string(kRamdiskTypes[entry.type])
                                                : std::to_string(entry.type));
        // Board id words are written as space-separated 8-digit hex.
        std::string board;
        for (const std::uint32_t word : entry.boardId) {
            board += (board.empty() ? "" : " ") + HexText(word, 8);
        }
        lines.emplace_back(prefix + "board_id", board);
        lines.emplace_back(prefix + "size", std::to_string(entry.size));
        lines.emplace_back(prefix + "offset", std::to_string(entry.offset));
    }
    return lines;
}

// Writes header.txt values into `header`; a field is rewritten only when its text differs from
// what FieldValueText gives for the original, so fields left alone keep whatever bytes `header`
// already holds, including bytes after a text field's NUL. Size and entry-count fields come from
// the repacked files and table; id and recovery_dtbo_offset are left for the caller.
void ApplyHeaderText(const BootImage& image, const HeaderUpdate& update,
                     std::vector<std::uint8_t>& header) {
    const std::span<const std::uint8_t> original = image.header;
    for (const FieldSpec& field : FieldsOf(image.family)) {
        if (field.minVersion > image.version) {
            continue;
        }
        const std::string key(field.key);
        switch (field.kind) {
        case FieldKind::HeaderVersion:
            if (RequiredText(update.text, key) != std::to_string(image.version)) {
                throw Failure("header_version 不能修改（原为 " + std::to_string(image.version) +
                              "）");
            }
            // In version 0 the same word carries the dt size, rewritten from the dt file's size, 0
            // when there is none.
            if (image.family == BootFamily::Boot && image.version == 0) {
                PutLe32(header.data() + 40, SectionSizeField(update.sectionSizes, "dt"));
            }
            break;
        case FieldKind::Size:
            WriteField(header, field, SectionSizeField(update.sectionSizes, field.section));
            break;
        case FieldKind::EntryCount:
            // The count follows the ramdisk.N blocks, so adding or removing a block changes it.
            WriteField(header, field, update.ramdiskTable.size());
            break;
        case FieldKind::Id:
        case FieldKind::SectionOffset:
            break;
        default: {
            const std::string& value = RequiredText(update.text, key);
            // os_version counts as unchanged only when os_patch_level is unchanged too, as both
            // share one word.
            if (value == FieldValueText(original, field, image.version) &&
                (field.kind != FieldKind::OsVersion ||
                 RequiredText(update.text, "os_patch_level") ==
                     PatchLevelText(Le32(original.data() + field.offset)))) {
                break;
            }
            if (field.kind == FieldKind::Text) {
                ApplyTextField(field, value, header);
            } else if (field.kind == FieldKind::OsVersion) {
                WriteField(header, field,
                           OsVersionWord(value, RequiredText(update.text, "os_patch_level")));
            } else {
                WriteField(header, field, ParseFieldNumber(field, value));
            }
        }
        }
    }
}

// Starts from the original table bytes, so each entry's bytes past the known fields survive, and
// entries beyond the original count start as zeros. The name is rewritten only when it differs,
// keeping old bytes after its NUL otherwise; a name is cut at 32 bytes, and a full 32-byte name
// leaves no NUL.
std::vector<std::uint8_t> BuildRamdiskTable(std::span<const std::uint8_t> original,
                                            std::uint32_t entrySize,
                                            const std::vector<VendorRamdiskEntry>& entries) {
    std::vector<std::uint8_t> table(entries.size() * entrySize);
    std::memcpy(table.data(), original.data(), std::min(original.size(), table.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const VendorRamdiskEntry& entry = entries[i];
        std::uint8_t* p = table.data() + i * entrySize;
        PutLe32(p, entry.size);
        PutLe32(p + 4, entry.offset);
        PutLe32(p + 8, entry.type);
        const std::string_view current(reinterpret_cast<const char*>(p + 12),
                                       strnlen(reinterpret_cast<const char*>(p + 12), 32));
        if (current != entry.name) {
            std::memset(p + 12, 0, 32);
            std::memcpy(p + 12, entry.name.data(), std::min<std::size_t>(entry.name.size(), 32));
        }
        for (std::size_t w = 0; w < entry.boardId.size(); ++w) {
            PutLe32(p + 44 + 4 * w, entry.boardId[w]);
        }
    }
    return table;
}

// Collects ramdisk.0.*, ramdisk.1.* and so on until the first index with no name line, so a gap
// ends the table there. A type is one of the known names or a number; board_id is space-separated
// numbers, each within 32 bits.
std::vector<VendorRamdiskEntry>
RamdiskEntriesFromText(const std::map<std::string, std::string>& text) {
    std::vector<VendorRamdiskEntry> entries;
    for (std::size_t i = 0;; ++i) {
        const std::string prefix = "ramdisk." + std::to_string(i) + ".";
        const auto name = text.find(prefix + "name");
        if (name == text.end()) {
            return entries;
        }
        VendorRamdiskEntry entry;
        const std::optional<std::string> bytes = DecodeHexEscapes(name->second);
        if (!bytes || bytes->size() > 32) {
            throw Failure("header.txt 中 " + prefix + "name 无效（最多 32 字节）：" + name->second);
        }
        entry.name = *bytes;
        const std::string& type = RequiredText(text, prefix + "type");
        const auto known = std::find(std::begin(kRamdiskTypes), std::end(kRamdiskTypes), type);
        entry.type = known != std::end(kRamdiskTypes)
                         ? static_cast<std::uint32_t>(known - std::begin(kRamdiskTypes))
                         : static_cast<std::uint32_t>(ParseNumber(prefix + "type", type));
        const std::string& board = RequiredText(text, prefix + "board_id");
        std::size_t word = 0;
        std::size_t start = 0;
        // Each space ends a number, so a leading space or two spaces in a row give an empty number
        // that ParseNumber rejects; a single trailing space ends the loop harmlessly.
        while (start < board.size()) {
            std::size_t end = board.find(' ', start);
            end = end == std::string::npos ? board.size() : end;
            // Checked before storing, so one number too many is refused rather than written past
            // the array.
            if (word == entry.boardId.size()) {
                throw Failure("header.txt 中 " + prefix + "board_id 多于 16 个数");
            }
            const std::uint64_t value =
                ParseNumber(prefix + "board_id", board.substr(start, end - start));
            if (value > 0xffffffffu) {
                throw Failure("header.txt 中 " + prefix + "board_id 超出 32 位：" + board);
            }
            entry.boardId[word++] = static_cast<std::uint32_t>(value);
            start = end + 1;
        }
        entries.push_back(std::move(entry));
    }
}

// The word keeps the version in its top 21 bits as three 7-bit parts and the patch level in the
// low 11 bits: (11 << 25) | (21 << 4) | 5 prints here as "11.0.0".
std::string OsVersionText(std::uint32_t word) {
    const std::uint32_t version = word >> 11;
    return std::to_string((version >> 14) & 0x7f) + "." + std::to_string((version >> 7) & 0x7f) +
           "." + std::to_string(version & 0x7f);
}

// Year is 2000 plus bits 4 to 10 and month the low 4 bits, zero-padded: a level of (21 << 4) | 5
// prints "2021-05".
std::string PatchLevelText(std::uint32_t word) {
    const std::uint32_t level = word & 0x7ff;
    const std::uint32_t month = level & 0xf;
    return std::to_string(2000 + (level >> 4)) + (month < 10 ? "-0" : "-") + std::to_string(month);
}

namespace {

// "A.B.C" or "YYYY-MM": numbers split by `separator`, each within `limits`.
std::vector<std::uint32_t> SplitNumbers(const std::string& key, const std::string& text,
                                        char separator, std::vector<std::uint32_t> limits) {
    // Requires exactly limits.size() parts, each non-empty, all decimal digits and within its own
    // limit: "11.0.0" with limits {127, 127, 127} gives {11, 0, 0}, while "11.0", "11..0" or
    // "128.0.0" throw.
    std::vector<std::uint32_t> numbers;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == separator) {
            std::uint32_t value = 0;
            const auto [end, error] = std::from_chars(text.data() + start, text.data() + i, value);
            if (start == i || error != std::errc() || end != text.data() + i ||
                numbers.size() >= limits.size() || value > limits[numbers.size()]) {
                throw Failure("header.txt 中 " + key + " 的值无效：" + text);
            }
            numbers.push_back(value);
            start = i + 1;
        }
    }
    if (numbers.size() != limits.size()) {
        throw Failure("header.txt 中 " + key + " 的值无效：" + text);
    }
    return numbers;
}

} // namespace

// Inverse of OsVersionText and PatchLevelText; years 2000 to 2127 fill exactly the 7 bits above
// the month. "11.0.0" with "2021-05" gives (11 << 25) | (21 << 4) | 5.
std::uint32_t OsVersionWord(const std::string& version, const std::string& patchLevel) {
    const auto v = SplitNumbers("os_version", version, '.', {127, 127, 127});
    const auto p = SplitNumbers("os_patch_level", patchLevel, '-', {2127, 15});
    if (p[0] < 2000) {
        throw Failure("header.txt 中 os_patch_level 的年份应在 2000 到 2127 之间：" + patchLevel);
    }
    return (v[0] << 25) | (v[1] << 18) | (v[2] << 11) | ((p[0] - 2000) << 4) | p[1];
}

// Keeps each value on one header.txt line: valid UTF-8 passes through except control characters,
// DEL and backslash, and a final space is escaped too. Each such byte, and each byte of invalid
// UTF-8, becomes \x with two lowercase hex digits, so a tab becomes "\x09"; ApplyTextField and
// RamdiskEntriesFromText decode these with DecodeHexEscapes.
std::string EscapeHeaderValue(std::string_view bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Char c = DecodeUtf8At(bytes, i);
        const bool lastSpace = bytes[i] == ' ' && i + 1 == bytes.size();
        if (!c.codePoint || *c.codePoint < 0x20 || *c.codePoint == 0x7f || *c.codePoint == '\\' ||
            lastSpace) {
            text += "\\x" + HexText(static_cast<std::uint8_t>(bytes[i]), 2).substr(2);
            ++i;
            continue;
        }
        text.append(bytes.substr(i, c.length));
        i += c.length;
    }
    return text;
}

} // namespace tandrel::kit
