/*
 * Reads compiled SELinux file_contexts.bin files, and text file_contexts, into FileContextRule
 * values or back out as text. ReadHeader takes byte order and version from the first eight bytes;
 * a BinReader then walks the file from offset 0, and either ReadListVersion or TreeReader hands
 * each rule to a callback. Every length and count is checked against the bytes left before it is
 * used, and a mismatch throws a Failure through Damaged naming the item, field and offset.
 * LineWriter batches the text lines into a StagedOutput, which is committed only after every line
 * has been written.
 */
#include "selinux/file_contexts_bin.h"

#include "core/failure.h"
#include "core/little_endian.h"
#include "io/staged_output.h"

#include <algorithm>
#include <array>
#include <span>

namespace tandrel::kit {
namespace {

constexpr std::uint32_t kMagic = 0xf97cff8a;
// ReadCompiledFileContexts accepts these list versions only little-endian and the tree version
// only big-endian.
constexpr std::uint32_t kNewestListVersion = 5;
constexpr std::uint32_t kTreeVersion = 6;
// Version 1 has no regex library version; version 4 adds the prefix length.
constexpr std::uint32_t kFirstWithRegexVersion = 2;
constexpr std::uint32_t kFirstWithPrefixLength = 4;
constexpr std::uint32_t kFirstWithArchitecture = 5;

// Longer texts than any path or label; a longer one means a damaged file.
constexpr std::uint64_t kLongestText = 1 << 20;
// Nested path stems deeper than any real path.
constexpr int kDeepestNode = 512;
// A text file_contexts is read whole to be parsed.
constexpr std::uint64_t kLargestTextFile = std::uint64_t{256} << 20;

// Also the size at which LineWriter flushes its pending lines.
constexpr std::size_t kReadBuffer = 64 * 1024;

// Big-endian decode: bytes 00 00 01 02 give 258.
std::uint32_t Be32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

[[noreturn]] void Damaged(const std::string& what) {
    throw Failure("file_contexts.bin 已损坏：" + what);
}

// Sequential reads of a compiled file through a small buffer; every length
// is checked against what is left of the file before it is used.
class BinReader {
  public:
    // The size is taken once, so every later bound is checked against the file as it was when the
    // reader was built.
    BinReader(File& file, bool bigEndian) : file_(file), size_(file.Size()), big_(bigEndian) {}

    std::uint64_t Remaining() const { return size_ - offset_; }

    // What the next reads belong to, for messages ("第 3 条规则").
    void Within(std::string item) { item_ = std::move(item); }

    std::uint8_t U8(std::string_view field) {
        std::uint8_t byte = 0;
        Take(std::span(&byte, 1), field);
        return byte;
    }
    std::uint16_t U16(std::string_view field) {
        std::array<std::uint8_t, 2> b{};
        Take(b, field);
        return big_ ? static_cast<std::uint16_t>((b[0] << 8) | b[1]) : Le16(b.data());
    }
    std::uint32_t U32(std::string_view field) {
        std::array<std::uint8_t, 4> b{};
        Take(b, field);
        return big_ ? Be32(b.data()) : Le32(b.data());
    }
    std::uint64_t U64(std::string_view field) {
        std::array<std::uint8_t, 8> b{};
        Take(b, field);
        return big_ ? (static_cast<std::uint64_t>(Be32(b.data())) << 32) | Be32(b.data() + 4)
                    : Le64(b.data());
    }

    // The kLongestText check comes first so that a large file cannot make one field allocate more
    // than 1 MiB.
    std::string Text(std::uint64_t length, std::string_view field) {
        if (length > kLongestText) {
            Fail(field, "长度 " + std::to_string(length) + " 不合理");
        }
        CheckLength(length, field);
        std::string text(static_cast<std::size_t>(length), '\0');
        Take(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()), field);
        return text;
    }

    // A text stored with its closing NUL, `length` counting it.
    std::string TextWithNul(std::uint64_t length, std::string_view field) {
        // Fails on an empty text too, so a length of 0 is rejected.
        std::string text = Text(length, field);
        if (text.empty() || text.back() != '\0') {
            Fail(field, "没有结尾的 NUL");
        }
        text.pop_back();
        return text;
    }

    // Only moves the offset; the next Take finds the offset outside the buffered window and
    // refills.
    void Skip(std::uint64_t length, std::string_view field) {
        CheckLength(length, field);
        offset_ += length;
    }

