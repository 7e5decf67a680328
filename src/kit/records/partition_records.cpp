/*
 * Reads and writes the per-partition record files kept in a config folder, one text file per kind:
 * parameters, fs_config, file_contexts, symlinks, hardlinks, special_files, names and xattrs. Each
 * record is a line of space-separated fields. Byte strings go through EscapeRecordField, so
 * spaces, control bytes, backslashes and invalid UTF-8 become \xHH escapes, and an empty field is
 * a lone "-". Reading goes through RecordReader, which splits lines and reports errors with the
 * file and line number. Writing stages all the files before committing any of them.
 */
#include "records/partition_records.h"

#include "core/failure.h"
#include "core/utf8.h"
#include "io/file.h"
#include "io/path.h"
#include "io/staged_output.h"
#include "records/safe_names.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <span>

namespace tandrel::kit {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// An empty field is written as a lone "-" (a real "-" is escaped).
constexpr std::string_view kEmptyField = "-";

// Writes one byte as \xHH in lower case; e.g. 0x20 becomes \x20.
void AppendEscaped(std::string& out, std::uint8_t byte) {
    out += "\\x";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0xF];
}

// Splits on single spaces and drops empty fields, so a run of spaces counts as one separator; e.g.
// "a  b" gives a and b. at runs up to size inclusive so the last field is taken, and tabs are not
// separators.
std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at <= line.size();) {
        const std::size_t space = std::min(line.find(' ', at), line.size());
        if (space > at) {
            fields.push_back(line.substr(at, space - at));
        }
        at = space + 1;
    }
    return fields;
}

// from_chars must consume the whole text, so "12x", an empty string and a value out of T's range
// are all refused; a "+" sign or a base prefix such as 0x is not accepted.
template <typename T> std::optional<T> ParseNumber(std::string_view text, int base) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// The leading 0 marks octal; e.g. mode 493 gives 0755, and 0 gives 00.
std::string OctalMode(std::uint32_t mode) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, mode, 8).ptr;
    return "0" + std::string(digits, end);
}

// E.g. 255 gives 0xff.
std::string HexNumber(std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    return "0x" + std::string(digits, end);
}

// "SECONDS.NANOSECONDS", nanoseconds with nine digits.
std::string TimeText(const FileTime& time) {
    char fraction[16];
    // The modulo keeps a count of a second or more to nine digits, which is the form ParseTime
    // requires.
    std::snprintf(fraction, sizeof fraction, ".%09u", time.nanoseconds % 1000000000u);
    return std::to_string(time.seconds) + fraction;
}

std::optional<FileTime> ParseTime(std::string_view text) {
    const std::size_t dot = text.find('.');
    // Exactly nine digits must follow the dot (size - dot == 10); e.g. 12.000000500 gives 12 s and
    // 500 ns, and 12.5 is refused.
    if (dot == std::string_view::npos || text.size() - dot != 10) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> seconds = ParseNumber<std::int64_t>(text.substr(0, dot), 10);
    const std::optional<std::uint32_t> nanoseconds =
        ParseNumber<std::uint32_t>(text.substr(dot + 1), 10);
    if (!seconds || !nanoseconds) {
        return std::nullopt;
    }
    return FileTime{*seconds, *nanoseconds};
}

// One record file being read: its lines, and failures naming file and line.
class RecordReader {
  public:
    RecordReader(std::string path, std::string text)
        : path_(std::move(path)), text_(std::move(text)) {}

    // Calls `parse` with the fields of every line that is not blank.
    template <typename Parse> void ForEachLine(Parse parse) {
        // Lines split on \n, and a trailing \r is dropped; lineNumber_ counts blank lines too, so
        // Malformed reports the line's number in the file.
        std::size_t at = 0;
        while (at < text_.size()) {
            std::size_t end = text_.find('\n', at);
            end = end == std::string::npos ? text_.size() : end;
            std::string_view line(text_.data() + at, end - at);
            ++lineNumber_;
            at = end + 1;
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            // Lines holding only spaces and tabs are skipped.
            if (line.find_first_not_of(" \t") != std::string_view::npos) {
                parse(line);
            }
        }
    }

