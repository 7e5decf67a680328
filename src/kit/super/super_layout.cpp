/*
 * Turns super metadata into "key: value" text lines and reads such text back into a SuperLayout.
 * SuperInfoLines describes a whole image. LayoutOfSlot and LayoutRecordText produce a record for
 * one slot that gives every partition an image name and a size. ReadLayoutRecord parses a record
 * through LayoutReader, which sends each line to a handler that fills one shared SuperLayout and
 * then checks the result in Finish. On reading, order matters: a group must come before any
 * partition naming it, and extents follow the partition they belong to. AddMetadataLines writes in
 * exactly that order.
 */
#include "super/super_layout.h"

#include "core/failure.h"
#include "io/file.h"
#include "records/partition_records.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace tandrel::kit {
namespace {

// Fields are joined with single spaces and are not escaped here. Callers escape names first,
// because the reader splits on every space.
std::string Fields(std::initializer_list<std::string> fields) {
    std::string text;
    for (const std::string& field : fields) {
        text += (text.empty() ? "" : " ") + field;
    }
    return text;
}

std::string YesNo(bool value) {
    return value ? "yes" : "no";
}

const char* ExtentTypeName(LpExtentType type) {
    return type == LpExtentType::Linear ? "linear" : "zero";
}

KeyValueLines GeometryLines(const LpGeometry& geometry) {
    return {{"metadata_max_size", std::to_string(geometry.metadataMaxSize)},
            {"metadata_slot_count", std::to_string(geometry.slotCount)},
            {"logical_block_size", std::to_string(geometry.logicalBlockSize)}};
}

// The metadata's lines; each partition line ends with its image when
// `images` is given, and is followed by its extents.
void AddMetadataLines(KeyValueLines& lines, const LpMetadata& metadata,
                      const std::vector<std::string>* images) {
    // Each line's field order matches what LayoutReader expects. A block device line has 6 fields
    // with the name first. A group line has 3. A partition line has 4, or 5 when `images` is
    // given, which is how a record is written. An extent line has 4.
    lines.emplace_back("header_version", LpVersionText(metadata.minorVersion));
    lines.emplace_back("header_flags", LpFlagsText(metadata.flags));
    for (const LpBlockDevice& device : metadata.blockDevices) {
        lines.emplace_back(
            "block_device",
            Fields({EscapeRecordField(device.name), std::to_string(device.firstLogicalSector),
                    std::to_string(device.alignment), std::to_string(device.alignmentOffset),
                    std::to_string(device.size), LpFlagsText(device.flags)}));
    }
    for (const LpGroup& group : metadata.groups) {
        lines.emplace_back("group", Fields({EscapeRecordField(group.name), LpFlagsText(group.flags),
                                            std::to_string(group.maximumSize)}));
    }
    for (std::size_t i = 0; i < metadata.partitions.size(); ++i) {
        const LpPartition& partition = metadata.partitions[i];
        std::string value =
            Fields({EscapeRecordField(partition.name), LpFlagsText(partition.attributes),
                    EscapeRecordField(metadata.groups[partition.group].name),
                    std::to_string(metadata.PartitionSize(i))});
        if (images != nullptr) {
            value += " " + EscapeRecordField((*images)[i]);
        }
        lines.emplace_back("partition", value);
        for (std::uint32_t e = 0; e < partition.extentCount; ++e) {
            const LpExtent& extent = metadata.extents[partition.firstExtent + e];
            lines.emplace_back(
                "extent",
                Fields({ExtentTypeName(extent.type), std::to_string(extent.sectors),
                        std::to_string(extent.targetData), std::to_string(extent.targetSource)}));
        }
    }
}

// Reads a record line by line; every error names the file and the line.
class LayoutReader {
  public:
    explicit LayoutReader(std::string path) : path_(std::move(path)) {}

    // A trailing "\r" is dropped so that CRLF files read the same. Blank and whitespace-only lines
    // are skipped but still counted, so error line numbers match the file. A last line without a
    // newline is handled by treating the end of the text as its end.
    SuperLayout Read() {
        const std::string text = ReadText();
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end;
            std::string_view line(text.data() + start, end - start);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            ++lineNumber_;
            if (line.find_first_not_of(" \t") != std::string_view::npos) {
                ReadLine(line);
            }
            start = end + 1;
        }
        return Finish();
    }

