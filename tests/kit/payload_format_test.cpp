// The payload's wire-format reader and manifest parser on hostile bytes (each
// row names the message it must give), unknown fields skipped wherever they
// stand, the header's checks, and the extents an operation writes and reads.
#include "console/console.h"
#include "core/failure.h"
#include "payload/payload_file.h"
#include "payload/payload_manifest.h"
#include "payload/payload_operations.h"
#include "payload/protobuf_wire.h"
#include "payload_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace tandrel::kit {
namespace {

using namespace test;

// Every field of a message, as read.
std::vector<WireField> FieldsOf(const Bytes& message) {
    // The label names the message in failures, which begin with it, as the prefix check below
    // shows. Next returns false at the end of the bytes.
    WireReader reader(message, "消息");
    std::vector<WireField> fields;
    for (WireField field; reader.Next(field);) {
        fields.push_back(field);
    }
    return fields;
}

TEST(WireReader, ReadsEveryWireType) {
    // One field per wire type: varint 150, a fixed64 of bytes 1-8, length-delimited "abc", a
    // fixed32 of 9, and the largest varint, which takes ten bytes.
    const Bytes message = Cat({UintField(1, 150),
                               Key(2, 1),
                               {1, 2, 3, 4, 5, 6, 7, 8},
                               TextField(3, "abc"),
                               Key(4, 5),
                               {9, 0, 0, 0},
                               UintField(5, ~std::uint64_t{0})});
    const std::vector<WireField> fields = FieldsOf(message);
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[0].value, 150u);
    EXPECT_EQ(fields[1].type, WireType::Fixed64);
    // Fixed values are little-endian, so byte 1, which comes first, is the lowest.
    EXPECT_EQ(fields[1].value, 0x0807060504030201u);
    EXPECT_EQ(Bytes(fields[2].bytes.begin(), fields[2].bytes.end()), Bytes({'a', 'b', 'c'}));
    EXPECT_EQ(fields[3].value, 9u);
    EXPECT_EQ(fields[4].value, ~std::uint64_t{0});
}

TEST(WireReader, SkipsGroupsWithWhatTheyHold) {
    // Group 7 holds a varint and group 8, which in turn holds a string. The reader skips both
    // groups with their contents and yields only field 9.
    const Bytes message = Cat({Key(7, 3), UintField(1, 5), Key(8, 3), TextField(2, "x"), Key(8, 4),
                               Key(7, 4), UintField(9, 42)});
    const std::vector<WireField> fields = FieldsOf(message);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].number, 9u);
    EXPECT_EQ(fields[0].value, 42u);
}

// Writes `depth` group starts for field 5, then as many ends, so each start nests one level
// deeper.
Bytes NestedGroups(int depth) {
    Bytes out;
    for (int i = 0; i < depth; ++i) {
        out = Cat({out, Key(5, 3)});
    }
    for (int i = 0; i < depth; ++i) {
        out = Cat({out, Key(5, 4)});
    }
    return out;
}

