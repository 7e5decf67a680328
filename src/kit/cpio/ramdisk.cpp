/*
 * Turns a compressed ramdisk into a folder plus a text record, and turns them back into a ramdisk.
 * Unpacking decompresses through ExpansionLimit and reads entries with CpioReader. FolderUnpacker
 * writes files and folders into a staged folder, and LineText turns each entry into one record
 * line; symlinks, devices and trailers exist only in the record. Packing parses the record with
 * RecordParser and has ArchivePlanner compare it with the folder: lines whose files are gone are
 * dropped and unrecorded files and folders are added. WriteEntry then streams each planned entry
 * through CpioWriter, taking sizes and crc sums from the files at that moment.
 */
#include "cpio/ramdisk.h"

#include "console/progress.h"
#include "core/failure.h"
#include "core/halt.h"
#include "cpio/cpio_archive.h"
#include "io/file.h"
#include "io/path.h"
#include "io/staged_folder.h"
#include "io/staged_output.h"
#include "io/volume.h"
#include "records/partition_records.h"
#include "records/safe_names.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <tuple>

namespace tandrel::kit {
namespace {

constexpr std::size_t kMaxSymlinkTarget = 4096;
constexpr std::size_t kCopyChunk = std::size_t{256} << 10;

// The order must match kTypes, because InfoOf indexes that table by the enum's value.
enum class EntryType {
    File,
    Link,
    Directory,
    Symlink,
    CharDevice,
    BlockDevice,
    Fifo,
    Socket,
    Trailer
};

struct TypeInfo {
    EntryType type;
    std::string_view word;
    std::uint32_t modeBits;
};

// Link shares kCpioFile's bits, and TypeOfMode returns the first match, so a regular file's mode
// always reads as File. Trailer's 0 is skipped there.
constexpr TypeInfo kTypes[] = {
    {EntryType::File, "file", kCpioFile},
    {EntryType::Link, "link", kCpioFile},
    {EntryType::Directory, "dir", kCpioDirectory},
    {EntryType::Symlink, "symlink", kCpioSymlink},
    {EntryType::CharDevice, "char", kCpioCharDevice},
    {EntryType::BlockDevice, "block", kCpioBlockDevice},
    {EntryType::Fifo, "fifo", kCpioFifo},
    {EntryType::Socket, "socket", kCpioSocket},
    {EntryType::Trailer, "trailer", 0},
};

const TypeInfo& InfoOf(EntryType type) {
    return kTypes[static_cast<std::size_t>(type)];
}

// The type of an entry's mode, a regular file taken as File.
EntryType TypeOfMode(std::uint32_t mode) {
    for (const TypeInfo& info : kTypes) {
        if (info.type != EntryType::Trailer && info.modeBits == (mode & kCpioTypeMask)) {
            return info.type;
        }
    }
    throw Failure("cpio 条目的文件类型未知");
}

// One line of the record.
struct RecordLine {
    std::string name;
    EntryType type = EntryType::File;
    CpioHeader header; // mode with the type bits; size and check are worked out when written
    // Symlinks only: the link's target, which the record holds in place of a file.
    std::string target;
    // Links only: the name of the earlier entry whose file holds the data.
    std::string first;
    // Stored path in the folder, set only when it differs from the entry's path.
    std::string stored;
    bool data = true; // whether the header carries the file's data
    // Set for lines that have no inode of their own; GiveInodes then gives them one.
    bool newInode = false;
    // Trailers only: zero bytes that follow them.
    std::uint64_t padding = 0;
    CpioFormat format = CpioFormat::Newc;
    bool upperCaseHex = false;
};

bool CarriesDataByDefault(EntryType type) {
    return type != EntryType::Link;
}

// Keeps permission, set-id and sticky bits only: mode 0100755 gives "0755".
std::string OctalMode(std::uint32_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Fields are separated by single spaces: name, type word, octal permissions, uid, gid, mtime,
// nlink, ino, dev as major:minor and rdev as major:minor, followed by key=value extras.
std::string LineText(const RecordLine& line) {
    const CpioHeader& h = line.header;
    std::string text = EscapeRecordField(line.name) + " " + std::string(InfoOf(line.type).word) +
                       " " + OctalMode(h.mode) + " " + std::to_string(h.uid) + " " +
                       std::to_string(h.gid) + " " + std::to_string(h.mtime) + " " +
                       std::to_string(h.nlink) + " " + std::to_string(h.ino) + " " +
                       std::to_string(h.devMajor) + ":" + std::to_string(h.devMinor) + " " +
                       std::to_string(h.rdevMajor) + ":" + std::to_string(h.rdevMinor);
    // Values are escaped; keys are written as they stand.
    const auto extra = [&text](std::string_view key, std::string_view value) {
        text += " " + std::string(key) + "=" + EscapeRecordField(value);
    };
    if (line.type == EntryType::Symlink) {
        extra("target", line.target);
    }
    if (line.type == EntryType::Link) {
        extra("first", line.first);
    }
    // data= is written only when it differs from the default, which is yes for File and no for
    // Link. An empty file in a hard-link group therefore shows data=no.
    if ((line.type == EntryType::File || line.type == EntryType::Link) &&
        line.data != CarriesDataByDefault(line.type)) {
        extra("data", line.data ? "yes" : "no");
    }
    if (!line.stored.empty()) {
        extra("stored", line.stored);
    }
    // padding= is always written for trailers, even when it is 0; format and hex are written only
    // when not the default.
    if (line.type == EntryType::Trailer) {
        extra("padding", std::to_string(line.padding));
        if (line.format == CpioFormat::Crc) {
            extra("format", "crc");
        }
        if (line.upperCaseHex) {
            extra("hex", "upper");
        }
    }
    return text + "\n";
}

// Reads record lines, naming the file and line of a malformed one.
class RecordParser {
  public:
    RecordParser(const std::string& path, std::size_t number, std::string_view text)
        : path_(path), number_(number), text_(text) {}

    // Splits on every single space, so two spaces in a row give an empty field.
    RecordLine Parse() const {
        std::vector<std::string_view> fields;
        for (std::size_t at = 0; at <= text_.size();) {
            const std::size_t space = std::min(text_.find(' ', at), text_.size());
            fields.push_back(text_.substr(at, space - at));
            at = space + 1;
        }
        // Either a three-field line (name, type, permissions) such as one added by hand, or a full
        // line of at least 10 fields.
        if (fields.size() != 3 && fields.size() < 10) {
            Malformed();
        }
        RecordLine line;
        line.name = Unescaped(fields[0]);
        line.type = Type(fields[1]);
        const std::uint32_t permissions = Number(fields[2], 8);
        if (permissions > 07777) {
            Malformed();
        }
        // The type bits come from the type word; a trailer gets only the permissions.
        line.header.mode = InfoOf(line.type).modeBits | permissions;
        line.data = CarriesDataByDefault(line.type);
        // A short line gets nlink 1, zero for the other numbers, and newInode so that GiveInodes
        // assigns it an inode.
        if (fields.size() == 3) {
            line.header.nlink = 1;
            line.newInode = true;
            return line;
        }
        CpioHeader& h = line.header;
        h.uid = Number(fields[3], 10);
        h.gid = Number(fields[4], 10);
        h.mtime = Number(fields[5], 10);
        h.nlink = Number(fields[6], 10);
        h.ino = Number(fields[7], 10);
        Device(fields[8], h.devMajor, h.devMinor);
        Device(fields[9], h.rdevMajor, h.rdevMinor);
        for (std::size_t i = 10; i < fields.size(); ++i) {
            Extra(fields[i], line);
        }
        // A link line must have first=, and Extra accepts first= only on link lines, so together a
        // line has it exactly when it is a link.
        if ((line.type == EntryType::Link) == line.first.empty()) {
            Malformed();
        }
        return line;
    }

  private:
    [[noreturn]] void Malformed() const {
        throw Failure("记录文件 " + path_ + " 第 " + std::to_string(number_) + " 行的格式不对：" +
                      std::string(text_));
    }

    std::string Unescaped(std::string_view field) const {
        std::optional<std::string> bytes = UnescapeRecordField(field);
        if (!bytes) {
            Malformed();
        }
        return *std::move(bytes);
    }

    EntryType Type(std::string_view word) const {
        for (const TypeInfo& info : kTypes) {
            if (info.word == word) {
                return info.type;
            }
        }
        Malformed();
    }

    // from_chars takes no sign or prefix and reports a value too big for 32 bits; requiring the
    // whole text to be used refuses input like "12x".
    std::uint32_t Number(std::string_view text, int base) const {
        std::uint32_t value = 0;
        const auto [end, error] =
            std::from_chars(text.data(), text.data() + text.size(), value, base);
        if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
            Malformed();
        }
        return value;
    }

    // Parses "major:minor", for example "0:0".
    void Device(std::string_view text, std::uint32_t& major, std::uint32_t& minor) const {
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) {
            Malformed();
        }
        major = Number(text.substr(0, colon), 10);
        minor = Number(text.substr(colon + 1), 10);
    }