    // Names the line last passed to parse, since lineNumber_ is advanced before the call.
    [[noreturn]] void Malformed() const {
        throw Failure("记录文件格式错误：" + path_ + " 第 " + std::to_string(lineNumber_) + " 行");
    }

    std::string Field(std::string_view field) const {
        std::optional<std::string> bytes = UnescapeRecordField(field);
        if (!bytes) {
            Malformed();
        }
        return *std::move(bytes);
    }

    FileTime Time(std::string_view text) const {
        const std::optional<FileTime> time = ParseTime(text);
        if (!time) {
            Malformed();
        }
        return *time;
    }

    template <typename T> T Number(std::string_view text, int base) const {
        const std::optional<T> value = ParseNumber<T>(text, base);
        if (!value) {
            Malformed();
        }
        return *value;
    }

    // The line's fields unescaped; exactly `count` of them.
    std::vector<std::string> Fields(std::string_view line, std::size_t count) const {
        const std::vector<std::string_view> raw = SplitFields(line);
        if (raw.size() != count) {
            Malformed();
        }
        std::vector<std::string> fields;
        for (const std::string_view field : raw) {
            fields.push_back(Field(field));
        }
        return fields;
    }

  private:
    std::string path_;
    std::string text_;
    std::size_t lineNumber_ = 0;
};