  private:
    [[noreturn]] void Malformed(const std::string& why) const {
        throw Failure("记录文件格式错误：" + path_ + " 第 " + std::to_string(lineNumber_) +
                      " 行：" + why);
    }

    std::string ReadText() const {
        File file = File::OpenRead(path_);
        // The size is checked before the whole file is read into memory, and records over 16 MiB
        // are refused.
        if (file.Size() > kMaxRecordSize) {
            throw Failure("记录文件太大：" + path_);
        }
        std::string text(static_cast<std::size_t>(file.Size()), '\0');
        file.ReadExactAt(0, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
        return text;
    }

    // The value is split on every single space, so two spaces in a row produce an empty field that
    // still counts. Example: "a  b" has 3 fields and "a " has 2. An empty value gives one empty
    // field.
    std::vector<std::string_view> Split(std::string_view value, std::size_t count) const {
        std::vector<std::string_view> fields;
        std::size_t start = 0;
        while (start <= value.size()) {
            const std::size_t space = std::min(value.find(' ', start), value.size());
            fields.push_back(value.substr(start, space - start));
            start = space + 1;
        }
        if (fields.size() != count) {
            Malformed("应有 " + std::to_string(count) + " 个字段，实有 " +
                      std::to_string(fields.size()) + " 个");
        }
        return fields;
    }

    // The number must be decimal or start with a lowercase "0x" for hex, and every character must
    // be a digit. Example: "0x1F" gives 31. "0x", "12a", "-1" and values that overflow T are all
    // Malformed.
    template <typename T> T Number(std::string_view text) const {
        const bool hex = text.starts_with("0x");
        const std::string_view digits = hex ? text.substr(2) : text;
        T value = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
            Malformed("不是可用的数：" + std::string(text));
        }
        return value;
    }

    // A field that fails to unescape is rejected, and so is one that unescapes to an empty name.
    std::string Name(std::string_view field) const {
        std::optional<std::string> name = UnescapeRecordField(field);
        if (!name || name->empty()) {
            Malformed("名称不可用：" + std::string(field));
        }
        return *std::move(name);
    }

    bool YesOrNo(std::string_view value) const {
        if (value != "yes" && value != "no") {
            Malformed("应为 yes 或 no");
        }
        return value == "yes";
    }

    // Only the three listed texts pass, so the last character is the minor version. Example:
    // "10.2" gives 2.
    std::uint16_t Version(std::string_view value) const {
        if (value != "10.0" && value != "10.1" && value != "10.2") {
            Malformed("不支持的元数据版本 " + std::string(value));
        }
        return static_cast<std::uint16_t>(value.back() - '0');
    }

    // seen_ rejects a second occurrence of a single-value key, and Finish later checks it for the
    // required keys.
    void Once(const std::string& key) {
        if (!seen_.insert(key).second) {
            Malformed(key + " 出现了两次");
        }
    }