    // A count of items each at least `smallest` bytes long.
    std::uint32_t Count(std::string_view field, std::uint64_t smallest) {
        // Bounds the count before any item is read: with 100 bytes left and items of at least 26
        // bytes, more than 3 is refused.
        const std::uint32_t count = U32(field);
        if (count > Remaining() / smallest) {
            Fail(field, " " + std::to_string(count) + " 超出文件所能容纳的数量");
        }
        return count;
    }

    // The message joins the current item, the field, the reason and the offset reached so far.
    [[noreturn]] void Fail(std::string_view field, const std::string& why) const {
        Damaged((item_.empty() ? "" : item_ + "的") + std::string(field) + why + "（偏移 " +
                std::to_string(offset_) + "）");
    }

  private:
    void CheckLength(std::uint64_t length, std::string_view field) const {
        if (length > Remaining()) {
            Fail(field, "超出文件末尾（需要 " + std::to_string(length) + " 字节，剩余 " +
                            std::to_string(Remaining()) + " 字节）");
        }
    }

    // CheckLength runs first, so the loop only needs more bytes than the file holds when ReadAt
    // returns 0, which Refill turns into a failure.
    void Take(std::span<std::uint8_t> out, std::string_view field) {
        CheckLength(out.size(), field);
        while (!out.empty()) {
            // Refills when the offset lies outside the bytes last read, for example after a Skip
            // past them.
            if (offset_ < bufferStart_ || offset_ >= bufferStart_ + buffered_) {
                Refill(field);
            }
            const std::size_t at = static_cast<std::size_t>(offset_ - bufferStart_);
            const std::size_t n = std::min(out.size(), buffered_ - at);
            std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
            out = out.subspan(n);
            offset_ += n;
        }
    }

    void Refill(std::string_view field) {
        buffer_.resize(kReadBuffer);
        // Reads no further than the file's end as measured at construction; ReadAt may still
        // return fewer bytes.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, Remaining()));
        bufferStart_ = offset_;
        buffered_ = file_.ReadAt(offset_, std::span(buffer_).first(want));
        if (buffered_ == 0) {
            Fail(field, "读取时文件提前结束");
        }
    }

    File& file_;
    std::uint64_t size_;
    bool big_;
    std::uint64_t offset_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t bufferStart_ = 0;
    std::size_t buffered_ = 0;
    std::string item_;
};

// A rule's regex or label must be writable as one field of a text line.
void CheckField(BinReader& in, const std::string& text, std::string_view field) {
    // A text line splits its fields at whitespace, so an empty field, space, control bytes or 0x7F
    // would not read back as the same rule.
    if (text.empty()) {
        in.Fail(field, "为空");
    }
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) {
            in.Fail(field, "含有空白或控制字符");
        }
    }
}

// A regex starting with '#' would read back as a comment.
void CheckRegex(BinReader& in, const std::string& regex) {
    CheckField(in, regex, "正则表达式");
    // front() is safe here because CheckField has already refused an empty regex.
    if (regex.front() == '#') {
        in.Fail("正则表达式", "以 # 开头");
    }
}

// Numbers are one-based: index 0 gives the first rule.
std::string RuleName(std::uint64_t index) {
    return "第 " + std::to_string(index + 1) + " 条规则";
}

// The regex library's version text, and whether it is PCRE2 (major 10 on).
bool IsPcre2(const std::string& version) {
    // Takes the leading digits only: "10.42" gives 10 (PCRE2), "8.45" gives 8, and an empty or
    // non-numeric text gives 0, so both count as PCRE. The cap of 1000 keeps a long digit run from
    // overflowing.
    std::uint32_t major = 0;
    for (std::size_t i = 0;
         i < version.size() && version[i] >= '0' && version[i] <= '9' && major < 1000; ++i) {
        major = major * 10 + static_cast<std::uint32_t>(version[i] - '0');
    }
    return major >= 10;
}

// PCRE2 stores one serialized pattern; PCRE the pattern and its study data.
void SkipRegexBlob(BinReader& in, bool pcre2) {
    // Each blob is a U32 length and that many bytes, skipped without being read.
    in.Skip(in.U32("正则数据长度"), "正则数据");
    if (!pcre2) {
        in.Skip(in.U32("正则学习数据长度"), "正则学习数据");
    }
}

struct Header {
    std::uint32_t version = 0;
    bool bigEndian = false;
};

