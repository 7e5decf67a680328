// The sparse reader on arbitrary files: no sanitizer finding, and it accepts
// exactly the files a plain, slow reading of the format accepts, passing on
// the same regions and bytes.
#include "console/progress.h"
#include "core/failure.h"
#include "fuzz_support.h"
#include "io/file.h"
#include "sparse/sparse_reader.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::uint64_t Read(const Bytes& bytes, std::size_t at, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
    }
    return value;
}

struct Region {
    char kind;
    std::uint64_t offset;
    std::uint64_t length;
    std::uint64_t word;
    bool operator==(const Region&) const = default;
};

struct Reading {
    std::vector<Region> regions;
    Bytes data;
    bool hasCrc = false;
};

// The format read the obvious way; nothing when the file is not acceptable.
std::optional<Reading> ReadPlainly(const Bytes& file) {
    if (file.size() < 28 || Read(file, 0, 4) != 0xED26FF3A || Read(file, 4, 2) != 1) {
        return std::nullopt;
    }
    const std::uint64_t fileHeader = Read(file, 8, 2), chunkHeader = Read(file, 10, 2);
    const std::uint64_t blockSize = Read(file, 12, 4), totalBlocks = Read(file, 16, 4);
    const std::uint64_t chunks = Read(file, 20, 4);
    if (fileHeader < 28 || fileHeader > file.size() || chunkHeader < 12 || blockSize == 0 ||
        blockSize % 4 != 0 || blockSize > (64u << 20)) {
        return std::nullopt;
    }
    Reading reading;
    std::uint64_t at = fileHeader, block = 0;
    for (std::uint64_t i = 0; i < chunks; ++i) {
        if (at + chunkHeader > file.size()) {
            return std::nullopt;
        }
        const std::uint64_t type = Read(file, at, 2), blocks = Read(file, at + 4, 4);
        const std::uint64_t total = Read(file, at + 8, 4);
        const std::uint64_t payload = total - chunkHeader;
        const std::size_t body = static_cast<std::size_t>(at + chunkHeader);
        const bool fits = total >= chunkHeader && at + total <= file.size();
        if (type == 0xCAC1 && fits && payload == blocks * blockSize) {
            reading.regions.push_back({'D', block * blockSize, payload, 0});
            reading.data.insert(reading.data.end(),
                                file.begin() + static_cast<std::ptrdiff_t>(body),
                                file.begin() + static_cast<std::ptrdiff_t>(body + payload));
        } else if (type == 0xCAC2 && fits && payload == 4) {
            reading.regions.push_back(
                {'F', block * blockSize, blocks * blockSize, Read(file, body, 4)});
        } else if (type == 0xCAC3 && fits && payload == 0) {
            reading.regions.push_back({'U', block * blockSize, blocks * blockSize, 0});
        } else if (type == 0xCAC4 && fits && payload == 4 && blocks == 0) {
            reading.hasCrc = true;
        } else {
            return std::nullopt;
        }
        block += blocks;
        at += total;
        if (block > totalBlocks) {
            return std::nullopt;
        }
    }
    if (block != totalBlocks) {
        return std::nullopt;
    }
    return reading;
}

class Recorder : public tandrel::kit::ImageVisitor {
  public:
    void Data(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        if (!reading.regions.empty() && reading.regions.back().kind == 'D' &&
            reading.regions.back().offset + reading.regions.back().length == offset) {
            reading.regions.back().length += bytes.size();
        } else {
            reading.regions.push_back({'D', offset, bytes.size(), 0});
        }
        reading.data.insert(reading.data.end(), bytes.begin(), bytes.end());
    }
    void Fill(std::uint64_t offset, std::uint64_t length, std::uint32_t word) override {
        reading.regions.push_back({'F', offset, length, word});
    }
    void Hole(std::uint64_t offset, std::uint64_t length, tandrel::kit::HoleKind) override {
        reading.regions.push_back({'U', offset, length, 0});
    }
    Reading reading;
};

// Raw chunks next to each other read back as one region.
std::vector<Region> Merged(const std::vector<Region>& regions) {
    std::vector<Region> merged;
    for (const Region& region : regions) {
        if (region.kind == 'D' && region.length == 0) {
            continue;
        }
        if (!merged.empty() && region.kind == 'D' && merged.back().kind == 'D' &&
            merged.back().offset + merged.back().length == region.offset) {
            merged.back().length += region.length;
        } else {
            merged.push_back(region);
        }
    }
    return merged;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tandrel::kit;
    const Bytes file(data, data + size);
    const std::string path = fuzz::WriteInputFile("sparse", file);
    const std::optional<Reading> expected = ReadPlainly(file);
    Recorder recorder;
    bool accepted = true;
    try {
        SparseImageSource source(File::OpenRead(path));
        tandrel::kit::fuzz::QuietConsole console;
        Progress progress(console, "", source.StoredSize());
        source.Scan(recorder, progress);
    } catch (const Failure&) {
        accepted = false;
    }
    if (expected && expected->hasCrc) {
        return 0; // the plain reading does not work out CRCs
    }
    Require(accepted == expected.has_value());
    if (accepted) {
        Require(Merged(recorder.reading.regions) == Merged(expected->regions));
        Require(recorder.reading.data == expected->data);
    }
    return 0;
}
