// The boot header parser on arbitrary files: no sanitizer finding; what it
// accepts has every section and ramdisk table entry inside the file; and the
// header's own text, applied back onto it, gives the same bytes.
#include "bootimg/boot_image.h"
#include "core/failure.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <vector>

namespace {

using namespace tandrel::kit;

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void CheckLayout(const BootImage& image, std::uint64_t fileSize) {
    Require(image.header.size() <= fileSize);
    std::uint64_t next = image.header.size();
    for (const BootSection& section : image.sections) {
        Require(section.offset == next);
        Require(section.size == 0 || section.offset + section.size <= fileSize);
        next = AlignUp(section.offset + section.size, image.pageSize);
    }
    Require(next == image.dataEnd);
}

void CheckTextRoundTrip(const BootImage& image) {
    HeaderUpdate update;
    for (const auto& [key, value] : BootHeaderLines(image)) {
        update.text[key] = value;
    }
    for (const BootSection& section : image.sections) {
        update.sectionSizes[section.name] = section.size;
    }
    update.ramdiskTable = image.ramdiskTable;
    std::vector<std::uint8_t> header = image.header;
    try {
        ApplyHeaderText(image, update, header);
    } catch (const Failure&) {
        std::abort();
    }
    Require(header == image.header);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        BootImage image = ParseBootHeader(bytes, size);
        CheckLayout(image, size);
        if (const BootSection* table = image.Section("vendor_ramdisk_table")) {
            image.ramdiskTable =
                ParseRamdiskTable(bytes.subspan(table->offset, table->size), image);
            for (const VendorRamdiskEntry& entry : image.ramdiskTable) {
                Require(std::uint64_t{entry.offset} + entry.size <= image.Section("ramdisk")->size);
            }
        }
        CheckTextRoundTrip(image);
    } catch (const Failure&) {
    }
    return 0;
}
