#include "erofs/erofs_index.h"

#include "core/failure.h"
#include "core/little_endian.h"

#include <algorithm>

namespace tandrel::kit {
namespace {

constexpr std::uint16_t kAdviseTwoByte = 0x1;
// Compact indexes name big clusters for both kinds of head at once.
constexpr std::uint16_t kAdviseBigClusters = 0x2 | 0x4;
constexpr std::uint16_t kBlockCountFlag = 0x800;

// Where each kind of pack lies: 4-byte entries up to a 32-byte boundary,
// then as many whole packs of 2-byte entries as fit, then 4-byte ones.
struct Layout {
    std::uint64_t initial = 0; // 4-byte entries first
    std::uint64_t twoByte = 0; // 2-byte entries after them
    std::uint64_t count = 0;
};

bool TwoByteEntries(std::uint32_t blockBits) {
    return blockBits == 12;
}

Layout LayoutOf(std::uint64_t start, std::uint64_t count, std::uint32_t blockBits) {
    Layout layout;
    layout.count = count;
    layout.initial = ((32 - start % 32) / 4) & 7;
    if (TwoByteEntries(blockBits) && layout.initial < count) {
        layout.twoByte = (count - layout.initial) / 16 * 16;
    }
    return layout;
}

std::uint64_t Even(std::uint64_t value) {
    return (value + 1) / 2 * 2;
}

// A pack: its first cluster, how many it holds, its bytes.
struct Pack {
    std::uint64_t first;
    unsigned entries;
    unsigned bytes;
};

std::vector<Pack> PacksOf(const Layout& layout) {
    std::vector<Pack> packs;
    std::uint64_t lcn = 0;
    const auto add = [&](std::uint64_t end, unsigned entries, unsigned bytes) {
        for (; lcn < end; lcn += entries) {
            packs.push_back({lcn, entries, bytes});
        }
    };
    add(std::min(layout.initial, layout.count), 2, 8);
    add(std::min(layout.initial + layout.twoByte, layout.count), 16, 32);
    add(layout.count, 2, 8);
    return packs;
}

unsigned LowBits(std::uint32_t blockBits) {
    return std::max(blockBits, 12u);
}

// The entry's stored value: a head's offset; a non-head's distance back, or
// forward for the last entry of a pack, or its cluster's block count.
std::uint32_t StoredValue(const ErofsLcluster& cluster, bool lastInPack) {
    if (cluster.type != kErofsNonHead) {
        return cluster.clusterOffset;
    }
    if (cluster.blockCount != 0) {
        return kBlockCountFlag | cluster.blockCount;
    }
    return lastInPack ? cluster.forward : cluster.back;
}

struct Entry {
    std::uint8_t type;
    std::uint32_t value;
};

// The blocks counted from a pack's base to the head at `index`, as a reader
// walks back through the pack (and as the kernel does).
std::uint64_t BlocksBefore(const std::vector<Entry>& pack, int index, bool big) {
    std::uint64_t blocks = big ? 0 : 1;
    while (index > 0) {
        --index;
        const Entry& entry = pack[static_cast<std::size_t>(index)];
        if (!big) {
            if (entry.type == kErofsNonHead) {
                index -= static_cast<int>(entry.value);
            }
            if (index >= 0) {
                ++blocks;
            }
        } else if (entry.type == kErofsNonHead) {
            if ((entry.value & kBlockCountFlag) != 0) {
                --index;
                blocks += entry.value & ~std::uint32_t{kBlockCountFlag};
            } else {
                index -= static_cast<int>(entry.value) - 2;
            }
        } else {
            ++blocks;
        }
    }
    return blocks;
}

void PutEntry(std::uint8_t* pack, unsigned bit, std::uint32_t field) {
    PutLe32(pack + bit / 8, Le32(pack + bit / 8) | (field << (bit % 8)));
}

} // namespace

std::uint16_t CompactIndexAdvice(std::uint32_t blockBits, bool bigClusters) {
    return static_cast<std::uint16_t>((TwoByteEntries(blockBits) ? kAdviseTwoByte : 0) |
                                      (bigClusters ? kAdviseBigClusters : 0));
}

std::uint64_t CompactIndexSize(std::uint64_t start, std::uint64_t count, std::uint32_t blockBits) {
    const Layout layout = LayoutOf(start, count, blockBits);
    if (count <= layout.initial) {
        return Even(count) * 4;
    }
    return layout.initial * 4 + layout.twoByte * 2 +
           Even(count - layout.initial - layout.twoByte) * 4;
}

std::vector<std::uint8_t> CompactIndex(const std::vector<ErofsLcluster>& clusters,
                                       std::uint64_t start, std::uint32_t blockBits,
                                       bool bigClusters) {
    std::vector<std::uint8_t> bytes(
        static_cast<std::size_t>(CompactIndexSize(start, clusters.size(), blockBits)) + 4, 0);
    const unsigned lowBits = LowBits(blockBits);
    std::size_t at = 0;
    std::uint64_t base = 0;
    for (const Pack& pack : PacksOf(LayoutOf(start, clusters.size(), blockBits))) {
        std::vector<Entry> entries(pack.entries, Entry{kErofsPlainHead, 0});
        const unsigned entryBits = (pack.bytes - 4) * 8 / pack.entries;
        for (unsigned j = 0; j < pack.entries && pack.first + j < clusters.size(); ++j) {
            const ErofsLcluster& cluster = clusters[static_cast<std::size_t>(pack.first + j)];
            entries[j] = {cluster.type, StoredValue(cluster, j + 1 == pack.entries)};
            PutEntry(bytes.data() + at, j * entryBits,
                     entries[j].value | (std::uint32_t{entries[j].type} << lowBits));
        }
        bool based = false;
        for (unsigned j = 0; j < pack.entries && pack.first + j < clusters.size(); ++j) {
            if (entries[j].type == kErofsNonHead) {
                continue;
            }
            const std::uint64_t block = clusters[static_cast<std::size_t>(pack.first + j)].block;
            const std::uint64_t counted = BlocksBefore(entries, static_cast<int>(j), bigClusters);
            if (!based) {
                base = block - counted;
                based = true;
            } else if (base + counted != block) {
                throw Failure("EROFS 压缩索引无法表示这些簇的位置");
            }
        }
        PutLe32(bytes.data() + at + pack.bytes - 4, static_cast<std::uint32_t>(base));
        at += pack.bytes;
    }
    bytes.resize(at);
    return bytes;
}

} // namespace tandrel::kit
