// bsdiff patches built by hand in every stream coding (stored, bzip2,
// brotli, classic BSDIFF40) applied against a byte-by-byte model of
// bspatch; damaged and hostile patches refused with the message each row
// names, and the old data never read outside its size. Patches made by
// Debian's bsdiff are checked by bsdiff_test.py.
#include "bsdiff/bsdiff_patch.h"
#include "compress/formats.h"
#include "console/console.h"
#include "core/failure.h"
#include "core/little_endian.h"
#include "kit_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace tandrel::kit {
namespace {

using test::FailureOf;

using test::Append;
using test::Bytes;
using test::MemoryWriter;
using test::RandomBytes;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Bytes in memory, counting the bytes read; a read outside them fails the test.
class MemoryRandomReader : public RandomReader {
  public:
    explicit MemoryRandomReader(Bytes bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
        if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset) {
            ADD_FAILURE() << "read of " << buffer.size() << " bytes at " << offset << " outside "
                          << bytes_.size();
            throw Failure("read outside the data");
        }
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(),
                    buffer.begin());
        bytesRead_ += buffer.size();
    }
    std::uint64_t BytesRead() const { return bytesRead_; }

  private:
    Bytes bytes_;
    std::uint64_t bytesRead_ = 0;
};

struct Entry {
    std::int64_t diff;
    std::int64_t extra;
    std::int64_t seek;
};

enum Coding : std::uint8_t { kStored = 0, kBzip2 = 1, kBrotli = 2 };

void PutSigned(std::uint8_t* at, std::int64_t value) {
    const std::uint64_t magnitude =
        value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : std::uint64_t(value);
    PutLe64(at, magnitude | (value < 0 ? std::uint64_t{1} << 63 : 0));
}

Bytes Encoded(Coding coding, const Bytes& plain) {
    if (coding == kBrotli) {
        return test::Compressed(plain);
    }
    MemoryWriter out;
    const auto writer = MakeCompressingWriter(
        coding == kBzip2 ? CompressionFormat::Bzip2 : CompressionFormat::None, out);
    writer->Write(plain);
    writer->Finish();
    return out.written;
}

// A patch's parts before they are put together, each open to a lie.
struct PatchParts {
    std::vector<Entry> entries;
    Bytes diff;
    Bytes extra;
    std::int64_t newSize = 0;
    bool classic = false;
    std::array<Coding, 3> coding{kStored, kStored, kStored};

    Bytes Control() const {
        Bytes control(entries.size() * 24);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            PutSigned(&control[i * 24], entries[i].diff);
            PutSigned(&control[i * 24 + 8], entries[i].extra);
            PutSigned(&control[i * 24 + 16], entries[i].seek);
        }
        return control;
    }

    Bytes Build() const {
        const std::array<Coding, 3> used = classic ? std::array{kBzip2, kBzip2, kBzip2} : coding;
        const Bytes streams[] = {Encoded(used[0], Control()), Encoded(used[1], diff),
                                 Encoded(used[2], extra)};
        Bytes patch(32);
        if (classic) {
            std::copy_n("BSDIFF40", 8, patch.begin());
        } else {
            std::copy_n("BSDF2", 5, patch.begin());
            std::copy(used.begin(), used.end(), patch.begin() + 5);
        }
        PutSigned(&patch[8], static_cast<std::int64_t>(streams[0].size()));
        PutSigned(&patch[16], static_cast<std::int64_t>(streams[1].size()));
        PutSigned(&patch[24], newSize);
        for (const Bytes& stream : streams) {
            Append(patch, stream);
        }
        return patch;
    }
};

// bspatch as its definition reads, one byte at a time.
Bytes Model(const PatchParts& parts, const Bytes& old) {
    Bytes made;
    std::int64_t oldAt = 0;
    std::size_t diffAt = 0;
    std::size_t extraAt = 0;
    for (const Entry& entry : parts.entries) {
        for (std::int64_t i = 0; i < entry.diff; ++i, ++oldAt) {
            const bool inside = oldAt >= 0 && oldAt < static_cast<std::int64_t>(old.size());
            made.push_back(static_cast<std::uint8_t>(parts.diff.at(diffAt++) +
                                                     (inside ? old[std::size_t(oldAt)] : 0)));
        }
        for (std::int64_t i = 0; i < entry.extra; ++i) {
            made.push_back(parts.extra.at(extraAt++));
        }
        oldAt += entry.seek;
    }
    return made;
}

// Entries over `old` with the given sizes; diff and extra bytes made up.
PatchParts PartsFor(std::vector<Entry> entries, unsigned seed) {
    PatchParts parts;
    parts.entries = std::move(entries);
    std::int64_t diff = 0;
    std::int64_t extra = 0;
    for (const Entry& entry : parts.entries) {
        diff += entry.diff;
        extra += entry.extra;
    }
    parts.diff = RandomBytes(static_cast<std::size_t>(diff), seed);
    parts.extra = RandomBytes(static_cast<std::size_t>(extra), seed + 1);
    parts.newSize = diff + extra;
    return parts;
}