// Little-endian is tried first; the version is read in whichever byte order matched the magic.
Header ReadHeader(File& file) {
    std::array<std::uint8_t, 8> bytes{};
    if (file.ReadAt(0, bytes) != bytes.size()) {
        Damaged("文件太短，不是 file_contexts.bin");
    }
    if (Le32(bytes.data()) == kMagic) {
        return {Le32(bytes.data() + 4), false};
    }
    if (Be32(bytes.data()) == kMagic) {
        return {Be32(bytes.data() + 4), true};
    }
    Damaged("文件头标志不对，不是 file_contexts.bin");
}

// Accepts only an exact file type value with a file_contexts name, or 0 for any type; a mode with
// permission bits such as 0100644 is refused.
std::uint32_t TypeOfMode(BinReader& in, std::uint32_t mode) {
    if (mode != 0 && (mode & ~kFileTypeMask) == 0 && !FileContextsTypeName(mode).empty()) {
        return mode;
    }
    if (mode != 0) {
        in.Fail("文件类型", " " + std::to_string(mode) + " 未知");
    }
    return 0;
}

// Versions 1 to 5: a stem table, then the rules in order.
void ReadListVersion(BinReader& in, std::uint32_t version,
                     const std::function<void(FileContextRule)>& emit) {
    // The reader starts at offset 0, but ReadHeader has already taken the magic and version.
    in.Skip(8, "文件头");
    bool pcre2 = false;
    if (version >= kFirstWithRegexVersion) {
        pcre2 = IsPcre2(in.Text(in.U32("正则库版本长度"), "正则库版本"));
    }
    if (version >= kFirstWithArchitecture) {
        in.Text(in.U32("正则库架构长度"), "正则库架构");
    }
    // Five bytes is the smallest stem: a U32 length and its NUL.
    const std::uint32_t stems = in.Count("路径前缀数", 5);
    for (std::uint32_t i = 0; i < stems; ++i) {
        in.Within("第 " + std::to_string(i + 1) + " 个路径前缀");
        // The stored length leaves out the NUL, hence +1, done in 64 bits so a length of
        // 0xFFFFFFFF cannot wrap to 0.
        in.TextWithNul(std::uint64_t{in.U32("长度")} + 1, "内容");
    }
    in.Within("");
    // 26 bytes is the smallest rule: four bytes for each of the label and regex lengths, a NUL for
    // each, four U32 fields, and one blob length.
    const std::uint32_t rules = in.Count("规则数", 26);
    for (std::uint32_t i = 0; i < rules; ++i) {
        in.Within(RuleName(i));
        FileContextRule rule;
        // Unlike stem lengths, this length already counts the NUL.
        rule.context = in.TextWithNul(in.U32("标签长度"), "标签");
        CheckField(in, rule.context, "标签");
        rule.regex = in.TextWithNul(in.U32("正则表达式长度"), "正则表达式");
        CheckRegex(in, rule.regex);
        rule.fileType = TypeOfMode(in, in.U32("文件类型"));
        // The stem number, regex flag and prefix length are read only to move past them.
        in.U32("路径前缀编号");
        in.U32("正则字符标志");
        if (version >= kFirstWithPrefixLength) {
            in.U32("前缀长度");
        }
        SkipRegexBlob(in, pcre2);
        // List files keep rules in file order, so the line is the position.
        rule.line = i + 1;
        emit(std::move(rule));
    }
}

// Version 6: a table of labels, then a tree of path stems, each node with
// its plain-path rules, its regex rules (with their source lines) and its
// children.
class TreeReader {
  public:
    explicit TreeReader(BinReader& in) : in_(in) {}

