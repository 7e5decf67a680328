// The transfer-list parser on arbitrary text: no sanitizer finding, and what
// it accepts keeps the rules of the format, checked against the text itself.
#include "core/failure.h"
#include "sdat/transfer_list.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The words of each non-empty line, read with a string stream.
std::vector<std::vector<std::string>> LinesOfWords(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::istringstream words(line);
        std::vector<std::string> found;
        for (std::string word; words >> word;) {
            found.push_back(word);
        }
        lines.push_back(found);
    }
    return lines;
}

// Comma-separated decimal numbers, read with strtoull.
std::vector<std::uint64_t> Numbers(const std::string& word) {
    std::vector<std::uint64_t> numbers;
    std::istringstream in(word);
    for (std::string piece; std::getline(in, piece, ',');) {
        Require(!piece.empty() && piece.find_first_not_of("0123456789") == std::string::npos);
        numbers.push_back(std::strtoull(piece.c_str(), nullptr, 10));
    }
    return numbers;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tandrel::kit;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\t') != std::string::npos || text.find('\v') != std::string::npos ||
        text.find('\f') != std::string::npos || text.find('\0') != std::string::npos) {
        return 0; // the string stream would split where the parser does not
    }
    for (std::size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1)) {
        if (at + 1 < text.size() && text[at + 1] != '\n') {
            return 0; // likewise, a carriage return inside a line
        }
    }
    TransferList list;
    try {
        list = ParseTransferList(text);
    } catch (const Failure&) {
        return 0;
    }
    Require(list.version >= 1 && list.version <= 4);
    const auto lines = LinesOfWords(text);
    for (const TransferCommand& command : list.commands) {
        Require(command.line >= 1 && command.line <= lines.size());
        const std::vector<std::string>& words = lines[command.line - 1];
        Require(!words.empty());
        const std::string& op = words[0];
        Require(op != "move" && op != "bsdiff" && op != "imgdiff");
        for (const Range& range : command.blocks) {
            Require(range.begin < range.end && range.end <= kMaxTransferBlocks);
        }
        if (command.op == TransferOp::Free) {
            Require(op == "free" && words.size() == 2 && command.blocks.empty());
            continue;
        }
        // The last word is the range set: its numbers are the ranges, and
        // written out again they read back the same.
        const std::vector<std::uint64_t> numbers = Numbers(words.back());
        Require(numbers.size() == 1 + 2 * command.blocks.size());
        Require(numbers[0] == 2 * command.blocks.size());
        for (std::size_t i = 0; i < command.blocks.size(); ++i) {
            Require(numbers[1 + 2 * i] == command.blocks[i].begin);
            Require(numbers[2 + 2 * i] == command.blocks[i].end);
        }
        Require(ParseRangeSet(FormatRangeSet(command.blocks)) == command.blocks);
        const char* expectedOp = command.op == TransferOp::New     ? "new"
                                 : command.op == TransferOp::Zero  ? "zero"
                                 : command.op == TransferOp::Erase ? "erase"
                                                                   : "stash";
        Require(op == expectedOp);
    }
    std::uint64_t newBlocks = 0;
    for (const TransferCommand& command : list.commands) {
        if (command.op == TransferOp::New) {
            for (const Range& range : command.blocks) {
                newBlocks += range.Length();
            }
        }
    }
    Require(newBlocks == list.NewBlocks());
    return 0;
}