TEST(WireReader, RefusesMalformedBytes) {
    struct Row {
        const char* label;
        Bytes message;
        const char* message_part;
    };
    // Ten 0x80 bytes then a 0 make eleven bytes. Nine 0xFF bytes carry 63 bits, so a tenth byte of
    // 2 reaches bit 64. The key (1 << 32) << 3 has a field number needing 33 bits.
    const Row rows[] = {
        {"varint of 11 bytes", Cat({Key(1, 0), Bytes(10, 0x80), {0}}), "varint 超过 10 字节"},
        {"varint past 64 bits", Cat({Key(1, 0), Bytes(9, 0xFF), {2}}), "varint 超出 64 位"},
        {"varint cut short", Cat({Key(1, 0), {0x80, 0x80}}), "varint 在数据末尾中断"},
        {"tag cut short", {0x80}, "varint 在数据末尾中断"},
        {"length past the end", Cat({Key(2, 2), Varint(10), {1, 2, 3}}),
         "字段 2 的长度 10 超出剩余的 3 字节"},
        {"huge length", Cat({Key(2, 2), Varint(~std::uint64_t{0})}), "超出剩余的 0 字节"},
        {"fixed64 cut short", Cat({Key(3, 1), {1, 2, 3}}), "8 字节的定长值超出数据末尾"},
        {"fixed32 cut short", Cat({Key(3, 5), {1}}), "4 字节的定长值超出数据末尾"},
        {"field number 0", Cat({Key(0, 0), {1}}), "字段编号 0 无效"},
        {"field number past 29 bits", Varint(std::uint64_t{1} << 32 << 3), "无效"},
        {"wire type 6", Cat({Key(4, 6), {1}}), "字段 4 的编码类型 6 未知"},
        {"wire type 7", Cat({Key(4, 7)}), "编码类型 7 未知"},
        {"group end alone", Key(4, 4), "字段 4 的组结尾前面没有开头"},
        {"group without end", Cat({Key(4, 3), UintField(1, 1)}), "字段 4 的组没有结尾"},
        {"group ends as another", Cat({Key(4, 3), Key(5, 4)}), "与开头（字段 4）不符"},
        {"groups nested too deep", NestedGroups(kMaxWireDepth + 1), "嵌套超过 16 层"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // FailureOf reruns the read each time: once for the prefix, once for the part, and a third
        // time only to print the message when the part is missing.
        EXPECT_EQ(FailureOf([&] { FieldsOf(row.message); }).rfind("消息损坏：", 0), 0u);
        EXPECT_NE(FailureOf([&] { FieldsOf(row.message); }).find(row.message_part),
                  std::string::npos)
            << FailureOf([&] { FieldsOf(row.message); });
    }
    // Exactly kMaxWireDepth levels are still accepted; one more level is refused above.
    EXPECT_NO_THROW(FieldsOf(NestedGroups(kMaxWireDepth)));
}

TEST(WireReader, TypedValuesAndNestingAreChecked) {
    // 1 << 32 fits in 64 bits but not in 32.
    const Bytes message = Cat({UintField(1, std::uint64_t{1} << 32), TextField(2, "x")});
    WireReader reader(message, "消息");
    WireField big;
    WireField text;
    ASSERT_TRUE(reader.Next(big));
    ASSERT_TRUE(reader.Next(text));
    EXPECT_EQ(reader.Uint64(big), std::uint64_t{1} << 32);
    EXPECT_EQ(FailureOf([&] { reader.Uint32(big); }),
              "消息损坏：字段 1 的值 4294967296 超出 32 位");
    EXPECT_EQ(FailureOf([&] { reader.Uint64(text); }),
              "消息损坏：字段 2 的编码类型 2 不对，应为 0");
    EXPECT_EQ(FailureOf([&] { reader.String(big); }), "消息损坏：字段 1 的编码类型 0 不对，应为 2");
    // descend opens a nested reader inside the one it was given and recurses with the same field.
    // Only the depth limit in Nested ends the recursion; the field's bytes never change.
    std::function<void(const WireReader&, const WireField&)> descend = [&](const WireReader& outer,
                                                                           const WireField& field) {
        WireReader inner = outer.Nested(field, "内层");
        descend(inner, field);
    };
    EXPECT_NE(FailureOf([&] { descend(reader, text); }).find("嵌套超过 16 层"), std::string::npos);
}

Bytes Operation(std::initializer_list<Bytes> fields) {
    return Cat(fields);
}

// Block size 4096 as field 3, then each partition as a field 13, then `more` appended unchanged.
Bytes Manifest(std::initializer_list<Bytes> partitions, const Bytes& more = {}) {
    Bytes out = UintField(3, 4096);
    for (const Bytes& partition : partitions) {
        out = Cat({out, BytesField(13, partition)});
    }
    return Cat({out, more});
}

TEST(PayloadManifest, ReadsItsFieldsAndSkipsUnknownOnes) {
    const Bytes hash(32, 0xAB);
    // A type 8 operation with data at offset 100 and length 50, two destination extents totalling
    // three blocks, a destination length and a data hash. Unknown fields of three wire types
    // follow: a varint, a fixed64 and an empty group.
    const Bytes op = Operation(
        {UintField(1, 8), UintField(2, 100), UintField(3, 50), BytesField(6, ExtentMessage(4, 2)),
         BytesField(6, ExtentMessage(9, 1)), UintField(7, 3 * 4096), BytesField(8, hash),
         UintField(99, 1), Key(98, 1), Bytes(8, 0), Key(97, 3), Key(97, 4)});
    // After the partition's own fields come the hash-tree extent (11), the algorithm (12), FEC
    // roots (16) and the version (17), plus unknown field 50.
    const Bytes partition =
        Cat({PartitionMessage("system", 40960, {op, UintField(1, 6)}, hash),
             BytesField(11, ExtentMessage(8, 2)), TextField(12, "sha256"), UintField(16, 3),
             TextField(17, "1700000000"), TextField(50, "x")});
    const Bytes groups =
        BytesField(1, Cat({TextField(1, "main"), UintField(2, 1 << 30), TextField(3, "system"),
                           TextField(3, "vendor"), UintField(9, 1)}));
    // Dynamic partition info: one group that names two partitions and carries an unknown field,
    // then fields 2-6, the last of which is a nested message.
    const Bytes dynamic = Cat({groups, UintField(2, 1), UintField(3, 1), TextField(4, "lz4"),
                               UintField(5, 3), BytesField(6, UintField(1, 1))});
    // Extra manifest fields: 12 set to 0, 14 all ones, the dynamic info, 16, a nested 17, a string
    // 18 and unknown field 1000.
    const PayloadManifest manifest = ParsePayloadManifest(
        Manifest({partition},
                 Cat({UintField(12, 0), UintField(14, ~std::uint64_t{0}), BytesField(15, dynamic),
                      UintField(16, 1), BytesField(17, TextField(1, "apex")),
                      TextField(18, "2024-06-05"), UintField(1000, 5)})));
    EXPECT_EQ(manifest.blockSize, 4096u);
    EXPECT_TRUE(manifest.IsFull());
    // All ones read into the signed maxTimestamp comes out as -1.
    EXPECT_EQ(manifest.maxTimestamp, -1);
    EXPECT_TRUE(manifest.partialUpdate);
    EXPECT_EQ(manifest.securityPatchLevel, "2024-06-05");
    ASSERT_TRUE(manifest.dynamicPartitions);
    EXPECT_TRUE(manifest.dynamicPartitions->vabcEnabled);
    EXPECT_EQ(manifest.dynamicPartitions->vabcCompression, "lz4");
    EXPECT_EQ(manifest.dynamicPartitions->cowVersion, 3u);
    ASSERT_EQ(manifest.dynamicPartitions->groups.size(), 1u);
    EXPECT_EQ(manifest.dynamicPartitions->groups[0].partitionNames,
              std::vector<std::string>({"system", "vendor"}));
    ASSERT_EQ(manifest.partitions.size(), 1u);
    const PartitionUpdate& system = manifest.partitions[0];
    EXPECT_EQ(system.newInfo->size, 40960u);
    EXPECT_EQ(system.newInfo->hash, hash);
    EXPECT_EQ(system.hashTreeExtent, (PayloadExtent{8, 2}));
    EXPECT_EQ(system.hashTreeAlgorithm, "sha256");
    EXPECT_EQ(system.fecRoots, 3u);
    // Field 16 alone, giving three roots, does not make HasFec true.
    EXPECT_FALSE(system.HasFec());
    EXPECT_EQ(system.version, "1700000000");
    ASSERT_EQ(system.operations.size(), 2u);
    EXPECT_EQ(system.operations[0].type, 8u);
    // dstBlocks sums the extents: 2 + 1 = 3.
    EXPECT_EQ(system.operations[0].dstBlocks, 3u);
    EXPECT_EQ(system.operations[1].type, 6u);
    // Decodes operation 0 of partition 0 from the parsed manifest, which yields its offsets,
    // extents and hashes. srcSha256 stays empty because the operation has no field 9.
    const InstallOperation decoded = DecodeOperation(manifest, 0, 0);
    EXPECT_EQ(decoded.dataOffset, 100u);
    EXPECT_EQ(decoded.dataLength, 50u);
    EXPECT_EQ(decoded.dstExtents, (std::vector<PayloadExtent>{{4, 2}, {9, 1}}));
    EXPECT_EQ(decoded.dstLength, 3u * 4096);
    EXPECT_EQ(decoded.dataSha256, hash);
    EXPECT_TRUE(decoded.srcSha256.empty());
}

TEST(PayloadManifest, RefusesWhatCannotBeRight) {
    // A bare type-6 operation, used wherever a row needs a valid type.
    const Bytes zero = UintField(1, 6);
    struct Row {
        const char* label;
        Bytes manifest;
        const char* message;
    };
    // Each message is matched as a substring, so a row gives only the part that identifies its
    // check. An extent starting at the largest value with two blocks ends past 64 bits, and so
    // does data at the largest offset with length 2.
    const Row rows[] = {
        {"operation without a type", Manifest({PartitionMessage("a", 4096, {UintField(2, 1)})}),
         "payload 清单中的第 1 个分区的第 1 个操作损坏：没有操作类型"},
        {"hash of 31 bytes",
         Manifest({PartitionMessage("a", 4096, {Cat({zero, BytesField(8, Bytes(31, 1))})})}),
         "的 SHA-256 有 31 字节，应为 32 字节"},
        {"partition hash of 33 bytes", Manifest({PartitionMessage("a", 4096, {}, Bytes(33, 1))}),
         "有 33 字节，应为 32 字节"},
        {"partition without a name", Manifest({BytesField(7, UintField(1, 4096))}),
         "payload 清单中的第 1 个分区损坏：没有分区名"},
        {"names twice",
         Manifest({PartitionMessage("a", 4096, {}), PartitionMessage("a", 4096, {})}),
         "分区名重复：a"},
        {"extent past 64 bits",
         Manifest({PartitionMessage(
             "a", 4096, {Cat({zero, BytesField(6, ExtentMessage(~std::uint64_t{0}, 2))})})}),
         "区段损坏：区段的结尾超出 64 位"},
        {"data past 64 bits",
         Manifest({PartitionMessage(
             "a", 4096, {Cat({zero, UintField(2, ~std::uint64_t{0}), UintField(3, 2)})})}),
         "数据的结尾超出 64 位"},
        {"operation not a message", Manifest({Cat({TextField(1, "a"), UintField(8, 6)})}),
         "第 1 个操作不是消息"},
        {"block size 1000", Cat({Manifest({}), UintField(3, 1000)}), "块大小 1000 不是"},
        {"block size 128 KiB", Cat({Manifest({}), UintField(3, 128 << 10)}), "块大小 131072"},
        {"block size past 32 bits", Cat({Manifest({}), UintField(3, std::uint64_t{1} << 32)}),
         "超出 32 位"},
        {"name as a number", Manifest({Cat({UintField(1, 5)})}), "编码类型 0 不对，应为 2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The block-size rows append a second field 3 after Manifest's 4096, and the later value
        // is the one refused.
        const std::string failure = FailureOf([&] { ParsePayloadManifest(row.manifest); });
        EXPECT_NE(failure.find(row.message), std::string::npos) << failure;
    }
}

TEST(PayloadManifest, CountsAndSizesAreBounded) {
    Bytes many;
    // The loop runs kMaxPayloadPartitions + 1 times, each partition holding just a name, so the
    // count limit is the only check that fails.
    for (std::size_t i = 0; i <= kMaxPayloadPartitions; ++i) {
        many = Cat({many, BytesField(13, TextField(1, "p" + std::to_string(i)))});
    }
    EXPECT_NE(FailureOf([&] { ParsePayloadManifest(many); }).find("分区超过 1024 个"),
              std::string::npos);
    EXPECT_NE(FailureOf([&] {
                  // One byte over kMaxManifestSize, all zeros, refused on size alone.
                  ParsePayloadManifest(Bytes(kMaxManifestSize + 1, 0));
              }).find("超过上限 67108864 字节"),
              std::string::npos);
    Bytes extents = UintField(1, 6);
    const Bytes one = BytesField(6, ExtentMessage(0, 1));
    // Extents are appended in place rather than with Cat, which would copy the whole growing
    // buffer on each of more than a million steps.
    extents.reserve(one.size() * (kMaxExtentsPerOperation + 1) + 2);
    // One more than kMaxExtentsPerOperation extents, one block each.
    for (std::size_t i = 0; i <= kMaxExtentsPerOperation; ++i) {
        extents.insert(extents.end(), one.begin(), one.end());
    }
    EXPECT_NE(FailureOf([&] {
                  ParsePayloadManifest(Manifest({PartitionMessage("a", 4096, {extents})}));
              }).find("区段超过 1048576 个"),
              std::string::npos);
}

TEST(PayloadHeader, ChecksMagicVersionAndManifestSize) {
    // Starts from a header with an empty manifest and no data, then overwrites the version and the
    // manifest size.
    const auto header = [](std::uint64_t version, std::uint64_t manifest) {
        Bytes bytes = PayloadFileBytes({}, {});
        PutBe64(&bytes[4], version);
        PutBe64(&bytes[12], manifest);
        return bytes;
    };
    const auto parse = [](const Bytes& bytes) {
        return ParsePayloadHeader(
            std::span<const std::uint8_t, kPayloadHeaderSize>(bytes.data(), kPayloadHeaderSize),
            "p.bin");
    };
    Bytes good = header(2, 1000);
    // Byte 23 is the low byte of the big-endian signature size at bytes 20-23, so it reads as 7.
    good[23] = 7;
    const PayloadHeader parsed = parse(good);
    EXPECT_EQ(parsed.manifestSize, 1000u);
    EXPECT_EQ(parsed.signatureSize, 7u);
    // Data begins after the 24-byte header, the manifest and the signature: 24 + 1000 + 7 = 1031.
    EXPECT_EQ(parsed.BlobsOffset(), 24u + 1000 + 7);
    EXPECT_EQ(FailureOf([&] { parse(header(1, 10)); }),
              "p.bin 的格式版本为 1，只支持版本 2（Android 8 起的 A/B 更新包）");
    EXPECT_NE(FailureOf([&] { parse(header(2, kMaxManifestSize + 1)); }).find("超过上限"),
              std::string::npos);
    Bytes other = good;
    other[0] = 'X';
    EXPECT_EQ(FailureOf([&] { parse(other); }), "p.bin 不是 payload.bin（开头不是 CrAU）");
}

struct Written {
    std::uint64_t offset;
    Bytes bytes;
    bool operator==(const Written&) const = default;
};

TEST(ExtentWriter, LaysBytesOverTheExtentsInOrder) {
    // With 16-byte blocks this makes 16 + 0 + 32 = 48 bytes, and the empty extent is passed over.
    const std::vector<PayloadExtent> extents = {{10, 1}, {0, 0}, {2, 2}};
    std::vector<Written> written;
    ExtentWriter out(extents, 16, [&](std::uint64_t offset, Bytes bytes) {
        written.push_back({offset, std::move(bytes)});
    });
    const Bytes data = RandomBytes(40, 1);
    // The first 10 bytes don't fill the 16-byte first extent, so output comes per extent, not per
    // Write. Bytes 0-15 go to 10 * 16 = 160, and bytes 16-47 go to 2 * 16 = 32.
    out.Write(std::span(data).first(10));
    out.Write(std::span(data).subspan(10));
    out.Finish();
    EXPECT_EQ(written, (std::vector<Written>{{160, Bytes(data.begin(), data.begin() + 16)},
                                             {32, Bytes(data.begin() + 16, data.end())}}));
    // After Finish the extents are full, so any more data is refused with the 48-byte total.
    EXPECT_EQ(FailureOf([&] { out.Write(data); }), "解出的数据比目标区段的 48 字节多");

    ExtentWriter shorter(extents, 16, [](std::uint64_t, Bytes) {});
    // Only 32 of the 48 bytes arrive, so Finish refuses the shortfall.
    shorter.Write(std::span(data).first(32));
    EXPECT_EQ(FailureOf([&] { shorter.Finish(); }),
              "解出的数据只有 32 字节，少于目标区段的 48 字节");
    ExtentWriter zeros(extents, 16, [&](std::uint64_t, Bytes) { FAIL() << "zeros written"; });
    // LeaveZeros lets Finish pass with no data and no callback.
    zeros.LeaveZeros();
    EXPECT_NO_THROW(zeros.Finish());
}

// Bytes ((offset * 7 + 1) & 0xFF) in its written ranges, 0xEE elsewhere;
// counts the bytes read.
class WrittenRangesReader : public RandomReader {
  public:
    WrittenRangesReader(std::uint64_t size, std::vector<Range> written)
        : size_(size), written_(std::move(written)) {}
    std::uint64_t Size() const override { return size_; }
    // Unwritten bytes read as 0xEE, not zero. A hash built from them, rather than from zeros,
    // would not match the expected one.
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            buffer[i] = ByteAt(offset + i, 0xEE);
        }
        bytesRead_ += buffer.size();
    }
    // Ranges are half-open [begin, end). Inside a range, the offset times 7 plus 1 is cut to its
    // low byte.
    std::uint8_t ByteAt(std::uint64_t offset, std::uint8_t outside) const {
        const bool inside = std::any_of(written_.begin(), written_.end(), [&](const Range& r) {
            return offset >= r.begin && offset < r.end;
        });
        return inside ? static_cast<std::uint8_t>(offset * 7 + 1) : outside;
    }
    std::uint64_t BytesRead() const { return bytesRead_; }

  private:
    std::uint64_t size_;
    std::vector<Range> written_;
    std::uint64_t bytesRead_ = 0;
};

