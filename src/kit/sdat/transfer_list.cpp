#include "sdat/transfer_list.h"

#include "core/failure.h"
#include "io/file.h"

#include <algorithm>
#include <charconv>

namespace tandrel::kit {
namespace {

// Transfer lists of real partitions are a few megabytes at most.
constexpr std::uint64_t kMaxListBytes = std::uint64_t{64} << 20;

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece, so
// the result is never empty. The pieces point into text.
std::vector<std::string_view> SplitOn(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Only spaces separate words, and runs of them make no empty words.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    for (std::string_view word : SplitOn(line, ' ')) {
        if (!word.empty()) {
            words.push_back(word);
        }
    }
    return words;
}

std::uint64_t ParseNumber(std::string_view text, std::string_view what) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes no sign or leading space, so "-1", " 7" and "12a" all fail here. Messages
    // show at most 40 characters of the text.
    if (text.empty() || end != text.data() + text.size() || error == std::errc::invalid_argument) {
        throw Failure(std::string(what) + "不是数字：" + std::string(text.substr(0, 40)));
    }
    if (error == std::errc::result_out_of_range) {
        throw Failure(std::string(what) + "数值过大：" + std::string(text.substr(0, 40)));
    }
    return value;
}

std::string LineName(std::size_t line) {
    return "传输列表第 " + std::to_string(line) + " 行：";
}

bool IsIncremental(std::string_view op) {
    return op == "move" || op == "bsdiff" || op == "imgdiff";
}

std::uint64_t BlocksOf(const std::vector<TransferCommand>& commands, TransferOp op) {
    std::uint64_t blocks = 0;
    for (const TransferCommand& command : commands) {
        if (command.op == op) {
            for (const Range& range : command.blocks) {
                blocks += range.Length();
            }
        }
    }
    return blocks;
}

// Line 2 counts the blocks the list writes: AOSP's tools count those of new
// and zero (not erase), ours and some others those of new alone. Anything
// else means lines were lost or changed, and the image would come out
// without the blocks they named.
void CheckStatedTotal(const TransferList& list) {
    const std::uint64_t fresh = list.NewBlocks();
    const std::uint64_t zero = BlocksOf(list.commands, TransferOp::Zero);
    // Example: new commands of 10 blocks and zero commands of 5 accept a stated total of 10 or 15,
    // and refuse 12.
    if (list.totalBlocks == fresh || list.totalBlocks == fresh + zero) {
        return;
    }
    throw Failure(LineName(2) + "总块数是 " + std::to_string(list.totalBlocks) +
                  "，但列表中的 new 命令共 " + std::to_string(fresh) + " 块（加上 zero 命令共 " +
                  std::to_string(fresh + zero) +
                  " 块），两者不符。传输列表缺了行或已损坏，还原出的镜像会不完整；"
                  "请使用固件包中完整的传输列表。");
}

} // namespace

std::uint64_t TransferList::NewBlocks() const {
    return BlocksOf(commands, TransferOp::New);
}

std::uint64_t TransferList::EndBlock() const {
    std::uint64_t end = 0;
    for (const TransferCommand& command : commands) {
        for (const Range& range : command.blocks) {
            // Ranges are half-open, so the largest end is one past the highest block.
            end = std::max(end, range.end);
        }
    }
    return end;
}

std::vector<Range> ParseRangeSet(std::string_view text) {
    const std::vector<std::string_view> pieces = SplitOn(text, ',');
    // pieces[0] always exists because SplitOn never returns an empty list. Example: "4,0,10,20,30"
    // states 4 numbers, has 4 after the count, and yields [0,10) and [20,30).
    const std::uint64_t count = ParseNumber(pieces[0], "块范围的个数");
    if (count == 0 || count % 2 != 0) {
        throw Failure("块范围的个数必须是正偶数，实际为 " + std::to_string(count));
    }
    if (count != pieces.size() - 1) {
        throw Failure("块范围声明了 " + std::to_string(count) + " 个数字，实际有 " +
                      std::to_string(pieces.size() - 1) + " 个");
    }
    std::vector<Range> ranges;
    RangeSet seen;
    for (std::size_t i = 1; i + 1 < pieces.size(); i += 2) {
        const Range range{ParseNumber(pieces[i], "块号"), ParseNumber(pieces[i + 1], "块号")};
        if (range.begin >= range.end) {
            throw Failure("块范围 " + std::to_string(range.begin) + "-" +
                          std::to_string(range.end) + " 是空的或颠倒的");
        }
        if (range.end > kMaxTransferBlocks) {
            throw Failure("块范围 " + std::to_string(range.begin) + "-" +
                          std::to_string(range.end) + " 超出了分区可能的大小（最多 " +
                          std::to_string(kMaxTransferBlocks) + " 块）");
        }
        // Overlapping ranges within one command are refused, so that command never names a block
        // twice.
        if (seen.Intersects(range)) {
            throw Failure("块范围 " + std::to_string(range.begin) + "-" +
                          std::to_string(range.end) + " 与同一命令中的其它范围重叠");
        }
        seen.Add(range);
        ranges.push_back(range);
    }
    return ranges;
}