    // The key ends at the first ": ", so the value may itself contain further ": ".
    void ReadLine(std::string_view line) {
        const std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos) {
            Malformed("应为“键: 值”");
        }
        const std::string key(line.substr(0, colon));
        const std::string_view value = line.substr(colon + 2);
        const auto handler = Handlers().find(key);
        if (handler == Handlers().end()) {
            Malformed("未知的键 " + key);
        }
        handler->second(*this, value);
    }

    using Handler = std::function<void(LayoutReader&, std::string_view)>;
    // The map is built once and shared by every reader. Single-value keys go through Once.
    // block_device, group, partition and extent may repeat, and each occurrence appends to its
    // table.
    static const std::map<std::string, Handler>& Handlers() {
        static const std::map<std::string, Handler> handlers = {
            {"metadata_max_size",
             [](LayoutReader& r, std::string_view v) {
                 r.Once("metadata_max_size");
                 r.layout_.geometry.metadataMaxSize = r.Number<std::uint32_t>(v);
             }},
            {"metadata_slot_count",
             [](LayoutReader& r, std::string_view v) {
                 r.Once("metadata_slot_count");
                 r.layout_.geometry.slotCount = r.Number<std::uint32_t>(v);
             }},
            {"logical_block_size",
             [](LayoutReader& r, std::string_view v) {
                 r.Once("logical_block_size");
                 r.layout_.geometry.logicalBlockSize = r.Number<std::uint32_t>(v);
             }},
            {"header_version",
             [](LayoutReader& r, std::string_view v) {
                 r.Once("header_version");
                 r.layout_.metadata.minorVersion = r.Version(v);
             }},
            {"header_flags",
             [](LayoutReader& r, std::string_view v) {
                 r.Once("header_flags");
                 r.layout_.metadata.flags = r.Number<std::uint32_t>(v);
             }},
            {"sparse",
             [](LayoutReader& r, std::string_view v) {
                 r.Once("sparse");
                 r.layout_.sparse = r.YesOrNo(v);
             }},
            {"image_folder",
             [](LayoutReader& r, std::string_view v) {
                 r.Once("image_folder");
                 r.layout_.imageFolder = r.Name(v);
             }},
            {"block_device", [](LayoutReader& r, std::string_view v) { r.BlockDevice(v); }},
            {"group", [](LayoutReader& r, std::string_view v) { r.Group(v); }},
            {"partition", [](LayoutReader& r, std::string_view v) { r.Partition(v); }},
            {"extent", [](LayoutReader& r, std::string_view v) { r.Extent(v); }},
        };
        return handlers;
    }

    // The braced fields follow LpBlockDevice's member order, so f[0], the name, is placed fifth.
    void BlockDevice(std::string_view value) {
        const auto f = Split(value, 6);
        layout_.metadata.blockDevices.push_back(
            {Number<std::uint64_t>(f[1]), Number<std::uint32_t>(f[2]), Number<std::uint32_t>(f[3]),
             Number<std::uint64_t>(f[4]), Name(f[0]), Number<std::uint32_t>(f[5])});
    }

    // groupIndex_ records each group's index in groups, so later partition lines can refer to a
    // group by its name.
    void Group(std::string_view value) {
        const auto f = Split(value, 3);
        const std::string name = Name(f[0]);
        if (!groupIndex_.emplace(name, layout_.metadata.groups.size()).second) {
            Malformed("分组 " + name + " 出现了两次");
        }
        layout_.metadata.groups.push_back(
            {name, Number<std::uint32_t>(f[1]), Number<std::uint64_t>(f[2])});
    }

    // firstExtent is the current number of extents and extentCount starts at 0. The extent lines
    // that follow grow extentCount, so a partition's extents must sit directly after it. sizes and
    // images stay parallel to partitions.
    void Partition(std::string_view value) {
        const auto f = Split(value, 5);
        const std::string group = Name(f[2]);
        const auto it = groupIndex_.find(group);
        if (it == groupIndex_.end()) {
            Malformed("分组 " + group + " 没有在前面列出");
        }
        LpPartition partition;
        partition.name = Name(f[0]);
        partition.attributes = Number<std::uint32_t>(f[1]);
        partition.firstExtent = static_cast<std::uint32_t>(layout_.metadata.extents.size());
        partition.group = static_cast<std::uint32_t>(it->second);
        layout_.metadata.partitions.push_back(partition);
        layout_.sizes.push_back(Number<std::uint64_t>(f[3]));
        layout_.images.push_back(Name(f[4]));
    }

    // An extent always belongs to the most recent partition, so an extent line that comes before
    // any partition is rejected.
    void Extent(std::string_view value) {
        const auto f = Split(value, 4);
        if (layout_.metadata.partitions.empty()) {
            Malformed("区段前面没有分区");
        }
        if (f[0] != "linear" && f[0] != "zero") {
            Malformed("区段类型应为 linear 或 zero");
        }
        layout_.metadata.extents.push_back(
            {Number<std::uint64_t>(f[1]),
             f[0] == "linear" ? LpExtentType::Linear : LpExtentType::Zero,
             Number<std::uint64_t>(f[2]), Number<std::uint32_t>(f[3])});
        ++layout_.metadata.partitions.back().extentCount;
    }

    // header_flags, sparse and image_folder are optional and keep the values SuperLayout starts
    // with. The version is raised to what the flags and attributes need and is never lowered. The
    // geometry goes through SerializeGeometry and ParseGeometry so that ParseGeometry's checks
    // apply to it, and then CheckMetadata checks the tables. Any Failure from these checks is
    // rethrown with the path added.
    SuperLayout Finish() {
        for (const char* key :
             {"metadata_max_size", "metadata_slot_count", "logical_block_size", "header_version"}) {
            if (seen_.count(key) == 0) {
                throw Failure("记录文件缺少 " + std::string(key) + "：" + path_);
            }
        }
        // The version follows what the contents need (an edited attribute).
        LpMetadata& metadata = layout_.metadata;
        metadata.minorVersion = std::max(metadata.minorVersion, LpVersionNeeded(metadata));
        try {
            std::vector<std::uint8_t> geometry = SerializeGeometry(layout_.geometry);
            layout_.geometry = ParseGeometry(geometry);
            CheckMetadata(layout_.metadata, layout_.geometry);
        } catch (const Failure& failure) {
            throw Failure(std::string(failure.what()) + "：" + path_);
        }
        return std::move(layout_);
    }

    static constexpr std::uint64_t kMaxRecordSize = 16u << 20;

    std::string path_;
    std::size_t lineNumber_ = 0;
    SuperLayout layout_;
    std::set<std::string> seen_;
    // This maps each group name to its index in layout_.metadata.groups.
    std::map<std::string, std::size_t> groupIndex_;
};

} // namespace