    // Each key is accepted only with a value or type it applies to; anything else is malformed.
    // When a key repeats, the last one wins.
    void Extra(std::string_view field, RecordLine& line) const {
        const std::size_t equals = field.find('=');
        if (equals == std::string_view::npos) {
            Malformed();
        }
        const std::string_view key = field.substr(0, equals);
        const std::string value = Unescaped(field.substr(equals + 1));
        if (key == "target" && line.type == EntryType::Symlink) {
            line.target = value;
        } else if (key == "first" && line.type == EntryType::Link) {
            line.first = value;
        } else if (key == "data" && (value == "yes" || value == "no")) {
            line.data = value == "yes";
        } else if (key == "stored" && !value.empty()) {
            line.stored = value;
        } else if (key == "padding" && line.type == EntryType::Trailer) {
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), line.padding);
            if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
                Malformed();
            }
        } else if (key == "format" && value == "crc") {
            line.format = CpioFormat::Crc;
        } else if (key == "hex" && value == "upper") {
            line.upperCaseHex = true;
        } else {
            Malformed();
        }
    }

    const std::string& path_;
    std::size_t number_;
    std::string_view text_;
};

// The whole file is read at once. A trailing '\r' is dropped so CRLF files parse. Empty lines are
// skipped but still counted, so line numbers in messages match the file.
std::vector<RecordLine> ReadRecord(const std::string& path) {
    File file = File::OpenRead(path);
    std::string text(static_cast<std::size_t>(file.Size()), '\0');
    file.ReadExactAt(0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    std::vector<RecordLine> lines;
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line(text.data() + at, end - at);
        ++number;
        at = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!line.empty()) {
            lines.push_back(RecordParser(path, number, line).Parse());
        }
    }
    return lines;
}