TransferList ParseTransferList(std::string_view text) {
    // Trailing empty lines are dropped so a final newline does not count as a line; blank lines in
    // between are skipped by the command loop.
    std::vector<std::string_view> lines = SplitOn(text, '\n');
    for (std::string_view& line : lines) {
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    if (lines.size() < 2) {
        throw Failure("传输列表不完整：缺少版本号或块数");
    }
    TransferList list;
    const std::uint64_t version = ParseNumber(lines[0], LineName(1) + "版本号");
    if (version < 1 || version > 4) {
        throw Failure("不支持的传输列表版本 " + std::to_string(version) + "（支持 1 到 4）");
    }
    list.version = static_cast<int>(version);
    list.totalBlocks = ParseNumber(lines[1], LineName(2) + "总块数");
    std::size_t first = 2;
    if (list.version >= 2) {
        if (lines.size() < 4) {
            throw Failure("传输列表不完整：缺少暂存信息（第 3、4 行）");
        }
        // The stash counts are checked to be numbers and then not kept.
        ParseNumber(lines[2], LineName(3) + "暂存项数");
        ParseNumber(lines[3], LineName(4) + "暂存块数");
        first = 4;
    }
    for (std::size_t index = first; index < lines.size(); ++index) {
        // Line numbers count from 1 over the text, blank lines included, so they match what an
        // editor shows.
        const std::size_t lineNumber = index + 1;
        const std::vector<std::string_view> words = Words(lines[index]);
        if (words.empty()) {
            continue;
        }
        const std::string_view op = words[0];
        // Refused before any operand is read. The line name is added here because this throw is
        // outside the try below.
        if (IsIncremental(op)) {
            throw Failure(LineName(lineNumber) + "含有 " + std::string(op) +
                          " 命令。这是增量更新包，需要手机上原有的镜像才能还原，"
                          "不能单独转换为完整镜像；请使用完整的刷机包。");
        }
        TransferCommand command;
        command.line = lineNumber;
        try {
            if (op == "new" || op == "zero" || op == "erase") {
                if (words.size() != 2) {
                    throw Failure(std::string(op) + " 命令应只带一个块范围");
                }
                command.op = op == "new"    ? TransferOp::New
                             : op == "zero" ? TransferOp::Zero
                                            : TransferOp::Erase;
                command.blocks = ParseRangeSet(words[1]);
            } else if (op == "stash" && list.version >= 2) {
                if (words.size() != 3) {
                    throw Failure("stash 命令应带一个编号和一个块范围");
                }
                command.op = TransferOp::Stash;
                command.blocks = ParseRangeSet(words[2]);
            } else if (op == "free" && list.version >= 2) {
                if (words.size() != 2) {
                    throw Failure("free 命令应只带一个编号");
                }
                // free keeps no blocks, so it adds nothing to NewBlocks or EndBlock.
                command.op = TransferOp::Free;
            } else {
                throw Failure("未知的命令 " + std::string(op.substr(0, 40)));
            }
        } catch (const Failure& failure) {
            throw Failure(LineName(lineNumber) + failure.what());
        }
        list.commands.push_back(std::move(command));
    }
    CheckStatedTotal(list);
    return list;
}

TransferList ReadTransferListFile(const std::string& path) {
    File file = File::OpenRead(path);
    const std::uint64_t size = file.Size();
    // The size is checked before the text is allocated, so a huge file is refused without being
    // read.
    if (size > kMaxListBytes) {
        throw Failure("传输列表过大（" + std::to_string(size) + " 字节），不像是传输列表：" + path);
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    file.ReadExactAt(0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    return ParseTransferList(text);
}

std::string FormatRangeSet(const std::vector<Range>& ranges) {
    // The count is of numbers, not ranges, so two ranges give 4. An empty vector gives "0", which
    // ParseRangeSet refuses, so FormatTransferList leaves empty commands out.
    std::string text = std::to_string(ranges.size() * 2);
    for (const Range& range : ranges) {
        text += ',' + std::to_string(range.begin) + ',' + std::to_string(range.end);
    }
    return text;
}

std::string FormatTransferList(const std::vector<Range>& erase, const std::vector<Range>& fresh,
                               const std::vector<Range>& zero) {
    std::uint64_t newBlocks = 0;
    for (const Range& range : fresh) {
        newBlocks += range.Length();
    }
    // Version 4 header. The total is the new blocks alone, which is one of the two forms
    // CheckStatedTotal accepts, and both stash counts are 0.
    std::string text = "4\n" + std::to_string(newBlocks) + "\n0\n0\n";
    const std::pair<const char*, const std::vector<Range>*> commands[] = {
        {"erase", &erase}, {"new", &fresh}, {"zero", &zero}};
    for (const auto& [name, ranges] : commands) {
        if (!ranges->empty()) {
            text += std::string(name) + ' ' + FormatRangeSet(*ranges) + '\n';
        }
    }
    return text;
}

} // namespace tandrel::kit