Bytes Applied(const Bytes& patch, const Bytes& old) {
    MemoryRandomReader patchReader(patch);
    MemoryRandomReader oldReader(old);
    MemoryWriter out;
    ApplyBsdiffPatch(patchReader, oldReader, out);
    return out.written;
}

TEST(BsdiffPatch, EveryCodingGivesWhatBspatchWould) {
    const Bytes old = RandomBytes(300000, 1);
    // Old reads from the start, past a seek back, before the old data's
    // start, across its end and wholly after it; pieces larger than a buffer.
    const PatchParts base = PartsFor({{1000, 10, 5000},
                                      {70000, 0, -80000},
                                      {20000, 300, 150000},
                                      {200000, 65536, 0},
                                      {0, 5, 1000000},
                                      {100, 0, 0}},
                                     2);
    struct Row {
        const char* what;
        bool classic;
        std::array<Coding, 3> coding;
    };
    const Row rows[] = {
        {"BSDIFF40", true, {}},
        {"stored", false, {kStored, kStored, kStored}},
        {"bzip2", false, {kBzip2, kBzip2, kBzip2}},
        {"brotli", false, {kBrotli, kBrotli, kBrotli}},
        {"mixed", false, {kBzip2, kBrotli, kStored}},
    };
    const Bytes expected = Model(base, old);
    ASSERT_EQ(expected.size(), std::size_t(base.newSize));
    for (const Row& row : rows) {
        PatchParts parts = base;
        parts.classic = row.classic;
        parts.coding = row.coding;
        const Bytes patch = parts.Build();
        MemoryRandomReader reader(patch);
        EXPECT_EQ(BsdiffNewSize(reader), expected.size()) << row.what;
        EXPECT_EQ(Applied(patch, old), expected) << row.what;
    }
}

TEST(BsdiffPatch, EmptyResultAndEmptyOld) {
    EXPECT_EQ(Applied(PartsFor({}, 3).Build(), RandomBytes(10, 4)), Bytes{});
    const PatchParts parts = PartsFor({{50, 7, -3}, {20, 0, 0}}, 5);
    EXPECT_EQ(Applied(parts.Build(), {}), Model(parts, {}));
}

// Entries and streams left after the new size is reached are not read,
// as bspatch leaves them.
TEST(BsdiffPatch, WhatFollowsTheNewSizeIsIgnored) {
    const Bytes old = RandomBytes(1000, 6);
    PatchParts parts = PartsFor({{100, 20, 0}}, 7);
    parts.entries.push_back({-5, -5, 0});
    parts.entries.push_back({kInt64Max, kInt64Max, kInt64Max});
    EXPECT_EQ(Applied(parts.Build(), old), Model(PartsFor({{100, 20, 0}}, 7), old));
}