// "a/b/c" gives "a/b"; a name with no '/' gives "", the root.
std::string ParentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string LastNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ChildOf(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

// `stored` ('/'-separated, relative to `root`) as a path on this system.
std::string HostPath(const std::string& root, const std::string& stored) {
    std::string path = root;
    for (std::size_t at = 0; at < stored.size();) {
        const std::size_t slash = std::min(stored.find('/', at), stored.size());
        path = JoinPath(path, std::string_view(stored).substr(at, slash - at));
        at = slash + 1;
    }
    return path;
}

struct UnpackCounts {
    std::uint64_t files = 0;
    std::uint64_t folders = 0;
    std::uint64_t links = 0;
    std::uint64_t recordOnly = 0;
    std::uint64_t archives = 0;
};

// Puts entries into the folder and makes their record lines.
class FolderUnpacker {
  public:
    explicit FolderUnpacker(std::string root) : root_(std::move(root)) {}

    // Trailers are checked first because their mode has no type. The upper-case-hex flag collects
    // over the whole archive, goes onto its trailer's line, and is then reset for the next
    // archive.
    RecordLine Add(const CpioEntry& entry, CpioReader& reader) {
        RecordLine line;
        line.name = entry.name;
        line.header = entry.header;
        archiveUpperCaseHex_ = archiveUpperCaseHex_ || entry.upperCaseHex;
        if (entry.IsTrailer()) {
            line.type = EntryType::Trailer;
            line.padding = entry.padding;
            line.format = entry.format;
            line.upperCaseHex = archiveUpperCaseHex_;
            archiveUpperCaseHex_ = false;
            ++counts_.archives;
            return line;
        }
        const std::string path = CpioRelativePath(entry.name);
        line.type = TypeOfMode(entry.header.mode);
        // Only the root folder (for example a "." entry) may have an empty path; StoredDirectory
        // maps it to "", so no stored= is written.
        if (path.empty() && line.type != EntryType::Directory) {
            throw Failure("cpio 条目的名称为空，却不是文件夹：" + EscapeRecordField(entry.name));
        }
        // Only files and symlinks may carry bytes; every other type must have fileSize 0.
        if (line.type != EntryType::File && line.type != EntryType::Symlink &&
            entry.header.fileSize != 0) {
            throw Failure("cpio 条目 " + EscapeRecordField(entry.name) + " 不是文件，却带有数据");
        }
        std::string stored;
        switch (line.type) {
        case EntryType::Directory:
            stored = StoredDirectory(path);
            ++counts_.folders;
            break;
        case EntryType::File:
            if (AddedAsLink(entry, reader, line)) {
                return line;
            }
            stored = StoredChild(path);
            // The first name of a multi-link file is recorded under its archive, inode and device.
            // newc writers put the data on the last name, so this one often has size 0 and gets
            // data=no.
            if (entry.header.nlink > 1) {
                links_.emplace(KeyOf(entry, counts_.archives), LinkGroup{entry.name, stored});
                line.data = entry.header.fileSize > 0;
            }
            WriteFile(stored, reader);
            ++counts_.files;
            break;
        case EntryType::Symlink:
            line.target = ReadTarget(entry, reader);
            stored = StoredChild(path);
            ++counts_.recordOnly;
            break;
        default:
            stored = StoredChild(path);
            ++counts_.recordOnly;
            break;
        }
        // Differs when the StoredNameSet has to choose another name on the host, for example
        // because the name is already taken in that folder.
        if (stored != path) {
            line.stored = stored;
        }
        return line;
    }

    const UnpackCounts& Counts() const { return counts_; }

  private:
    using LinkKey = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t>;
    struct LinkGroup {
        std::string firstName;
        std::string stored;
    };

    // The archive index is part of the key so equal inode numbers in two joined archives are never
    // linked.
    static LinkKey KeyOf(const CpioEntry& entry, std::uint64_t archive) {
        return {archive, entry.header.ino, entry.header.devMajor, entry.header.devMinor};
    }

    // A further name of a file met before in this archive: a link line, and
    // its data (if any) into the first name's file.
    bool AddedAsLink(const CpioEntry& entry, CpioReader& reader, RecordLine& line) {
        // A single-link file, or the first name of a group, is not a link.
        if (entry.header.nlink <= 1) {
            return false;
        }
        const auto found = links_.find(KeyOf(entry, counts_.archives));
        if (found == links_.end()) {
            return false;
        }
        line.type = EntryType::Link;
        line.first = found->second.firstName;
        line.data = entry.header.fileSize > 0;
        // With newc's layout, the first name's file was created empty; the last name's data is
        // written to it here.
        if (line.data) {
            WriteFile(found->second.stored, reader);
        }
        ++counts_.links;
        return true;
    }

    // The stored path of folder `path`, made (with its parents) when missing.
    std::string StoredDirectory(const std::string& path) {
        // The root maps to "" and is never created.
        if (path.empty()) {
            return path;
        }
        const auto found = directories_.find(path);
        if (found != directories_.end()) {
            return found->second;
        }
        // StoredChild makes the parent first by calling back into StoredDirectory, so missing
        // parents are created top-down. The cache gives a folder seen again, or one made earlier
        // as a parent, its same stored path.
        std::string stored = StoredChild(path);
        CreateDirectories(HostPath(root_, stored));
        directories_.emplace(path, stored);
        return stored;
    }

    // A new stored path for `path` in its parent's folder.
    std::string StoredChild(const std::string& path) {
        const std::string parent = StoredDirectory(ParentOf(path));
        // One StoredNameSet per stored folder, so names need to be unique only within their
        // folder.
        StoredNameSet& taken = taken_.try_emplace(parent, HostNamePolicy()).first->second;
        return ChildOf(parent, taken.Take(LastNameOf(path)));
    }

    void WriteFile(const std::string& stored, CpioReader& reader) {
        File file = File::CreateFresh(HostPath(root_, stored));
        // Runs until ReadData returns 0, which is after exactly fileSize bytes.
        for (std::size_t count = reader.ReadData(buffer_); count > 0;
             count = reader.ReadData(buffer_)) {
            CountWrittenBytes(count);
            file.Write(std::span(buffer_).first(count));
        }
        file.Close();
    }

    // The loop ends because ReadData throws on truncated data rather than returning 0 before the
    // target is full.
    static std::string ReadTarget(const CpioEntry& entry, CpioReader& reader) {
        if (entry.header.fileSize > kMaxSymlinkTarget) {
            throw Failure("cpio 条目 " + EscapeRecordField(entry.name) + " 的链接目标过长");
        }
        std::string target(entry.header.fileSize, '\0');
        std::size_t filled = 0;
        while (filled < target.size()) {
            filled += reader.ReadData(std::span(
                reinterpret_cast<std::uint8_t*>(target.data()) + filled, target.size() - filled));
        }
        return target;
    }

    std::string root_;
    std::map<std::string, std::string> directories_; // archive path -> stored path
    std::map<std::string, StoredNameSet> taken_;     // stored folder -> its stored names
    std::map<LinkKey, LinkGroup> links_;
    bool archiveUpperCaseHex_ = false;
    UnpackCounts counts_;
    // One copy buffer reused for every file.
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kCopyChunk); // for every file
};