// Bytes never written are hashed as zeros and never read; a range that
// passes the end is cut there.
TEST(Sha256OfWritten, ReadsOnlyWhatWasWritten) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    // [5, 1 MiB + 7) is 1 MiB + 2 bytes and [3 MiB, 3 MiB + 1) is one byte. [5 MiB, size + 50) is
    // cut at size, leaving 1 MiB + 100.
    const std::uint64_t size = 6 * kMiB + 100;
    const std::vector<Range> written = {
        {5, kMiB + 7}, {3 * kMiB, 3 * kMiB + 1}, {5 * kMiB, size + 50}};
    WrittenRangesReader reader(size, written);
    // The expected image holds the written bytes as the reader gives them, and zeros everywhere
    // else.
    Bytes expected(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = reader.ByteAt(i, 0);
    }
    std::uint64_t hashed = 0;
    EXPECT_EQ(Sha256OfWritten(reader, written, [&](std::uint64_t bytes) { hashed += bytes; }),
              Sha256(expected));
    // Progress counts every byte of the image, written or not.
    EXPECT_EQ(hashed, size);
    EXPECT_EQ(reader.BytesRead(), (kMiB + 2) + 1 + (kMiB + 100));

    // With a stop requested, the same call fails with the stop message. The request is cleared
    // afterwards so later tests run.
    RequestStop();
    const std::string stopped =
        FailureOf([&] { Sha256OfWritten(reader, written, [](std::uint64_t) {}); });
    ClearStopRequest();
    EXPECT_NE(stopped.find("已按用户要求停止"), std::string::npos) << stopped;
}