    void Read(const std::function<void(FileContextRule)>& emit) {
        in_.Skip(8, "文件头");
        pcre2_ = IsPcre2(in_.Text(in_.U32("正则库版本长度"), "正则库版本"));
        in_.Text(in_.U32("正则库架构长度"), "正则库架构");
        // Checked against the rules actually found once the whole tree has been read.
        const std::uint64_t total = in_.U64("规则总数");
        // Three bytes is the smallest label: a U16 length and at least one byte, since empty
        // labels are refused.
        const std::uint32_t labels = in_.Count("标签数", 3);
        for (std::uint32_t i = 0; i < labels; ++i) {
            in_.Within("第 " + std::to_string(i + 1) + " 个标签");
            // Labels are stored without a closing NUL, unlike regexes and stems.
            std::string label = in_.Text(in_.U16("长度"), "内容");
            CheckField(in_, label, "内容");
            labels_.push_back(std::move(label));
        }
        Node(0);
        in_.Within("");
        // A mismatch means the tree's counts and its header disagree.
        if (regexRules_.size() + plainRules_.size() != total) {
            in_.Fail("规则总数", " " + std::to_string(total) + " 与实际的 " +
                                     std::to_string(regexRules_.size() + plainRules_.size()) +
                                     " 条不符");
        }
        // Restores the source order of regex rules scattered across the tree; stable, so equal
        // lines keep tree order.
        std::stable_sort(
            regexRules_.begin(), regexRules_.end(),
            [](const FileContextRule& a, const FileContextRule& b) { return a.line < b.line; });
        std::size_t line = 0;
        // Plain-path rules come after all regex rules, and every rule is renumbered 1, 2, ... in
        // this emitted order, replacing the stored source lines.
        for (auto* rules : {&regexRules_, &plainRules_}) {
            for (FileContextRule& rule : *rules) {
                rule.line = ++line;
                emit(std::move(rule));
            }
        }
    }

  private:
    // The depth limit bounds recursion on a damaged file.
    void Node(int depth) {
        if (depth > kDeepestNode) {
            in_.Fail("路径前缀", "嵌套过深");
        }
        in_.Within("路径前缀树");
        in_.TextWithNul(in_.U16("路径前缀长度"), "路径前缀");
        // Eleven bytes is the smallest plain rule: label index 4, regex length 2 plus NUL, literal
        // path length 2 plus NUL, kind 1.
        const std::uint32_t plain = in_.Count("普通路径规则数", 11);
        for (std::uint32_t i = 0; i < plain; ++i) {
            in_.Within(RuleName(Rules()));
            FileContextRule rule;
            rule.context = Label();
            rule.regex = Regex();
            // The literal path is read only to move past it; the rule keeps its regex.
            in_.TextWithNul(in_.U16("字面路径长度"), "字面路径");
            rule.fileType = Kind();
            plainRules_.push_back(std::move(rule));
        }
        in_.Within("路径前缀树");
        const std::uint32_t regexes = in_.Count("正则规则数", 18);
        for (std::uint32_t i = 0; i < regexes; ++i) {
            in_.Within(RuleName(Rules()));
            FileContextRule rule;
            rule.context = Label();
            rule.line = in_.U32("行号");
            rule.regex = Regex();
            in_.U16("前缀长度");
            rule.fileType = Kind();
            SkipRegexBlob(in_, pcre2_);
            regexRules_.push_back(std::move(rule));
        }
        in_.Within("路径前缀树");
        // Fifteen bytes is the smallest node: a stem length 2 plus NUL and three U32 counts.
        const std::uint32_t children = in_.Count("子节点数", 15);
        for (std::uint32_t i = 0; i < children; ++i) {
            Node(depth + 1);
        }
    }

    // Taken before the new rule is pushed, so RuleName numbers rules in the order they are read
    // across the tree.
    std::uint64_t Rules() const { return regexRules_.size() + plainRules_.size(); }

    std::string Label() {
        const std::uint32_t index = in_.U32("标签编号");
        // Label indexes are one-based; 0 and anything past the table are refused.
        if (index == 0 || index > labels_.size()) {
            in_.Fail("标签编号", " " + std::to_string(index) + " 超出标签表");
        }
        return labels_[index - 1];
    }

    std::string Regex() {
        std::string regex = in_.TextWithNul(in_.U16("正则表达式长度"), "正则表达式");
        CheckRegex(in_, regex);
        return regex;
    }

    // The stored kind is an index into this table; 0 means any type, and an index of 8 or more is
    // refused.
    std::uint32_t Kind() {
        static constexpr std::uint32_t kKinds[] = {
            0,
            kFileTypeDirectory,
            kFileTypeCharacter,
            kFileTypeBlock,
            kFileTypeSocket,
            kFileTypeFifo,
            kFileTypeLink,
            kFileTypeRegular,
        };
        const std::uint8_t kind = in_.U8("文件类型");
        if (kind >= std::size(kKinds)) {
            in_.Fail("文件类型", " " + std::to_string(kind) + " 未知");
        }
        return kKinds[kind];
    }

    BinReader& in_;
    // Overwritten in Read from the stored regex library version before any blob is skipped.
    bool pcre2_ = true;
    std::vector<std::string> labels_;
    std::vector<FileContextRule> regexRules_;
    std::vector<FileContextRule> plainRules_;
};