// What the folder holds: '/'-separated paths relative to it, links left out.
void ScanFolder(const std::string& root, const std::string& relative,
                std::map<std::string, EntryKind>& found) {
    // Recursive; anything that is neither a file nor a directory is ignored. Because the map is
    // ordered, a folder sorts before its contents ("d" before "d/x").
    for (const DirectoryEntry& entry : ListDirectory(HostPath(root, relative))) {
        if (entry.kind != EntryKind::File && entry.kind != EntryKind::Directory) {
            continue;
        }
        const std::string path = ChildOf(relative, entry.name);
        found.emplace(path, entry.kind);
        if (entry.kind == EntryKind::Directory) {
            ScanFolder(root, path, found);
        }
    }
}

// A record line planned for the archive, with where its data comes from.
struct Planned {
    RecordLine line;
    std::string path;   // relative to the archive's root
    std::string source; // stored path of the file with its data
};

// "" holds every path. "d" holds "d" and "d/x" but not "dx".
bool IsWithin(const std::string& path, const std::string& folder) {
    return folder.empty() || path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            path[folder.size()] == '/');
}

class ArchivePlanner {
  public:
    // The record and the folder are read once, here; all planning works from these snapshots.
    ArchivePlanner(const std::string& folder, const std::string& recordPath)
        : folder_(folder), lines_(ReadRecord(recordPath)) {
        ScanFolder(folder_, "", present_);
    }