class MemoryDevice : public BlockDevice {
  public:
    explicit MemoryDevice(Bytes bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    std::uint64_t StoredSize() const override { return bytes_.size(); }
    bool IsSparse() const override { return false; }
    const std::string& Path() const override { return path_; }
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
        // offset is checked first, so bytes_.size() - offset cannot wrap below zero.
        if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset) {
            ThrowPastEnd(offset, buffer.size());
        }
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(),
                    buffer.begin());
    }

  private:
    Bytes bytes_;
    std::string path_ = "memory";
};

TEST(ExtentReader, ReadsTheExtentsEndToEnd) {
    const Bytes image = RandomBytes(8 * 16, 2);
    MemoryDevice device(image);
    // With 16-byte blocks, (5,2) is image bytes 80-111 and (1,1) is bytes 16-31; (0,0) adds
    // nothing.
    const std::vector<PayloadExtent> extents = {{5, 2}, {0, 0}, {1, 1}};
    ExtentReader reader(device, extents, 16);
    ASSERT_EQ(reader.Size(), 48u);
    Bytes all(48);
    reader.ReadAt(0, all);
    Bytes expected(image.begin() + 80, image.begin() + 112);
    expected.insert(expected.end(), image.begin() + 16, image.begin() + 32);
    EXPECT_EQ(all, expected);
    Bytes middle(20);
    // Bytes 20-39 of the joined data cross from the first extent's tail (20-31) into the last
    // extent (32-39).
    reader.ReadAt(20, middle);
    EXPECT_EQ(middle, Bytes(expected.begin() + 20, expected.begin() + 40));
    // 40 + 20 = 60 runs past the 48 bytes.
    EXPECT_NE(FailureOf([&] { reader.ReadAt(40, middle); }).find("超出了 48 字节的数据"),
              std::string::npos);
}

} // namespace
} // namespace tandrel::kit