// Reads the whole file in one call, sized from the file's current length.
std::string ReadWholeText(const std::string& path) {
    File file = File::OpenRead(path);
    std::string text(static_cast<std::size_t>(file.Size()), '\0');
    file.ReadExactAt(0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    return text;
}

// The reader of a record file; an absent file reads as empty.
RecordReader OpenRecord(const std::string& configDir, const std::string& name,
                        std::string_view suffix) {
    const std::string path = RecordFilePath(configDir, name, suffix);
    // Anything that is not a regular file, including a folder, reads as empty text and so yields
    // no records.
    return RecordReader(path, PathKind(path) == EntryKind::File ? ReadWholeText(path) : "");
}

void ReadParameters(RecordReader reader, PartitionRecords& records) {
    reader.ForEachLine([&](std::string_view line) {
        const std::size_t colon = line.find(':');
        // A line needs a non-empty key before its first colon; the value keeps any later colons
        // and loses only one space after the first.
        if (colon == std::string_view::npos || colon == 0) {
            reader.Malformed();
        }
        std::string_view value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        records.parameters.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    });
}

void ReadFsConfig(RecordReader reader, PartitionRecords& records) {
    reader.ForEachLine([&](std::string_view line) {
        std::vector<std::string_view> fields = SplitFields(line);
        // PATH UID GID MODE with an optional capabilities=0xHEX field; uid and gid are decimal,
        // and mode is octal and at most 07777, so it holds permission and special bits but no file
        // type.
        if (fields.size() != 4 && fields.size() != 5) {
            reader.Malformed();
        }
        FsConfigEntry entry;
        entry.path = reader.Field(fields[0]);
        entry.uid = reader.Number<std::uint32_t>(fields[1], 10);
        entry.gid = reader.Number<std::uint32_t>(fields[2], 10);
        entry.mode = reader.Number<std::uint32_t>(fields[3], 8);
        if (entry.mode > 07777) {
            reader.Malformed();
        }
        if (fields.size() == 5) {
            // Must match what FsConfigText writes; e.g. capabilities=0x1000 gives a mask of
            // 0x1000.
            constexpr std::string_view prefix = "capabilities=0x";
            if (!fields[4].starts_with(prefix)) {
                reader.Malformed();
            }
            entry.capabilities = reader.Number<std::uint64_t>(fields[4].substr(prefix.size()), 16);
        }
        records.fsConfig.push_back(std::move(entry));
    });
}

void ReadSpecialFiles(RecordReader reader, PartitionRecords& records) {
    reader.ForEachLine([&](std::string_view line) {
        const std::vector<std::string_view> fields = SplitFields(line);
        // The type must be exactly one of the characters c, b, p or s; major and minor are
        // decimal, and an optional fifth field is the time.
        if ((fields.size() != 4 && fields.size() != 5) || fields[1].size() != 1 ||
            std::string_view("cbps").find(fields[1][0]) == std::string_view::npos) {
            reader.Malformed();
        }
        SpecialFileEntry entry{reader.Field(fields[0]), fields[1][0],
                               reader.Number<std::uint32_t>(fields[2], 10),
                               reader.Number<std::uint32_t>(fields[3], 10), std::nullopt};
        if (fields.size() == 5) {
            entry.time = reader.Time(fields[4]);
        }
        records.specialFiles.push_back(std::move(entry));
    });
}

void ReadSymlinks(RecordReader reader, PartitionRecords& records) {
    reader.ForEachLine([&](std::string_view line) {
        const std::vector<std::string_view> fields = SplitFields(line);
        // PATH TARGET, with an optional third field for the time.
        if (fields.size() != 2 && fields.size() != 3) {
            reader.Malformed();
        }
        SymlinkEntry entry{reader.Field(fields[0]), reader.Field(fields[1]), std::nullopt};
        if (fields.size() == 3) {
            entry.time = reader.Time(fields[2]);
        }
        records.symlinks.push_back(std::move(entry));
    });
}

// Records of two fields (path and one more), read into `entries`.
template <typename Entry> void ReadPairs(RecordReader reader, std::vector<Entry>& entries) {
    reader.ForEachLine([&](std::string_view line) {
        std::vector<std::string> fields = reader.Fields(line, 2);
        entries.push_back({std::move(fields[0]), std::move(fields[1])});
    });
}

void ReadXattrs(RecordReader reader, PartitionRecords& records) {
    reader.ForEachLine([&](std::string_view line) {
        // PATH NAME VALUE, each unescaped.
        std::vector<std::string> fields = reader.Fields(line, 3);
        records.xattrs.push_back(
            {std::move(fields[0]), std::move(fields[1]), std::move(fields[2])});
    });
}

// Joins fields that are already escaped with single spaces; escaping keeps spaces out of fields,
// so SplitFields recovers them.
std::string Line(std::initializer_list<std::string_view> escapedFields) {
    std::string line;
    for (const std::string_view field : escapedFields) {
        line += line.empty() ? "" : " ";
        line += field;
    }
    return line + "\n";
}

std::string ParametersText(const PartitionRecords& records) {
    std::string text;
    for (const auto& [key, value] : records.parameters) {
        // Parameters are written unescaped as KEY: VALUE, which ReadParameters splits at the first
        // colon and one following space.
        text += key + ": " + value + "\n";
    }
    return text;
}

std::string FsConfigText(const PartitionRecords& records) {
    std::string text;
    for (const FsConfigEntry& entry : records.fsConfig) {
        std::string line = EscapeRecordField(entry.path) + " " + std::to_string(entry.uid) + " " +
                           std::to_string(entry.gid) + " " + OctalMode(entry.mode);
        // A zero mask leaves the field off, so a zero mask and an absent one read back the same.
        if (entry.capabilities != 0) {
            line += " capabilities=" + HexNumber(entry.capabilities);
        }
        text += line + "\n";
    }
    return text;
}

std::string LabelsText(const PartitionRecords& records) {
    std::string text;
    for (const LabelEntry& entry : records.labels) {
        // Labels use file_contexts escaping and absolute paths rather than record escaping, since
        // this file is read back through ParseFileContexts.
        text += EscapeFileContextsPath(LabelPathOf(entry.path)) + " " + entry.label + "\n";
    }
    return text;
}

template <typename Entry, typename Fields>
std::string PairsText(const std::vector<Entry>& entries, Fields fields) {
    std::string text;
    for (const Entry& entry : entries) {
        // fields returns the entry's two strings as a pair.
        const auto [first, second] = fields(entry);
        text += Line({EscapeRecordField(first), EscapeRecordField(second)});
    }
    return text;
}

// " TIME" when there is one.
std::string TimeField(const std::optional<FileTime>& time) {
    return time ? " " + TimeText(*time) : std::string();
}

std::string SpecialFilesText(const PartitionRecords& records) {
    std::string text;
    for (const SpecialFileEntry& entry : records.specialFiles) {
        // The type character is written raw; on reading it must be one of c, b, p or s.
        text += EscapeRecordField(entry.path) + " " + entry.type + " " +
                std::to_string(entry.major) + " " + std::to_string(entry.minor) +
                TimeField(entry.time) + "\n";
    }
    return text;
}

std::string SymlinksText(const PartitionRecords& records) {
    std::string text;
    for (const SymlinkEntry& entry : records.symlinks) {
        text += EscapeRecordField(entry.path) + " " + EscapeRecordField(entry.target) +
                TimeField(entry.time) + "\n";
    }
    return text;
}

std::string XattrsText(const PartitionRecords& records) {
    std::string text;
    for (const XattrEntry& entry : records.xattrs) {
        text += Line({EscapeRecordField(entry.path), EscapeRecordField(entry.name),
                      EscapeRecordField(entry.value)});
    }
    return text;
}

// Record files are named NAME_SUFFIX in the config folder: NAME must not
// lead out of it, be empty or hide the file like the kit's temporary ones.
void CheckRecordName(const std::string& name) {
    if (!IsUsableDerivedName(name, HostNamePolicy())) {
        throw Failure("分区名“" + EscapeRecordField(name) +
                      "”不能用作记录文件的名称（为空、以 . 开头或含有本系统不允许的字符）");
    }
}

} // namespace

