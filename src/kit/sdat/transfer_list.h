// Block transfer lists (versions 1 to 4) of full updates: which 4 KiB blocks
// of the partition the .new.dat fills, which are zeroed or erased.
#pragma once

#include "core/range_set.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::kit {

inline constexpr std::uint64_t kTransferBlockSize = 4096;
// Block numbers a list may name: 2^32 blocks of 4 KiB, 16 TiB.
inline constexpr std::uint64_t kMaxTransferBlocks = std::uint64_t{1} << 32;

enum class TransferOp { New, Zero, Erase, Stash, Free };

struct TransferCommand {
    TransferOp op = TransferOp::New;
    std::vector<Range> blocks; // empty for free
    std::size_t line = 0;
};

struct TransferList {
    int version = 0;
    std::uint64_t totalBlocks = 0; // as the list states it
    std::vector<TransferCommand> commands;

    // Blocks that `new` commands take from the .new.dat.
    std::uint64_t NewBlocks() const;
    // One past the highest block any command names.
    std::uint64_t EndBlock() const;
};

// Throws a Failure naming the line at fault; an incremental list (move,
// bsdiff, imgdiff) is refused as needing its source image, and so is one
// whose stated total (line 2) is neither its new blocks nor its new and zero
// blocks together (a lost or changed line).
TransferList ParseTransferList(std::string_view text);
TransferList ReadTransferListFile(const std::string& path);

// "4,0,10,20,30" for [0,10) and [20,30).
std::string FormatRangeSet(const std::vector<Range>& ranges);
std::vector<Range> ParseRangeSet(std::string_view text);

// A version 4 list of a full image: erase, new and zero, in that order;
// empty commands are left out.
std::string FormatTransferList(const std::vector<Range>& erase, const std::vector<Range>& fresh,
                               const std::vector<Range>& zero);

} // namespace tandrel::kit
