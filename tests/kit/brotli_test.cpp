#include "core/failure.h"
#include "kit_test_support.h"

#include <gtest/gtest.h>

namespace tandrel::kit {
namespace {

using namespace test;

Bytes Decompress(const Bytes& compressed, std::size_t step = ~std::size_t{0}) {
    MemoryReader in(compressed, step);
    BrotliDecodingReader decoder(in);
    MemoryWriter out;
    CopyStream(decoder, out);
    return out.written;
}

TEST(Brotli, RoundTripsWhateverTheReadSizes) {
    Bytes mixed = RandomBytes(300000, 10);
    Append(mixed, Bytes(3 << 20, 'a'));
    const std::vector<Bytes> inputs = {{}, {42}, RandomBytes(1000, 11), mixed};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const Bytes compressed = Compressed(inputs[i]);
        EXPECT_EQ(Decompress(compressed), inputs[i]) << "input " << i;
        EXPECT_EQ(Decompress(compressed, 7), inputs[i]) << "input " << i << " in small reads";
    }
}

TEST(Brotli, RefusesCutShortDamagedAndTrailingData) {
    const Bytes good = Compressed(RandomBytes(100000, 12));
    Bytes trailing = good;
    trailing.push_back(0);
    struct Row {
        Bytes bytes;
        std::string message;
    };
    const std::vector<Row> rows = {
        {{}, "不完整"},
        {Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)),
         "不完整"},
        {Bytes(good.begin(), good.end() - 1), "不完整"},
        {trailing, "多余"},
        {RandomBytes(5000, 13), "损坏"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        try {
            Decompress(rows[i].bytes);
            ADD_FAILURE() << "row " << i << " was accepted";
        } catch (const Failure& failure) {
            EXPECT_NE(std::string(failure.what()).find(rows[i].message), std::string::npos)
                << "row " << i << ": " << failure.what();
        }
    }
}

} // namespace
} // namespace tandrel::kit