    // The entries to write, in order; `changes` gets a line per entry added or left out.
    std::vector<Planned> Plan(std::vector<std::string>& changes) {
        std::vector<Planned> planned = KeptEntries(changes);
        GiveDataToFilledLinkGroups(planned);
        EndWithTrailer(planned);
        AddNewEntries(planned, changes);
        GiveInodes(planned);
        return planned;
    }

  private:
    // Files must be present as files and folders as folders, except the root. A link is kept only
    // when its first name's file was kept on an earlier line, and it takes that file as its
    // source. Symlinks, devices and trailers are always kept.
    std::vector<Planned> KeptEntries(std::vector<std::string>& changes) {
        std::vector<Planned> kept;
        std::map<std::string, std::string> fileSources; // name -> stored path, of present files
        for (RecordLine& line : lines_) {
            Planned entry{std::move(line), {}, {}};
            const EntryType type = entry.line.type;
            if (type != EntryType::Trailer) {
                entry.path = CpioRelativePath(entry.line.name);
            }
            const std::string stored = entry.line.stored.empty() ? entry.path : entry.line.stored;
            bool present = true;
            if (type == EntryType::File) {
                present = IsPresent(stored, EntryKind::File);
                if (present) {
                    fileSources[entry.line.name] = stored;
                } else {
                    // Erased so that a later link to a removed name is dropped as well.
                    fileSources.erase(entry.line.name);
                }
                entry.source = stored;
            } else if (type == EntryType::Link) {
                const auto first = fileSources.find(entry.line.first);
                present = first != fileSources.end();
                entry.source = present ? first->second : std::string();
            } else if (type == EntryType::Directory && !entry.path.empty()) {
                present = IsPresent(stored, EntryKind::Directory);
            }
            if (!present) {
                changes.push_back("移除：" + EscapeRecordField(entry.line.name));
                continue;
            }
            // Kept files and folders, with their parents, are claimed so AddNewEntries does not
            // add them again.
            if (type != EntryType::Trailer && type != EntryType::Link) {
                Claim(stored);
            }
            kept.push_back(std::move(entry));
        }
        return kept;
    }

    // Lines after the last trailer (added by hand) belong to the last archive;
    // a record without one gets a trailer.
    static void EndWithTrailer(std::vector<Planned>& planned) {
        // rotate moves the last trailer to the end and keeps everything else in order: [A, T, B,
        // C] becomes [A, B, C, T].
        const auto last = std::find_if(planned.rbegin(), planned.rend(), [](const Planned& entry) {
            return entry.line.type == EntryType::Trailer;
        });
        if (last == planned.rend()) {
            Planned trailer;
            trailer.line.name = std::string(kCpioTrailerName);
            trailer.line.type = EntryType::Trailer;
            // The added trailer has padding 0 and the newc format.
            trailer.line.header.nlink = 1;
            planned.push_back(std::move(trailer));
        } else {
            std::rotate(last.base() - 1, last.base(), planned.end());
        }
    }