// Lines gathered into pieces of a useful size before they are written.
class LineWriter {
  public:
    explicit LineWriter(File& file) : file_(file) {}
    // Flushes once 64 KiB or more is pending, so a write may be somewhat larger than that.
    void Add(const FileContextRule& rule) {
        pending_ += FileContextsLine(rule);
        pending_ += '\n';
        if (pending_.size() >= kReadBuffer) {
            Flush();
        }
    }
    // Writes at once, for a whole text copied through unchanged.
    void AddBytes(std::string_view bytes) {
        pending_ += bytes;
        Flush();
    }
    // The count includes every flushed byte, so it is the size of the output.
    std::uint64_t Finish() {
        Flush();
        return written_;
    }

  private:
    void Flush() {
        file_.Write(
            std::span(reinterpret_cast<const std::uint8_t*>(pending_.data()), pending_.size()));
        written_ += pending_.size();
        pending_.clear();
    }

    File& file_;
    std::string pending_;
    std::uint64_t written_ = 0;
};

// Files over 256 MiB are refused before the whole text is allocated; an empty file yields an empty
// text without a read.
std::string ReadTextFile(File& file) {
    const std::uint64_t size = file.Size();
    if (size > kLargestTextFile) {
        throw Failure("file_contexts 文本文件过大（" + std::to_string(size) + " 字节）：" +
                      file.Path());
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    if (size != 0) {
        file.ReadExactAt(0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    }
    return text;
}

} // namespace

// A file shorter than four bytes is not compiled, so callers treat it as text.
bool IsCompiledFileContexts(File& file) {
    std::array<std::uint8_t, 4> magic{};
    return file.ReadAt(0, magic) == magic.size() &&
           (Le32(magic.data()) == kMagic || Be32(magic.data()) == kMagic);
}

void ReadCompiledFileContexts(File& file, const std::function<void(FileContextRule)>& rule) {
    const Header header = ReadHeader(file);
    BinReader in(file, header.bigEndian);
    // Any other combination, such as version 6 little-endian, is refused.
    if (!header.bigEndian && header.version >= 1 && header.version <= kNewestListVersion) {
        ReadListVersion(in, header.version, rule);
    } else if (header.bigEndian && header.version == kTreeVersion) {
        TreeReader(in).Read(rule);
    } else {
        throw Failure("不支持的 file_contexts.bin 版本 " + std::to_string(header.version) +
                      (header.bigEndian ? "（大端）" : "（小端）") +
                      "；支持小端的版本 1 到 5 和大端的版本 6");
    }
}

// Regex "/a", type 0, context "c" gives "/a c": an empty type name is left out with its space.
std::string FileContextsLine(const FileContextRule& rule) {
    const std::string_view type = FileContextsTypeName(rule.fileType);
    return rule.regex + " " + (type.empty() ? "" : std::string(type) + " ") + rule.context;
}

std::vector<FileContextRule> ReadFileContextsFile(const std::string& path) {
    File file = File::OpenRead(path);
    std::vector<FileContextRule> rules;
    if (IsCompiledFileContexts(file)) {
        ReadCompiledFileContexts(file,
                                 [&](FileContextRule rule) { rules.push_back(std::move(rule)); });
    } else {
        rules = ParseFileContexts(ReadTextFile(file));
    }
    return rules;
}

std::uint64_t ConvertFileContextsFile(const std::string& input, const std::string& output) {
    File file = File::OpenRead(input);
    StagedOutput staged(output);
    LineWriter lines(staged.Output());
    if (IsCompiledFileContexts(file)) {
        ReadCompiledFileContexts(file, [&](FileContextRule rule) { lines.Add(rule); });
    } else {
        const std::string text = ReadTextFile(file);
        // The result is discarded: parsing only makes a malformed text throw before any of it is
        // written, and the text is then copied byte for byte.
        ParseFileContexts(text);
        lines.AddBytes(text);
    }
    // On any throw before this point Commit is never reached.
    const std::uint64_t size = lines.Finish();
    staged.Commit();
    return size;
}

std::uint64_t WriteFileContextsFile(const std::vector<FileContextRule>& rules,
                                    const std::string& output) {
    StagedOutput staged(output);
    LineWriter lines(staged.Output());
    for (const FileContextRule& rule : rules) {
        lines.Add(rule);
    }
    const std::uint64_t size = lines.Finish();
    staged.Commit();
    return size;
}

} // namespace tandrel::kit