// A slot equal to slot 0, compared field by field through LpMetadata's defaulted ==, is shown as
// same_as_slot instead of being repeated.
KeyValueLines SuperInfoLines(const SuperImage& image) {
    KeyValueLines lines = GeometryLines(image.geometry);
    lines.emplace_back("super_empty", YesNo(image.empty));
    lines.emplace_back("sparse", YesNo(image.devices.front()->IsSparse()));
    for (std::size_t slot = 0; slot < image.slots.size(); ++slot) {
        lines.emplace_back("slot", std::to_string(slot));
        if (slot > 0 && image.slots[slot] == image.slots.front()) {
            lines.emplace_back("same_as_slot", "0");
            continue;
        }
        AddMetadataLines(lines, image.slots[slot], nullptr);
    }
    return lines;
}

// at() throws std::out_of_range for a slot past the end. Each image is named after its partition
// with ".img" appended, and each size is the sum of the partition's extents. imageFolder keeps its
// default.
SuperLayout LayoutOfSlot(const SuperImage& image, std::uint32_t slot) {
    SuperLayout layout;
    layout.geometry = image.geometry;
    layout.metadata = image.slots.at(slot);
    layout.sparse = image.devices.front()->IsSparse();
    for (std::size_t i = 0; i < layout.metadata.partitions.size(); ++i) {
        layout.images.push_back(layout.metadata.partitions[i].name + ".img");
        layout.sizes.push_back(layout.metadata.PartitionSize(i));
    }
    return layout;
}

// The lines are written in the order geometry, sparse, image_folder, then the metadata. Each is
// written as "key: value" plus a newline, which is the format ReadLayoutRecord parses.
std::string LayoutRecordText(const SuperLayout& layout) {
    KeyValueLines lines = GeometryLines(layout.geometry);
    lines.emplace_back("sparse", YesNo(layout.sparse));
    lines.emplace_back("image_folder", EscapeRecordField(layout.imageFolder));
    AddMetadataLines(lines, layout.metadata, &layout.images);
    std::string text;
    for (const auto& [key, value] : lines) {
        text += key + ": " + value + "\n";
    }
    return text;
}

SuperLayout ReadLayoutRecord(const std::string& path) {
    return LayoutReader(path).Read();
}

} // namespace tandrel::kit