    // The names of a file that was empty all came without data; once the file
    // has some, the last name carries it, as newc writers do.
    void GiveDataToFilledLinkGroups(std::vector<Planned>& planned) const {
        // For each source, the highest index without data wins, because later lines overwrite
        // earlier ones. Example: an empty file with names x and y, both data=no, now holds 10
        // bytes, so y gets data=yes.
        std::map<std::string, std::size_t> lastNames; // source -> last name without data
        std::set<std::string> carried;
        for (std::size_t i = 0; i < planned.size(); ++i) {
            const Planned& entry = planned[i];
            if (entry.line.type != EntryType::File && entry.line.type != EntryType::Link) {
                continue;
            }
            if (entry.line.data) {
                carried.insert(entry.source);
            } else {
                lastNames[entry.source] = i;
            }
        }
        for (const auto& [source, last] : lastNames) {
            if (carried.count(source) == 0 &&
                File::OpenRead(HostPath(folder_, source)).Size() > 0) {
                planned[last].line.data = true;
            }
        }
    }

    bool IsPresent(const std::string& stored, EntryKind kind) const {
        const auto found = present_.find(stored);
        return found != present_.end() && found->second == kind;
    }

    // `stored` and its parents have a record line, or lie on the way to one.
    void Claim(const std::string& stored) {
        // Stops at the first path already claimed, because its parents were claimed with it.
        for (std::string path = stored; !path.empty() && claimed_.insert(path).second;
             path = ParentOf(path)) {
        }
    }

    // Files and folders the record does not know, each after its folder's entries.
    void AddNewEntries(std::vector<Planned>& planned, std::vector<std::string>& changes) {
        // present_ is ordered, so a new folder is added before its contents. Each new entry is
        // placed after the last entry within its parent.
        for (const auto& [path, kind] : present_) {
            if (claimed_.count(path) != 0) {
                continue;
            }
            Planned entry;
            entry.path = path;
            entry.source = path;
            entry.line.name = NewEntryName(planned, path);
            const bool isFolder = kind == EntryKind::Directory;
            entry.line.type = isFolder ? EntryType::Directory : EntryType::File;
            // New entries get uid, gid and mtime 0.
            entry.line.header.mode = isFolder ? (kCpioDirectory | 0755) : (kCpioFile | 0644);
            entry.line.header.nlink = isFolder ? 2 : 1;
            entry.line.newInode = true;
            changes.push_back("新增：" + EscapeRecordField(entry.line.name));
            const std::size_t at = InsertionPoint(planned, ParentOf(path));
            planned.insert(planned.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
        }
    }

    // Right after the last entry in folder `parent`, or at the end of the last archive.
    static std::size_t InsertionPoint(const std::vector<Planned>& planned,
                                      const std::string& parent) {
        // Walking backwards, value_or keeps the first trailer found, which is the highest one.
        // When no entry lies within `parent`, the insert goes just before that trailer, into the
        // last archive.
        std::optional<std::size_t> lastTrailer;
        for (std::size_t i = planned.size(); i-- > 0;) {
            const Planned& entry = planned[i];
            if (entry.line.type == EntryType::Trailer) {
                lastTrailer = lastTrailer.value_or(i);
            } else if (IsWithin(entry.path, parent)) {
                return i + 1;
            }
        }
        return lastTrailer.value_or(planned.size());
    }

    // The name of a new entry, written like its folder's name ("./d/x" under "./d").
    static std::string NewEntryName(const std::vector<Planned>& planned, const std::string& path) {
        // Copies how the folder's own line spells it: folder "./d" gives "./d/x". With no such
        // line, or a folder name ending in '/', the plain path "d/x" is used.
        const std::string parent = ParentOf(path);
        for (const Planned& entry : planned) {
            if (!parent.empty() && entry.line.type == EntryType::Directory &&
                entry.path == parent && !entry.line.name.empty() && entry.line.name.back() != '/') {
                return entry.line.name + "/" + LastNameOf(path);
            }
        }
        return path;
    }

    // Numbers go above the highest inode in plan order: with highest 300, two new entries get 301
    // and 302. Running out throws.
    static void GiveInodes(std::vector<Planned>& planned) {
        std::uint32_t highest = 0;
        for (const Planned& entry : planned) {
            highest = std::max(highest, entry.line.header.ino);
        }
        for (Planned& entry : planned) {
            if (entry.line.newInode) {
                if (highest == std::numeric_limits<std::uint32_t>::max()) {
                    throw Failure("cpio 档案的索引节点号已用尽");
                }
                entry.line.header.ino = ++highest;
            }
        }
    }

    std::string folder_;
    std::vector<RecordLine> lines_;
    std::map<std::string, EntryKind> present_;
    std::set<std::string> claimed_;
};

// Each entry gets the format its archive's trailer names.
void ApplyArchiveFormats(std::vector<Planned>& planned) {
    // Walking backwards, each entry takes the format of the first trailer after it. EndWithTrailer
    // made the last entry a trailer, so every entry is covered.
    const RecordLine* trailer = nullptr;
    for (std::size_t i = planned.size(); i-- > 0;) {
        RecordLine& line = planned[i].line;
        if (line.type == EntryType::Trailer) {
            trailer = &line;
        } else if (trailer != nullptr) {
            line.format = trailer->format;
            line.upperCaseHex = trailer->upperCaseHex;
        }
    }
}

// The header's fileSize field is 32 bits.
std::uint32_t ArchiveSize(std::uint64_t size, const std::string& name) {
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        throw Failure("文件太大，cpio 档案放不下（最大 4 GiB）：" + name);
    }
    return static_cast<std::uint32_t>(size);
}