TEST(BsdiffPatch, DamagedPatchesAreRefused) {
    const Bytes old = RandomBytes(5000, 8);
    const PatchParts good = PartsFor({{3000, 100, -2000}, {1000, 50, 0}}, 9);
    struct Row {
        const char* what;
        std::function<Bytes()> patch;
        const char* message;
    };
    const auto changed = [&](const std::function<void(PatchParts&)>& change) {
        return [=] {
            PatchParts parts = good;
            change(parts);
            return parts.Build();
        };
    };
    const auto edited = [&](const std::function<void(Bytes&)>& change,
                            const std::function<void(PatchParts&)>& setup = nullptr) {
        return [=] {
            PatchParts parts = good;
            if (setup) {
                setup(parts);
            }
            Bytes patch = parts.Build();
            change(patch);
            return patch;
        };
    };
    const auto field = [](std::size_t at, std::int64_t value) {
        return [=](Bytes& patch) { PutSigned(&patch[at], value); };
    };
    const Row rows[] = {
        {"short", [] { return Bytes(31, 0); }, "文件不足 32 字节"},
        {"magic", edited([](Bytes& p) { p[0] = 'X'; }), "不是 bsdiff 补丁"},
        {"coding", edited([](Bytes& p) { p[7] = 3; }), "未知的压缩方式 3"},
        {"negative control size", edited(field(8, -1)), "控制数据的长度为负数"},
        {"negative diff size", edited(field(16, -24)), "差异数据的长度为负数"},
        {"negative new size", edited(field(24, -1)), "新文件的大小为负数"},
        {"control past the end", edited(field(8, 1 << 20)), "数据长度超出了文件末尾"},
        {"diff past the end", edited(field(16, 1 << 20)), "数据长度超出了文件末尾"},
        {"sizes that overflow", edited([](Bytes& p) {
             PutSigned(&p[8], kInt64Max);
             PutSigned(&p[16], kInt64Max);
         }),
         "数据长度超出了文件末尾"},
        {"negative diff in an entry", changed([](PatchParts& p) { p.entries[0].diff = -1; }),
         "控制数据中的差异长度为负数"},
        {"negative extra in an entry", changed([](PatchParts& p) { p.entries[1].extra = -1; }),
         "控制数据中的附加长度为负数"},
        {"diff past the new size", changed([](PatchParts& p) { p.newSize = 2000; }),
         "控制数据超出了新文件的大小"},
        {"extra past the new size", changed([](PatchParts& p) { p.newSize = 4120; }),
         "控制数据超出了新文件的大小"},
        {"control ends early", changed([](PatchParts& p) { p.newSize += 1; }), "控制数据提前结束"},
        {"absurd new size", changed([](PatchParts& p) { p.newSize = kInt64Max; }),
         "控制数据提前结束"},
        {"diff ends early", changed([](PatchParts& p) { p.diff.resize(3500); }),
         "差异数据提前结束"},
        {"extra ends early", changed([](PatchParts& p) { p.extra.resize(149); }),
         "附加数据提前结束"},
        {"seek past the largest position",
         changed([](PatchParts& p) { p.entries[0].seek = kInt64Max; }), "旧文件中的位置超出范围"},
        {"diff past the largest position",
         changed([](PatchParts& p) { p.entries[0].seek = kInt64Max - 3000 - 500; }),
         "旧文件中的位置超出范围"},
        {"seek below the smallest position", changed([](PatchParts& p) {
             p.entries[0].seek = std::numeric_limits<std::int64_t>::min() + 1;
             p.entries.insert(p.entries.begin() + 1, {0, 0, -3002});
         }),
         "旧文件中的位置超出范围"},
        {"damaged bzip2",
         edited([](Bytes& p) { p[32 + 20] ^= 0x55; }, [](PatchParts& p) { p.classic = true; }),
         "bzip2 数据"},
        {"cut bzip2",
         edited([](Bytes& p) { p.resize(p.size() - 40); }, [](PatchParts& p) { p.classic = true; }),
         "bzip2 数据不完整"},
        {"damaged brotli",
         edited([](Bytes& p) { p[32] ^= 0xFF; },
                [](PatchParts& p) {
                    p.coding = {kBrotli, kStored, kStored};
                }),
         "brotli 数据"},
    };
    for (const Row& row : rows) {
        const Bytes patch = row.patch();
        EXPECT_NE(FailureOf([&] { Applied(patch, old); }).find(row.message), std::string::npos)
            << row.what << ": " << FailureOf([&] { Applied(patch, old); });
    }
}

// Entries that make nothing, as bsdiff writes them (one before the first
// bytes, others between bytes made), apply; a run of them costs no more
// than the bytes made before it is refused.
TEST(BsdiffPatch, EntriesThatMakeNothingAreBoundedByTheOutput) {
    const Bytes old = RandomBytes(5000, 13);
    const PatchParts bsdiffs =
        PartsFor({{0, 0, 700}, {300, 0, 50}, {0, 0, -20}, {0, 40, 0}, {0, 0, 5}, {10, 0, 0}}, 14);
    EXPECT_EQ(Applied(bsdiffs.Build(), old), Model(bsdiffs, old));

    std::vector<Entry> idle(100000, Entry{0, 0, 0});
    idle.push_back({10, 0, 0});
    for (const Coding coding : {kStored, kBzip2}) {
        PatchParts parts = PartsFor(idle, 15);
        parts.coding = {coding, kStored, kStored};
        const Bytes patch = parts.Build();
        MemoryRandomReader patchReader(patch);
        MemoryRandomReader oldReader(old);
        MemoryWriter out;
        const std::string failure =
            FailureOf([&] { ApplyBsdiffPatch(patchReader, oldReader, out); });
        EXPECT_NE(failure.find("控制数据中不产生输出的条目过多"), std::string::npos)
            << int(coding) << ": " << failure;
        if (coding == kStored) {
            EXPECT_LT(patchReader.BytesRead(), patch.size() / 20);
        }
    }
}

TEST(BsdiffPatch, StopRequestEndsTheWork) {
    const Bytes patch = PartsFor({{1000, 10, 0}}, 11).Build();
    RequestStop();
    const std::string failure = FailureOf([&] { Applied(patch, RandomBytes(100, 12)); });
    ClearStopRequest();
    EXPECT_NE(failure.find("已按用户要求停止"), std::string::npos) << failure;
}

TEST(BsdiffPatch, NewSizeComesFromTheHeaderAlone) {
    PatchParts parts = PartsFor({{10, 0, 0}}, 10);
    parts.newSize = kInt64Max;
    MemoryRandomReader reader(parts.Build());
    EXPECT_EQ(BsdiffNewSize(reader), std::uint64_t(kInt64Max));
    MemoryRandomReader shortPatch(Bytes(20, 0));
    EXPECT_NE(FailureOf([&] { BsdiffNewSize(shortPatch); }).find("不是 bsdiff 补丁"),
              std::string::npos);
}

} // namespace
} // namespace tandrel::kit
