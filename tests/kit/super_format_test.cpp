// liblp metadata: geometry and metadata copies serialized and parsed back,
// every check of the parsers on damaged bytes (each row names the message it
// must give), the version a content needs, and lpmake's placement of resized
// partitions.
#include "core/digest.h"
#include "core/failure.h"
#include "core/little_endian.h"
#include "kit_test_support.h"
#include "super/super_build.h"
#include "super/super_format.h"

#include <gtest/gtest.h>

#include <functional>

namespace tandrel::kit {
namespace {

using test::FailureOf;

using test::Bytes;
using test::ScriptedConsole;

constexpr std::uint64_t kMiB = 1 << 20;

// Metadata of up to 65536 bytes per copy, 2 slots and 4096-byte logical blocks. These are the
// fields that the geometry rows patch at offsets 40, 44 and 48.
LpGeometry Geometry() {
    return {65536, 2, 4096};
}

// Non-A/B: system (two extents apart), vendor, and an empty product, in
// group "main" limited to 12 MiB on a 16 MiB device.
LpMetadata Metadata() {
    // In sectors, system covers 2048..4096 and 8192..10240, and vendor covers 4096..8192 plus a
    // 16-sector zero extent. The 16 MiB device has 32768 sectors, so it is free from 10240 on.
    // Every partition is in group index 1, main.
    LpMetadata m;
    m.blockDevices = {{2048, 1 << 20, 0, 16 * kMiB, "super", 0}};
    m.groups = {{"default", 0, 0}, {"main", 0, 12 * kMiB}};
    m.extents = {{2048, LpExtentType::Linear, 2048, 0},
                 {2048, LpExtentType::Linear, 8192, 0},
                 {4096, LpExtentType::Linear, 4096, 0},
                 {16, LpExtentType::Zero, 0, 0}};
    m.partitions = {{"system", 1, 0, 2, 1}, {"vendor", 1, 2, 2, 1}, {"product", 1, 4, 0, 1}};
    return m;
}

std::size_t HeaderSize(const Bytes& copy) {
    return Le32(&copy[8]);
}

// The checksums of a metadata copy made right again after a change.
void Rechecksum(Bytes& copy) {
    const std::size_t headerSize = HeaderSize(copy);
    Digest tables(DigestKind::Sha256);
    // The tables follow the header, and their length is at offset 44. Their SHA-256 goes to offset
    // 48 first, because that field lies inside the header that is hashed next with its own
    // checksum at 12 zeroed.
    tables.Write(std::span(copy).subspan(headerSize, Le32(&copy[44])));
    const Bytes tablesSum = tables.Finish();
    std::copy(tablesSum.begin(), tablesSum.end(), copy.begin() + 48);
    std::fill_n(copy.begin() + 12, 32, 0);
    Digest header(DigestKind::Sha256);
    header.Write(std::span(copy).first(headerSize));
    const Bytes headerSum = header.Finish();
    std::copy(headerSum.begin(), headerSum.end(), copy.begin() + 12);
}

TEST(SuperFormat, EveryVersionRoundTrips) {
    for (const std::uint16_t minor : {0, 1, 2}) {
        LpMetadata metadata = Metadata();
        metadata.minorVersion = minor;
        metadata.flags = minor == 2 ? kLpHeaderFlagVirtualAb : 0;
        // Attribute bit 0x4 is undefined in version 10.0 (see ContentChecks), so minor 0 uses 0x3.
        metadata.partitions[0].attributes = minor >= 1 ? 0x5 : 0x3;
        const Bytes bytes = SerializeMetadata(metadata);
        // The header is 128 bytes, or 256 for version 10.2. Then come 3 partitions of 52 bytes, 4
        // extents of 24, 2 groups of 48 and one block device of 64.
        EXPECT_EQ(bytes.size(), (minor == 2 ? 256u : 128u) + 3 * 52 + 4 * 24 + 2 * 48 + 64);
        // MetadataCopySize reads the copy's length from its own header, and that length must match
        // the serialized size.
        EXPECT_EQ(MetadataCopySize(bytes, Geometry()), bytes.size());
        EXPECT_EQ(ParseMetadata(bytes, Geometry()), metadata) << minor;
        EXPECT_EQ(SerializeMetadata(ParseMetadata(bytes, Geometry())), bytes);
    }
    EXPECT_EQ(ParseGeometry(SerializeGeometry(Geometry())), Geometry());
    // Vendor's size counts its zero extent: (4096 + 16) sectors of 512 bytes.
    EXPECT_EQ(Metadata().PartitionSize(1), 4096 * 512 + 16 * 512);
}

TEST(SuperFormat, DamagedGeometryIsNamed) {
    struct Row {
        const char* what;
        std::function<void(Bytes&)> change;
        bool rechecksum;
        const char* message;
    };
    const auto at = [](std::size_t offset, std::uint32_t value) {
        return [=](Bytes& b) { PutLe32(&b[offset], value); };
    };
    const Row rows[] = {
        {"magic", at(0, 0x12345678), false, "不是 super 镜像"},
        {"struct size", at(4, 56), false, "几何信息的大小为 56，应为 52"},
        {"checksum", at(40, 131072), false, "几何信息的校验和不符"},
        {"max size 0", at(40, 0), true, "元数据最大大小 0 不可用"},
        {"max size odd", at(40, 65537), true, "元数据最大大小 65537 不可用"},
        {"max size huge", at(40, 1u << 30), true, "元数据最大大小 1073741824 不可用"},
        {"no slot", at(44, 0), true, "槽位数 0 不可用"},
        {"many slots", at(44, 65), true, "槽位数 65 不可用"},
        {"block size", at(48, 1000), true, "逻辑块大小 1000 不是 512 的倍数"},
        {"short", [](Bytes& b) { b.resize(40); }, false, "不是 super 镜像"},
    };
    // Rows with rechecksum get a valid checksum over the changed struct, so the parser reaches the
    // later field checks. The other rows show that magic and struct size are checked before the
    // checksum, and that an unfixed change at 40 fails on the checksum.
    for (const Row& row : rows) {
        Bytes bytes = SerializeGeometry(Geometry());
        row.change(bytes);
        if (row.rechecksum) {
            // The geometry checksum occupies bytes 8..40 and is computed with that field zeroed.
            std::fill_n(bytes.begin() + 8, 32, 0);
            Digest digest(DigestKind::Sha256);
            digest.Write(bytes);
            const Bytes sum = digest.Finish();
            std::copy(sum.begin(), sum.end(), bytes.begin() + 8);
        }
        EXPECT_NE(FailureOf([&] { ParseGeometry(bytes); }).find(row.message), std::string::npos)
            << row.what << ": " << FailureOf([&] { ParseGeometry(bytes); });
    }
}

TEST(SuperFormat, DamagedHeadersAndTablesAreNamed) {
    struct Row {
        const char* what;
        std::function<void(Bytes&)> change;
        bool rechecksum;
        const char* message;
    };
    const auto put32 = [](std::size_t offset, std::uint32_t value) {
        return [=](Bytes& b) { PutLe32(&b[offset], value); };
    };
    const std::size_t tables = 128;
    // The table descriptors sit at 80 (partitions), 92 (extents), 104 (groups) and 116 (block
    // devices), each as offset, count and entry size. A partition entry starts with its 36-byte
    // name, so tables + 3 * 52 + 8 is the first extent's type, after its 64-bit sector count.
    const Row rows[] = {
        {"magic", put32(0, 0), false, "元数据头的标识不对"},
        {"major", [](Bytes& b) { PutLe16(&b[4], 11); }, false, "不支持的元数据版本 11.0"},
        {"minor", [](Bytes& b) { PutLe16(&b[6], 3); }, false, "不支持的元数据版本 10.3"},
        {"header size", put32(8, 256), false, "版本 10.0 的元数据头大小为 256，应为 128"},
        {"tables past max", put32(44, 65536), false, "超过最大大小 65536"},
        {"header checksum", put32(80 + 4, 2), false, "元数据头的校验和不符"},
        {"tables checksum", [=](Bytes& b) { b[tables + 40] ^= 1; }, false, "元数据表的校验和不符"},
        {"partition count", put32(80 + 4, 1000), true, "分区表（1000 项，偏移 0）超出元数据表"},
        {"extent offset", put32(92, 0xFFFFFFF0), true, "区段表（4 项，偏移 4294967280）超出"},
        {"entry size", put32(104 + 8, 40), true, "分组表的表项大小为 40，应为 48"},
        {"name without NUL", [=](Bytes& b) { std::fill_n(b.begin() + tables, 36, 'x'); }, true,
         "分区表第 0 项的名称没有结尾的 NUL"},
        {"extent type", put32(tables + 3 * 52 + 8, 2), true, "区段表第 0 项的类型 2 未知"},
        {"no block device", put32(116 + 4, 0), true, "没有块设备"},
    };
    // Without rechecksum, the header checksum is checked before table bounds, and the tables
    // checksum before entry contents.
    for (const Row& row : rows) {
        Bytes bytes = SerializeMetadata(Metadata());
        row.change(bytes);
        if (row.rechecksum) {
            Rechecksum(bytes);
        }
        const std::string failure = FailureOf([&] { ParseMetadata(bytes, Geometry()); });
        EXPECT_NE(failure.find(row.message), std::string::npos) << row.what << ": " << failure;
    }
    const Bytes good = SerializeMetadata(Metadata());
    EXPECT_NE(FailureOf([&] {
                  // A copy one byte shorter than its serialized length must be reported as
                  // truncated.
                  ParseMetadata(std::span(good).first(good.size() - 1), Geometry());
              }).find("元数据被截断"),
              std::string::npos);
}

TEST(SuperFormat, ContentChecks) {
    struct Row {
        const char* what;
        std::function<void(LpMetadata&)> change;
        const char* message;
    };
    const Row rows[] = {
        {"past the device", [](LpMetadata& m) { m.extents[0].targetData = 32760; },
         "区段表第 0 项（扇区 32760 起 2048 个扇区）超出块设备 super 的数据区"},
        {"before the first sector", [](LpMetadata& m) { m.extents[0].targetData = 100; },
         "超出块设备 super 的数据区"},
        {"wrapping", [](LpMetadata& m) { m.extents[2].sectors = UINT64_MAX / 512 - 100; },
         "区段表第 2 项（扇区 4096 起"},
        {"overlap", [](LpMetadata& m) { m.extents[2].targetData = 3000; }, "与第 2 项重叠"},
        {"device index", [](LpMetadata& m) { m.extents[1].targetSource = 1; },
         "指向不存在的块设备 1"},
        {"extent range", [](LpMetadata& m) { m.partitions[1].extentCount = 3; },
         "分区 vendor 的区段（从第 2 项起 3 项）超出区段表"},
        {"group index", [](LpMetadata& m) { m.partitions[0].group = 2; }, "分组序号 2 超出分组表"},
        {"shared extents", [](LpMetadata& m) { m.partitions[1].firstExtent = 1; },
         "两个分区共用区段表第 1 项"},
        {"zero extent overflow", [](LpMetadata& m) { m.extents[3].sectors = UINT64_MAX / 512; },
         "分区 vendor 的区段加起来超出 64 位"},
        {"attributes", [](LpMetadata& m) { m.partitions[0].attributes = 0x4; },
         "属性 0x4 含版本 10.0 未定义的位"},
        {"flags", [](LpMetadata& m) { m.flags = 1; }, "版本 10.0 的元数据不能有标志"},
        {"same group", [](LpMetadata& m) { m.groups[1].name = "default"; },
         "分组名称重复：default"},
        {"empty name", [](LpMetadata& m) { m.partitions[2].name.clear(); }, "分区名称不可用"},
        {"metadata area",
         [](LpMetadata& m) {
             // 274432 bytes is 4096 reserved bytes, plus two geometry copies of 4096, plus primary
             // and backup copies of 2 slots × 65536. An extent at sector 200 (102400 bytes) lies
             // inside that area.
             m.blockDevices[0].firstLogicalSector = 100;
             m.extents[0].targetData = 200;
         },
         "落在元数据区（274432 字节）之内"},
    };
    // Worked rows: extent 0 at sector 32760 with 2048 sectors ends at 34808, past the 32768-sector
    // device. Extent 2 at 3000 covers 3000..7096 and meets system's 2048..4096. With firstExtent
    // 1, vendor takes extents 1 and 2 and so shares extent 1 with system.
    for (const Row& row : rows) {
        LpMetadata metadata = Metadata();
        row.change(metadata);
        const std::string failure = FailureOf([&] { CheckMetadata(metadata, Geometry()); });
        EXPECT_NE(failure.find(row.message), std::string::npos) << row.what << ": " << failure;
    }
    // FailureOf gives "(no failure)" when nothing throws, so the unchanged fixture passes every
    // content check.
    EXPECT_EQ(FailureOf([] { CheckMetadata(Metadata(), Geometry()); }), "(no failure)");
}

TEST(SuperFormat, VersionNeededByTheContents) {
    LpMetadata metadata = Metadata();
    // The fixture needs nothing beyond 10.0; attribute 0x9 requires 10.1, and the virtual A/B flag
    // requires 10.2.
    EXPECT_EQ(LpVersionNeeded(metadata), 0);
    metadata.partitions[1].attributes = 0x9;
    EXPECT_EQ(LpVersionNeeded(metadata), 1);
    metadata.flags = kLpHeaderFlagVirtualAb;
    EXPECT_EQ(LpVersionNeeded(metadata), 2);
}

// Byte size of each partition in table order, the form of sizes that ResizePartitions takes.
std::vector<std::uint64_t> SizesOf(const LpMetadata& metadata) {
    std::vector<std::uint64_t> sizes;
    for (std::size_t i = 0; i < metadata.partitions.size(); ++i) {
        sizes.push_back(metadata.PartitionSize(i));
    }
    return sizes;
}

std::vector<LpExtent> ExtentsOf(const LpMetadata& metadata, std::size_t index) {
    const LpPartition& p = metadata.partitions[index];
    return {metadata.extents.begin() + p.firstExtent,
            metadata.extents.begin() + p.firstExtent + p.extentCount};
}

TEST(SuperPlacement, UnchangedSizesKeepEveryExtent) {
    ScriptedConsole console;
    // Unchanged sizes give back equal metadata and report nothing to the console.
    EXPECT_EQ(ResizePartitions(Metadata(), Geometry(), SizesOf(Metadata()), console), Metadata());
    EXPECT_TRUE(console.said.empty());
}

TEST(SuperPlacement, GrowFirstFitAlignedAndShrinkInPlace) {
    ScriptedConsole console;
    std::vector<std::uint64_t> sizes = SizesOf(Metadata());
    // product grows to 1.5 MiB + 1 byte: rounded to the block; the first free
    // aligned region is sector 10240 (after system's second extent, 1 MiB
    // aligned), then 12288 is free on.
    sizes[2] = 3 * kMiB / 2 + 1;
    // system shrinks into its first extent and 512 sectors of its second.
    sizes[0] = kMiB + 256 * 1024;
    // 1572865 bytes round up to 1576960, which is 385 blocks of 4096 or 3080 sectors (3 * 1024 +
    // 8). System's 1310720 bytes are 2560 sectors, 2048 plus 512.
    const LpMetadata resized = ResizePartitions(Metadata(), Geometry(), sizes, console);
    EXPECT_EQ(ExtentsOf(resized, 0), (std::vector<LpExtent>{{2048, LpExtentType::Linear, 2048, 0},
                                                            {512, LpExtentType::Linear, 8192, 0}}));
    EXPECT_EQ(ExtentsOf(resized, 1), ExtentsOf(Metadata(), 1));
    // The space system gave up (from 8704) starts again on a MiB: 10240.
    EXPECT_EQ(ExtentsOf(resized, 2),
              (std::vector<LpExtent>{{3 * 1024 + 8, LpExtentType::Linear, 10240, 0}}));
    EXPECT_EQ(console.said, (std::vector<std::string>{"分区 system 缩小：2097152 → 1310720 字节",
                                                      "分区 product 扩大：0 → 1576960 字节"}));
}

TEST(SuperPlacement, GrowthFillsGapsAndMergesWithItsLastExtent) {
    LpMetadata metadata = Metadata();
    // The group limit is lifted so that only free device space constrains the growth.
    metadata.groups[1].maximumSize = 0;
    metadata.extents[2].sectors = 2048; // vendor ends at 6144: a gap up to 8192
    ScriptedConsole console;
    std::vector<std::uint64_t> sizes = SizesOf(metadata);
    // System needs 16384 sectors and holds 4096. 2048 come from the gap at 6144, and the other
    // 10240 from 10240 to 20480.
    sizes[0] = 2 * kMiB + 6 * kMiB; // needs 6 MiB more
    const LpMetadata resized = ResizePartitions(metadata, Geometry(), sizes, console);
    // The gap 6144..8192 first, a new extent as it does not follow system's
    // last one; then the rest from 10240, again new as it does not follow the
    // gap's extent.
    EXPECT_EQ(ExtentsOf(resized, 0),
              (std::vector<LpExtent>{{2048, LpExtentType::Linear, 2048, 0},
                                     {2048, LpExtentType::Linear, 8192, 0},
                                     {2048, LpExtentType::Linear, 6144, 0},
                                     {10240, LpExtentType::Linear, 10240, 0}}));
}

TEST(SuperPlacement, OverflowNamesGroupOrDeviceAndTheMissingBytes) {
    ScriptedConsole console;
    std::vector<std::uint64_t> sizes = SizesOf(Metadata());
    // System's 2 MiB, vendor's 2 MiB + 8192 and this product size add up to 12 MiB + 4096, which
    // is 4096 bytes over main's limit.
    sizes[2] = 12 * kMiB - sizes[0] - sizes[1] + 4096;
    EXPECT_EQ(FailureOf([&] { ResizePartitions(Metadata(), Geometry(), sizes, console); }),
              "分组 main 放不下其中的分区：上限 12582912 字节，分区共需 12587008 字节，还差 "
              "4096 字节");
    LpMetadata unlimited = Metadata();
    unlimited.groups[1].maximumSize = 0;
    // Free: sectors 10240..32768, 11 MiB.
    sizes[2] = 11 * kMiB + 8192;
    EXPECT_EQ(FailureOf([&] { ResizePartitions(unlimited, Geometry(), sizes, console); }),
              "块设备 super 的空闲空间放不下分区 product：还差 8192 字节");
    sizes[2] = UINT64_MAX;
    EXPECT_NE(FailureOf([&] {
                  ResizePartitions(unlimited, Geometry(), sizes, console);
              }).find("超过全部块设备的大小 16777216 字节"),
              std::string::npos);
}

// `partitions` partitions of `extents` one-sector extents each, every
// extent followed by a free sector, on one unaligned device with room after
// them: every growth takes holes one sector at a time.
LpMetadata Fragmented(std::uint32_t partitions, std::uint32_t extents) {
    LpMetadata m;
    const std::uint64_t first = 2048;
    // The device leaves 4 sectors per extent after sector 2048. The extents and the free sectors
    // between them fill the first half, and the rest stays free. The second field, alignment, is
    // 0.
    m.blockDevices = {{first, 0, 0, (first + 4ull * partitions * extents) * 512, "super", 0}};
    m.groups = {{"default", 0, 0}};
    for (std::uint32_t p = 0; p < partitions; ++p) {
        m.partitions.push_back({"p" + std::to_string(p), 0, p * extents, extents, 0});
        for (std::uint32_t e = 0; e < extents; ++e) {
            // Extent e of partition p sits at 2048 + 2 * (p * extents + e), so the sector right
            // after each extent is free.
            m.extents.push_back({1, LpExtentType::Linear, first + 2ull * (p * extents + e), 0});
        }
    }
    return m;
}

TEST(SuperPlacement, ManyGrowingPartitionsTakeOneStepPerHoleTaken) {
    constexpr std::uint32_t kPartitions = 3000;
    constexpr std::uint32_t kExtents = 100;
    constexpr std::uint32_t kGrowth = 10; // sectors each partition grows by
    const LpMetadata metadata = Fragmented(kPartitions, kExtents);
    std::vector<std::uint64_t> sizes(kPartitions, (kExtents + kGrowth) * 512);
    ScriptedConsole console;
    std::uint64_t steps = 0;
    // Passes a geometry with 512-byte blocks, so one-sector growth is not rounded; steps receives
    // the number of placement steps taken.
    const LpMetadata resized = ResizePartitions(metadata, {65536, 2, 512}, sizes, console, &steps);
    // Each step used up one free sector: no region was visited twice.
    EXPECT_EQ(steps, std::uint64_t{kPartitions} * kGrowth);
    for (const std::uint32_t p : {0u, 1u, kPartitions - 1}) {
        std::vector<LpExtent> expected = ExtentsOf(metadata, p);
        for (std::uint32_t j = 0; j < kGrowth; ++j) {
            // Growth is first-fit in partition order. Partition p takes the free sectors after
            // global extents p * 10 .. p * 10 + 9, and each becomes a new extent because it does
            // not follow the partition's last one.
            expected.push_back({1, LpExtentType::Linear, 2048 + 2ull * (p * kGrowth + j) + 1, 0});
        }
        EXPECT_EQ(ExtentsOf(resized, p), expected) << p;
    }
    EXPECT_EQ(FailureOf([&] { CheckMetadata(resized, {65536, 2, 512}); }), "(no failure)");
}

TEST(SuperPlacement, SizesAndAlignmentsPast64BitsAreRefusedNotWrapped) {
    ScriptedConsole console;
    // A device as large as 64 bits allow: 2^64 - 1 bytes asked for cannot be
    // rounded to the block.
    LpMetadata huge = Metadata();
    huge.groups[1].maximumSize = 0;
    huge.blockDevices[0].size = UINT64_MAX;
    std::vector<std::uint64_t> sizes = SizesOf(huge);
    // UINT64_MAX bytes rounded up to 4096 would pass 2^64. The request is refused before any
    // resize is reported.
    sizes[1] = UINT64_MAX;
    EXPECT_EQ(FailureOf([&] { ResizePartitions(huge, Geometry(), sizes, console); }),
              "分区 vendor 要求 18446744073709551615 字节，太大：按逻辑块（4096 字节）取整后超出 "
              "64 位");
    EXPECT_TRUE(console.said.empty());
    // The free space after an extent that ends within 1 GiB of 2^64 starts on
    // an alignment past 64 bits: there is none, not a region from sector 0.
    LpMetadata high = Metadata();
    high.groups[1].maximumSize = 0;
    high.blockDevices[0].alignment = 1u << 30;
    high.blockDevices[0].size = UINT64_MAX - (kMiB - 1);
    // Vendor now starts at 4096 and ends 2^20 sectors (512 MiB) before the device end. The next 1
    // GiB boundary after that is 2^64 bytes, so no free region exists and all 4096 bytes for
    // product are missing.
    high.extents[2].sectors = high.blockDevices[0].size / 512 - (1 << 20) - 4096;
    sizes = SizesOf(high);
    sizes[2] = 4096;
    EXPECT_EQ(FailureOf([&] { ResizePartitions(high, Geometry(), sizes, console); }),
              "块设备 super 的空闲空间放不下分区 product：还差 4096 字节");
}

} // namespace
} // namespace tandrel::kit