// The sum of a file's bytes, for the crc format.
std::uint32_t FileSum(const std::string& path, std::span<std::uint8_t> buffer) {
    File file = File::OpenRead(path);
    std::uint32_t sum = 0;
    for (std::size_t count = file.Read(buffer); count > 0; count = file.Read(buffer)) {
        ThrowIfStopRequested();
        for (std::size_t i = 0; i < count; ++i) {
            sum += buffer[i];
        }
    }
    return sum;
}

// Writes one entry, its file's data read through `buffer`.
void WriteEntry(const std::string& folder, const Planned& entry, CpioWriter& writer,
                std::span<std::uint8_t> buffer) {
    const RecordLine& line = entry.line;
    // The record's size and check are ignored; both are worked out again below from the target or
    // the file.
    CpioEntry cpio{line.name, line.header, line.format, line.upperCaseHex, line.padding};
    cpio.header.fileSize = 0;
    cpio.header.check = 0;
    if (line.type == EntryType::Symlink) {
        cpio.header.fileSize = ArchiveSize(line.target.size(), line.name);
        const std::span target(reinterpret_cast<const std::uint8_t*>(line.target.data()),
                               line.target.size());
        if (line.format == CpioFormat::Crc) {
            for (const std::uint8_t byte : target) {
                cpio.header.check += byte;
            }
        }
        writer.Begin(cpio);
        writer.WriteData(target);
        return;
    }
    // Folders, devices, fifos, sockets, trailers, and files or links without data get size 0.
    if ((line.type != EntryType::File && line.type != EntryType::Link) || !line.data) {
        writer.Begin(cpio);
        return;
    }
    const std::string path = HostPath(folder, entry.source);
    File file = File::OpenRead(path);
    // The size is taken now; if the file then changes while it is copied, CpioWriter throws
    // instead of writing a wrong entry.
    cpio.header.fileSize = ArchiveSize(file.Size(), path);
    if (line.format == CpioFormat::Crc) {
        cpio.header.check = FileSum(path, buffer);
    }
    writer.Begin(cpio);
    for (std::size_t count = file.Read(buffer); count > 0; count = file.Read(buffer)) {
        CountWrittenBytes(count);
        writer.WriteData(buffer.first(count));
    }
}

// The archive of `folder` and its record; returns the changes against the record.
std::vector<std::string> WriteArchive(const std::string& folder, const std::string& recordPath,
                                      ByteWriter& out) {
    // The folder must exist as a directory before any planning starts.
    if (PathKind(folder) != EntryKind::Directory) {
        throw Failure("找不到 ramdisk 文件夹：" + folder);
    }
    std::vector<std::string> changes;
    std::vector<Planned> planned = ArchivePlanner(folder, recordPath).Plan(changes);
    ApplyArchiveFormats(planned);
    CpioWriter writer(out);
    std::vector<std::uint8_t> buffer(kCopyChunk);
    for (const Planned& entry : planned) {
        WriteEntry(folder, entry, writer, buffer);
    }
    // Ends the final trailer, writing its recorded padding.
    writer.Close();
    return changes;
}

