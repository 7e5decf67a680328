/*
 * Checks each compression format against the system's command-line tools in both directions:
 * streams the tools write are detected and decompressed here, and streams written here are
 * decompressed by the tools. ThroughCommand pipes bytes through a shell command using two fixed
 * files in a temporary folder. Compressed and Decompressed do the same work in memory through the
 * library's reader and writer. Every round-trip test loops over the shared Tools() table, so a row
 * added there is exercised by each of them. The concatenates flag keeps lzma out of the test that
 * joins members, and CheckByteOffset keeps the formats without an end check out of the corruption
 * test. The last test checks detection from header bytes alone and the name table in both
 * directions.
 */
#include "compress/formats.h"
#include "core/failure.h"
#include "core/little_endian.h"
#include "image_tools.h"
#include "kit_test_support.h"

#include <gtest/gtest.h>

#include <optional>

namespace tandrel::kit {
namespace {

using namespace test;

// Each format with the Debian commands that compress and decompress it
// (standard input to standard output).
struct Tool {
    CompressionFormat format;
    std::string compress;
    std::string decompress;
    bool concatenates; // whether the tool's outputs may be joined into one
};

// Built once on first call; every test walks the same vector by reference.
const std::vector<Tool>& Tools() {
    static const std::vector<Tool> tools = {
        {CompressionFormat::Gzip, "gzip -9 -n -c", "gzip -dc", true},
        {CompressionFormat::Lz4Frame, "lz4 -c", "lz4 -dc", true},
        {CompressionFormat::Lz4Legacy, "lz4 -l -c", "lz4 -dc", true},
        {CompressionFormat::Xz, "xz --check=crc32 -c", "xz -dc", true},
        {CompressionFormat::Lzma, "lzma -c", "lzma -dc", false},
        {CompressionFormat::Bzip2, "bzip2 -9 -c", "bzip2 -dc", true},
        {CompressionFormat::Zstd, "zstd -q -c", "zstd -q -dc", true},
    };
    return tools;
}

// Text-like and random data; `size` over 8 MiB makes more than one lz4 legacy block.
Bytes SampleData(std::size_t size) {
    Bytes data;
    // Whole numbered lines are appended until at least `size` bytes exist, so the text can run
    // past `size` by part of a line; the 200000 random bytes (seed 21) come after it.
    // SampleData(400000) therefore returns a little over 600000 bytes.
    for (int line = 0; data.size() < size; ++line) {
        const std::string text = "ro.build.line" + std::to_string(line) + "=value\n";
        data.insert(data.end(), text.begin(), text.end());
    }
    Append(data, RandomBytes(200000, 21));
    return data;
}

Bytes ThroughCommand(const TempFolder& temp, const std::string& command, const Bytes& input) {
    WriteBytes(temp / "in", input);
    // The command runs in a subshell with its standard input and output redirected to the files
    // "in" and "out". Each call overwrites both files, so the result is read back before the next
    // call.
    RunQuietly("(" + command + " < '" + temp / "in" + "' > '" + temp / "out" + "')");
    return ReadBytes(temp / "out");
}

Bytes Decompressed(CompressionFormat format, const Bytes& compressed) {
    MemoryReader in(compressed, 5000);
    MemoryWriter out;
    Decompress(format, in, out);
    return out.written;
}

// Compressing uses a reader built without the 5000 argument that Decompressed passes.
Bytes Compressed(CompressionFormat format, const Bytes& plain) {
    MemoryReader in(plain);
    MemoryWriter out;
    Compress(format, in, out);
    return out.written;
}

std::string Label(CompressionFormat format) {
    return std::string(CompressionName(format));
}

TEST(CompressionFormats, ReadWhatDebiansToolsWriteAndTheirsReadOurs) {
    const TempFolder temp;
    const Bytes data = SampleData(400000);
    const Bytes small = {'h', 'i', '\n'};
    for (const Tool& tool : Tools()) {
        const Bytes theirs = ThroughCommand(temp, tool.compress, data);
        EXPECT_EQ(DetectCompression(theirs), tool.format) << Label(tool.format);
        EXPECT_EQ(Decompressed(tool.format, theirs), data) << Label(tool.format);

        const Bytes ours = Compressed(tool.format, data);
        EXPECT_EQ(DetectCompression(ours), tool.format) << Label(tool.format);
        EXPECT_EQ(ThroughCommand(temp, tool.decompress, ours), data) << Label(tool.format);
        EXPECT_EQ(Decompressed(tool.format, ours), data) << Label(tool.format);
        // Compressing empty input must still give a stream that decompresses to nothing.
        EXPECT_EQ(Decompressed(tool.format, Compressed(tool.format, {})), Bytes{})
            << Label(tool.format) << " empty";

        // Zero bytes added after a complete stream must be ignored, not reported as trailing data.
        Bytes padded = ThroughCommand(temp, tool.compress, small);
        padded.resize(padded.size() + 4099, 0);
        EXPECT_EQ(Decompressed(tool.format, padded), small) << Label(tool.format) << " padded";
    }
}

TEST(CompressionFormats, Lz4LegacyTakesDataOverOneBlock) {
    const TempFolder temp;
    // 8 MiB of random data plus about half a megabyte of sample text, which is past the size
    // SampleData's comment gives for more than one lz4 legacy block. The stream is checked both
    // ways: the tool reads ours, and we read the tool's.
    Bytes data = RandomBytes(8u << 20, 25);
    Append(data, SampleData(300000));
    const Bytes ours = Compressed(CompressionFormat::Lz4Legacy, data);
    EXPECT_EQ(ThroughCommand(temp, "lz4 -dc", ours), data);
    EXPECT_EQ(Decompressed(CompressionFormat::Lz4Legacy, ThroughCommand(temp, "lz4 -l -c", data)),
              data);
}

TEST(CompressionFormats, ReadConcatenatedMembersAsOneStream) {
    const TempFolder temp;
    const Bytes first = RandomBytes(70000, 22);
    // Repeated's second argument is the byte count, so the second part is 50000 bytes of one
    // 32-bit word repeated.
    const Bytes second = Repeated(0x0A414243, 50000);
    Bytes joined = first;
    Append(joined, second);
    for (const Tool& tool : Tools()) {
        if (!tool.concatenates) {
            continue;
        }
        Bytes members = ThroughCommand(temp, tool.compress, first);
        Append(members, ThroughCommand(temp, tool.compress, second));
        Bytes spaced = ThroughCommand(temp, tool.compress, first);
        // Twelve zero bytes between two members must be skipped, and the two members decoded as
        // one output.
        Append(spaced, Bytes(12, 0));
        Append(spaced, ThroughCommand(temp, tool.compress, second));
        EXPECT_EQ(Decompressed(tool.format, spaced), joined) << Label(tool.format) << " spaced";
        EXPECT_EQ(Decompressed(tool.format, members), joined) << Label(tool.format);
        // Eight zero bytes after the last member must also be accepted.
        members.resize(members.size() + 8, 0);
        EXPECT_EQ(Decompressed(tool.format, members), joined) << Label(tool.format) << " padded";
    }
}

// Where a byte of the stream's integrity check lies, for the formats that
// carry one at their end (lzma and lz4 legacy have none).
std::optional<std::size_t> CheckByteOffset(CompressionFormat format, const Bytes& stream) {
    switch (format) {
    case CompressionFormat::Gzip:
        return stream.size() - 8; // CRC32, then the size
    case CompressionFormat::Lz4Frame:
    case CompressionFormat::Zstd:
        return stream.size() - 4; // the content checksum
    case CompressionFormat::Bzip2:
        return stream.size() - 2; // inside the combined CRC, whatever the bit padding
    case CompressionFormat::Xz: {
        // The block's CRC32 comes just before the index, whose size the footer gives.
        const std::size_t index = (std::size_t{Le32(&stream[stream.size() - 8])} + 1) * 4;
        // Skip the footer and the index, then go back 4 more bytes to the block's CRC32, which the
        // tool writes because of --check=crc32. With a 12-byte index this is size - 28.
        return stream.size() - 12 - index - 4;
    }
    default:
        return std::nullopt;
    }
}

TEST(CompressionFormats, RefuseAWrongCheck) {
    const TempFolder temp;
    const Bytes data = SampleData(300000);
    for (const Tool& tool : Tools()) {
        Bytes stream = ThroughCommand(temp, tool.compress, data);
        const std::optional<std::size_t> at = CheckByteOffset(tool.format, stream);
        if (!at) {
            continue;
        }
        // Flips several bits of one check byte so the payload still decodes, but its check no
        // longer matches.
        stream[*at] ^= 0x5A;
        try {
            Decompressed(tool.format, stream);
            ADD_FAILURE() << Label(tool.format) << " with a wrong check was accepted";
        } catch (const Failure& failure) {
            // The message must contain the format's name followed by the damage phrase. A bare
            // Failure of another kind, or a crash, fails the test.
            EXPECT_NE(std::string(failure.what()).find(Label(tool.format) + " 数据已损坏"),
                      std::string::npos)
                << failure.what();
        }
    }
}

TEST(CompressionFormats, RefuseCutShortDamagedAndTrailingData) {
    const TempFolder temp;
    const Bytes data = RandomBytes(300000, 23);
    for (const Tool& tool : Tools()) {
        const Bytes good = ThroughCommand(temp, tool.compress, data);
        Bytes half(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
        Bytes trailing = good;
        // The 'x' makes the tail non-zero, so it cannot pass as zero padding.
        Append(trailing, {0, 0, 0, 0, 'x', 0});
        // The magic number, then noise.
        const std::size_t magic = tool.format == CompressionFormat::Lzma ? 13 : 4;
        Bytes noise(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(magic));
        Append(noise, RandomBytes(5000, 24));
        struct Row {
            std::string name;
            Bytes bytes;
            std::string message;
        };
        // An empty expected message matches any text, since find("") returns 0. For "half" and
        // "noise" only the format's name is checked.
        const std::vector<Row> rows = {
            {"empty", {}, "不完整"},
            {"half", half, ""},
            {"trailing", trailing, "多余"},
            {"noise", noise, ""},
        };
        for (const Row& row : rows) {
            try {
                Decompressed(tool.format, row.bytes);
                ADD_FAILURE() << Label(tool.format) << " " << row.name << " was accepted";
            } catch (const Failure& failure) {
                const std::string message = failure.what();
                EXPECT_NE(message.find(Label(tool.format)), std::string::npos) << message;
                EXPECT_NE(message.find(row.message), std::string::npos)
                    << Label(tool.format) << " " << row.name << ": " << message;
            }
        }
    }
}

TEST(CompressionFormats, DetectByContentAndNameEachFormat) {
    struct Row {
        Bytes head;
        CompressionFormat format;
    };
    // Each known prefix maps to its format. An uncompressed header, a single byte, an xz prefix
    // one byte short of what the row above uses, and empty input all give None rather than a
    // guess.
    const std::vector<Row> rows = {
        {{0x1F, 0x8B, 0x08, 0x00}, CompressionFormat::Gzip},
        {{0x04, 0x22, 0x4D, 0x18, 0x64}, CompressionFormat::Lz4Frame},
        {{0x02, 0x21, 0x4C, 0x18, 0x00}, CompressionFormat::Lz4Legacy},
        {{0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00}, CompressionFormat::Xz},
        {{0x5D, 0x00, 0x00, 0x80, 0x00}, CompressionFormat::Lzma},
        {{'B', 'Z', 'h', '9', '1'}, CompressionFormat::Bzip2},
        {{0x28, 0xB5, 0x2F, 0xFD, 0x04}, CompressionFormat::Zstd},
        {{'0', '7', '0', '7', '0', '1'}, CompressionFormat::None},
        {{0x1F}, CompressionFormat::None},
        {{0xFD, '7', 'z', 'X', 'Z'}, CompressionFormat::None},
        {{}, CompressionFormat::None},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(DetectCompression(rows[i].head), rows[i].format) << "row " << i;
    }
    // Every name must map to its format and back, including "none".
    for (const auto& [format, name] : std::vector<std::pair<CompressionFormat, std::string>>{
             {CompressionFormat::None, "none"},
             {CompressionFormat::Gzip, "gzip"},
             {CompressionFormat::Lz4Frame, "lz4"},
             {CompressionFormat::Lz4Legacy, "lz4_legacy"},
             {CompressionFormat::Xz, "xz"},
             {CompressionFormat::Lzma, "lzma"},
             {CompressionFormat::Bzip2, "bzip2"},
             {CompressionFormat::Zstd, "zstd"}}) {
        EXPECT_EQ(CompressionName(format), name);
        EXPECT_EQ(CompressionFromName(name), format) << name;
    }
    // Only the underscore spelling of the legacy name is accepted, and an empty name is rejected.
    EXPECT_EQ(CompressionFromName("lz4-legacy"), std::nullopt);
    EXPECT_EQ(CompressionFromName(""), std::nullopt);
}

} // namespace
} // namespace tandrel::kit