std::string EscapeRecordField(std::string_view bytes) {
    // An empty string is written as the lone "-".
    if (bytes.empty()) {
        return std::string(kEmptyField);
    }
    // A real "-" becomes \x2d so that it cannot read back as empty.
    if (bytes == kEmptyField) {
        return "\\x2d";
    }
    std::string out;
    for (std::size_t at = 0; at < bytes.size();) {
        const auto byte = static_cast<std::uint8_t>(bytes[at]);
        // Printable ASCII other than space and backslash is kept as is, except a "#" at the start
        // of the field, which is escaped.
        const bool plain = byte > 0x20 && byte < 0x7F && byte != '\\' && !(at == 0 && byte == '#');
        if (plain) {
            out += static_cast<char>(byte);
            ++at;
            continue;
        }
        // A byte of 0x80 or above is kept together with the rest of its character when
        // DecodeUtf8At yields a code point; a control byte, a space, a backslash or a byte of a
        // broken sequence becomes \xHH.
        const Utf8Char decoded = DecodeUtf8At(bytes, at);
        if (byte >= 0x80 && decoded.codePoint) {
            out.append(bytes.substr(at, decoded.length));
            at += decoded.length;
            continue;
        }
        AppendEscaped(out, byte);
        ++at;
    }
    return out;
}

std::optional<std::string> UnescapeRecordField(std::string_view field) {
    // Only a lone "-" means empty; other fields have their \xHH escapes decoded, and a field
    // DecodeHexEscapes refuses gives nothing.
    if (field == kEmptyField) {
        return std::string();
    }
    return DecodeHexEscapes(field);
}

// Linear search that returns the first match, so with a duplicate key the earlier value wins.
std::optional<std::string> PartitionRecords::Parameter(std::string_view key) const {
    for (const auto& [name, value] : parameters) {
        if (name == key) {
            return value;
        }
    }
    return std::nullopt;
}

std::string RecordFilePath(const std::string& configDir, const std::string& name,
                           std::string_view suffix) {
    // The name is checked here, so every read and write path refuses an unusable name.
    CheckRecordName(name);
    return JoinPath(configDir, name + "_" + std::string(suffix));
}