// The decompressed bytes of a ramdisk, up to what the free space of the
// volume it is unpacked to allows: a bomb is stopped there, whatever its
// ratio (gzip turns zeros into a thousandth of their size, legitimately).
class ExpansionLimit : public ByteReader {
  public:
    // The limit is the volume's free space minus kSpaceReserve, or 0 when less is free.
    ExpansionLimit(ByteReader& plain, const std::string& folder, std::string name)
        : plain_(plain), name_(std::move(name)) {
        const std::uint64_t available = SpaceOfVolume(folder).available;
        limit_ = available > kSpaceReserve ? available - kSpaceReserve : 0;
    }

    // The total is checked after each read, so decompression stops within one read past the limit.
    std::size_t Read(std::span<std::uint8_t> buffer) override {
        ThrowIfStopRequested();
        const std::size_t got = plain_.Read(buffer);
        total_ += got;
        if (total_ > limit_) {
            throw Halted(name_ + " 解压后超过了 " + FormatSize(limit_) +
                         "（所在磁盘的可用空间减去 " + FormatSize(kSpaceReserve) +
                         " 余量），已停止：压缩数据展开得过大，可能是恶意构造的。");
        }
        return got;
    }

  private:
    ByteReader& plain_;
    std::string name_;
    std::uint64_t limit_ = 0;
    std::uint64_t total_ = 0;
};

// Up to 16 bytes are read for detection, then the file goes back to 0 so the decompressor sees the
// whole file.
CompressionFormat DetectFileCompression(File& file) {
    std::array<std::uint8_t, 16> head{};
    const std::size_t count = ReadFully(file, head);
    file.Seek(0);
    return DetectCompression(std::span(head).first(count));
}

} // namespace

// The compressed file must lie outside the folder. The record and the staged folder are committed
// only after every entry has been read and at least one archive was found; the record is committed
// first.
CompressionFormat UnpackRamdisk(const std::string& compressed, const std::string& folder,
                                const std::string& recordPath, Console& console) {
    RequireInputOutside(compressed, folder);
    File input = File::OpenRead(compressed);
    const CompressionFormat format = DetectFileCompression(input);
    const std::unique_ptr<ByteReader> plain = MakeDecompressingReader(format, input);
    ExpansionLimit limited(*plain, folder, std::string(BaseName(compressed)));

    const SpaceWatch watch(folder);
    StagedFolder staged(folder);
    StagedOutput record(recordPath);
    FolderUnpacker unpacker(staged.Path());
    CpioReader reader(limited);
    // Add reads each entry's data, and Next skips whatever it left unread.
    while (const std::optional<CpioEntry> entry = reader.Next()) {
        const std::string line = LineText(unpacker.Add(*entry, reader));
        record.Output().Write(
            std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    }
    // Empty input ends with no trailer, so it counts no archives.
    if (unpacker.Counts().archives == 0) {
        throw Failure("ramdisk " + std::string(BaseName(compressed)) + " 是空的，没有 cpio 档案");
    }
    record.Commit();
    staged.Commit(console);

    const UnpackCounts& counts = unpacker.Counts();
    console.Say("已解包 ramdisk " + std::string(BaseName(compressed)) + "（" +
                std::string(CompressionName(format)) + "，" + std::to_string(counts.archives) +
                " 个 cpio 档案）到 " + std::string(BaseName(folder)) + "：" +
                std::to_string(counts.files) + " 个文件，" + std::to_string(counts.folders) +
                " 个文件夹，" + std::to_string(counts.links) + " 个硬链接，" +
                std::to_string(counts.recordOnly) + " 个符号链接和特殊文件；记录在 " +
                std::string(BaseName(recordPath)));
    return format;
}

void WriteRamdiskArchive(const std::string& folder, const std::string& recordPath,
                         ByteWriter& out) {
    // Uncompressed output; the list of changes is dropped.
    WriteArchive(folder, recordPath, out);
}

void PackRamdisk(const std::string& folder, const std::string& recordPath, CompressionFormat format,
                 const std::string& output, Console& console) {
    // The compressor is finished before the staged output is committed, and changes are shown only
    // after that.
    const SpaceWatch watch(output);
    StagedOutput staged(output);
    const std::unique_ptr<CompressingWriter> compressor =
        MakeCompressingWriter(format, staged.Output());
    const std::vector<std::string> changes = WriteArchive(folder, recordPath, *compressor);
    compressor->Finish();
    staged.Commit();
    for (const std::string& change : changes) {
        console.Say(change);
    }
    console.Say("已打包 " + std::string(BaseName(folder)) + "（" +
                std::string(CompressionName(format)) + "）");
}

} // namespace tandrel::kit
