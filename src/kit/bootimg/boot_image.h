// Android boot images: boot headers 0 to 4 ("ANDROID!") and vendor_boot
// headers 3 and 4 ("VNDRBOOT"). The reader checks every size and offset
// against the file; the header's fields become "key: value" lines and go back
// onto the original header bytes, so fields nobody changed keep their bytes.
#pragma once

#include "io/file.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tandrel::kit {

enum class BootFamily {
    Boot,       // versions 0 to 2: page size in the header, id, addresses
    BootV3,     // versions 3 and 4: 4096-byte pages
    VendorBoot, // vendor_boot 3 and 4
};

// One section after the header, in file order; each starts on a page.
struct BootSection {
    std::string name; // kernel, ramdisk, second, dt, recovery_dtbo, dtb, signature,
                      // vendor_ramdisk_table, bootconfig
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// An entry of vendor_boot 4's ramdisk table; offsets are within the ramdisk section.
struct VendorRamdiskEntry {
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
    std::uint32_t type = 0;
    std::string name;
    std::array<std::uint32_t, 16> boardId{};
};

inline constexpr std::uint32_t kVendorRamdiskEntryMinSize = 108;

struct BootImage {
    BootFamily family = BootFamily::Boot;
    std::uint32_t version = 0;
    std::uint32_t pageSize = 0;
    std::vector<std::uint8_t> header; // the header pages as they are in the file
    std::vector<BootSection> sections;
    std::vector<VendorRamdiskEntry> ramdiskTable; // vendor_boot 4
    std::uint64_t dataEnd = 0; // end of the last section's padding (may pass the file's end)
    std::uint64_t fileSize = 0;

    const BootSection* Section(std::string_view name) const;
    // The end of the last section that has data (of the header when none has).
    std::uint64_t ContentEnd() const;
};

// The header and layout of `file`; a Failure names what does not fit.
BootImage ReadBootImage(File& file);
// The same over header bytes alone (the fuzz target's entry): `fileSize` is
// what the sections are checked against.
BootImage ParseBootHeader(std::span<const std::uint8_t> head, std::uint64_t fileSize);

// The entries of vendor_boot 4's ramdisk table (the table section's bytes),
// each checked against the ramdisk section.
std::vector<VendorRamdiskEntry> ParseRamdiskTable(std::span<const std::uint8_t> table,
                                                  const BootImage& image);
// The entries named in header text ("ramdisk.N.name", ".type", ".board_id"),
// N counting from 0; sizes and offsets are left 0.
std::vector<VendorRamdiskEntry>
RamdiskEntriesFromText(const std::map<std::string, std::string>& text);

// The names of the sections a header of this family and version has, in file order.
std::vector<std::string> SectionNames(BootFamily family, std::uint32_t version, bool hasDt);

// Header fields as text, in header order; sizes and the id included.
using HeaderLines = std::vector<std::pair<std::string, std::string>>;
HeaderLines BootHeaderLines(const BootImage& image);

// What repack writes into the header: the edited text, the sizes of the new
// sections (by name) and the new ramdisk table.
struct HeaderUpdate {
    std::map<std::string, std::string> text;
    std::map<std::string, std::uint64_t> sectionSizes;
    std::vector<VendorRamdiskEntry> ramdiskTable;
};

// The fields of `update` applied over `header` (the original header pages of
// `image`); fields whose text is unchanged keep their bytes. The id and
// recovery_dtbo_offset are left to the caller.
void ApplyHeaderText(const BootImage& image, const HeaderUpdate& update,
                     std::vector<std::uint8_t>& header);

// The ramdisk table of vendor_boot 4, entries over the original table's bytes.
std::vector<std::uint8_t> BuildRamdiskTable(std::span<const std::uint8_t> original,
                                            std::uint32_t entrySize,
                                            const std::vector<VendorRamdiskEntry>& entries);

// Offsets of the id and of recovery_dtbo_offset in a version 0-2 header.
inline constexpr std::size_t kBootIdOffset = 576;
inline constexpr std::size_t kBootIdSize = 32;
inline constexpr std::size_t kRecoveryDtboOffsetField = 1636;

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment);

// "11.0.0" and "2021-08" from the os_version word, and back.
std::string OsVersionText(std::uint32_t word);
std::string PatchLevelText(std::uint32_t word);
std::uint32_t OsVersionWord(const std::string& version, const std::string& patchLevel);

// A header text value: printable UTF-8 as it is, other bytes as "\xHH".
std::string EscapeHeaderValue(std::string_view bytes);

} // namespace tandrel::kit