bool HasPartitionRecords(const std::string& configDir, const std::string& name) {
    // Only the parameters file decides whether records exist.
    return PathKind(RecordFilePath(configDir, name, "parameters")) == EntryKind::File;
}

void WritePartitionRecords(const std::string& configDir, const std::string& name,
                           const PartitionRecords& records) {
    // Checked before the folder is created, so an unusable name creates nothing.
    CheckRecordName(name);
    CreateDirectories(configDir);
    const std::pair<std::string_view, std::string> texts[] = {
        {"parameters", ParametersText(records)},
        {"fs_config", FsConfigText(records)},
        {"file_contexts", LabelsText(records)},
        {"symlinks", SymlinksText(records)},
        {"hardlinks",
         PairsText(records.hardLinks,
                   [](const HardLinkEntry& e) { return std::pair(e.path, e.firstPath); })},
        {"special_files", SpecialFilesText(records)},
        {"names",
         PairsText(records.storedNames,
                   [](const StoredNameEntry& e) { return std::pair(e.path, e.storedPath); })},
        {"xattrs", XattrsText(records)},
    };
    // Every record is complete before any replaces its older self.
    std::vector<std::unique_ptr<StagedOutput>> outputs;
    // Files are staged in the table's order; if building or writing any of them throws, nothing
    // has been committed yet.
    for (const auto& [suffix, text] : texts) {
        outputs.push_back(std::make_unique<StagedOutput>(RecordFilePath(configDir, name, suffix)));
        outputs.back()->Output().Write(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    for (const auto& output : outputs) {
        output->Commit();
    }
}

PartitionRecords ReadPartitionRecords(const std::string& configDir, const std::string& name) {
    PartitionRecords records;
    // file_contexts is not read here, so labels stay empty; ReadLabelRules reads that file on its
    // own.
    ReadParameters(OpenRecord(configDir, name, "parameters"), records);
    ReadFsConfig(OpenRecord(configDir, name, "fs_config"), records);
    ReadSymlinks(OpenRecord(configDir, name, "symlinks"), records);
    ReadPairs(OpenRecord(configDir, name, "hardlinks"), records.hardLinks);
    ReadSpecialFiles(OpenRecord(configDir, name, "special_files"), records);
    ReadPairs(OpenRecord(configDir, name, "names"), records.storedNames);
    ReadXattrs(OpenRecord(configDir, name, "xattrs"), records);
    return records;
}

std::vector<FileContextRule> ReadLabelRules(const std::string& configDir, const std::string& name) {
    const std::string path = RecordFilePath(configDir, name, "file_contexts");
    if (PathKind(path) != EntryKind::File) {
        return {};
    }
    try {
        // Parse failures are rethrown with the file's path in front.
        return ParseFileContexts(ReadWholeText(path));
    } catch (const Failure& failure) {
        throw Failure(path + "：" + failure.what());
    }
}

// Trims leading and trailing slashes but keeps at least one character; e.g. /system/ gives system,
// / and // give /, and an empty string gives /.
std::string RecordRootPath(std::string_view mountPoint) {
    while (mountPoint.size() > 1 && mountPoint.front() == '/') {
        mountPoint.remove_prefix(1);
    }
    while (mountPoint.size() > 1 && mountPoint.back() == '/') {
        mountPoint.remove_suffix(1);
    }
    return mountPoint.empty() ? "/" : std::string(mountPoint);
}

// Children of the root have no leading slash; e.g. parent / and name etc give etc, while parent
// system gives system/etc.
std::string RecordChildPath(std::string_view parent, std::string_view name) {
    return parent == "/" ? std::string(name) : std::string(parent) + "/" + std::string(name);
}

// Turns a record path into the absolute form used in file_contexts; e.g. system/bin gives
// /system/bin.
std::string LabelPathOf(std::string_view recordPath) {
    return recordPath == "/" ? "/" : "/" + std::string(recordPath);
}

} // namespace tandrel::kit
