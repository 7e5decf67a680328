/*
 * Table-driven checks of RangeSet over half-open ranges. Add keeps the set sorted and merges
 * ranges that overlap or merely touch. Overlaps and Gaps split a query into the parts inside and
 * outside the set. Intersects answers yes or no, and Total sums the covered lengths.
 */
#include "core/range_set.h"

#include <gtest/gtest.h>

namespace tandrel::kit {
namespace {

struct AddRow {
    std::vector<Range> added;
    std::vector<Range> expected;
};

TEST(RangeSet, MergesTouchingAndOverlappingRanges) {
    // The {5, 5} row shows that an empty range adds nothing. The {1, 4} row shows that one range
    // bridging two gaps merges three neighbours into {0, 5}. The last row covers a range ending at
    // the largest uint64, which must come back unchanged.
    const std::vector<AddRow> rows = {
        {{}, {}},
        {{{5, 5}}, {}},
        {{{0, 10}, {20, 30}}, {{0, 10}, {20, 30}}},
        {{{20, 30}, {0, 10}}, {{0, 10}, {20, 30}}},
        {{{0, 10}, {10, 20}}, {{0, 20}}},
        {{{10, 20}, {0, 10}}, {{0, 20}}},
        {{{0, 10}, {5, 15}}, {{0, 15}}},
        {{{0, 10}, {20, 30}, {5, 25}}, {{0, 30}}},
        {{{0, 100}, {20, 30}}, {{0, 100}}},
        {{{20, 30}, {0, 100}}, {{0, 100}}},
        {{{0, 1}, {2, 3}, {4, 5}, {1, 4}}, {{0, 5}}},
        {{{0, ~std::uint64_t{0}}}, {{0, ~std::uint64_t{0}}}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        RangeSet set;
        for (const Range& range : rows[i].added) {
            set.Add(range);
        }
        EXPECT_EQ(set.Ranges(), rows[i].expected) << "row " << i;
    }
}

TEST(RangeSet, OverlapsGivesTheCommonParts) {
    RangeSet set;
    set.Add({10, 20});
    set.Add({30, 40});
    // Because ends are exclusive, {0, 10} stops where {10, 20} starts and shares nothing with it,
    // while {0, 11} shares exactly {10, 11}. For the same reason 39 intersects {30, 40} and 40
    // does not.
    EXPECT_EQ(set.Overlaps({0, 10}), std::vector<Range>{});
    EXPECT_EQ(set.Overlaps({0, 11}), (std::vector<Range>{{10, 11}}));
    EXPECT_EQ(set.Overlaps({15, 35}), (std::vector<Range>{{15, 20}, {30, 35}}));
    EXPECT_EQ(set.Overlaps({0, 100}), (std::vector<Range>{{10, 20}, {30, 40}}));
    EXPECT_EQ(set.Overlaps({20, 30}), std::vector<Range>{});
    EXPECT_EQ(set.Overlaps({12, 12}), std::vector<Range>{});
    EXPECT_TRUE(set.Intersects({39, 50}));
    EXPECT_FALSE(set.Intersects({40, 50}));
    EXPECT_EQ(set.Total(), 20u);
}

TEST(RangeSet, GapsGivesThePartsOutside) {
    RangeSet set;
    set.Add({10, 20});
    set.Add({30, 40});
    struct Row {
        Range range;
        std::vector<Range> gaps;
    };
    // A query wholly inside a set range has no gaps, and an empty query has none. A query spanning
    // both ranges yields up to three gaps.
    const std::vector<Row> rows = {
        {{0, 10}, {{0, 10}}},
        {{0, 11}, {{0, 10}}},
        {{12, 18}, {}},
        {{10, 40}, {{20, 30}}},
        {{5, 45}, {{5, 10}, {20, 30}, {40, 45}}},
        {{20, 30}, {{20, 30}}},
        {{35, 50}, {{40, 50}}},
        {{12, 12}, {}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(set.Gaps(rows[i].range), rows[i].gaps) << "row " << i;
    }
    // An empty set returns the whole query as its single gap.
    EXPECT_EQ(RangeSet().Gaps({3, 7}), (std::vector<Range>{{3, 7}}));
}

} // namespace
} // namespace tandrel::kit
