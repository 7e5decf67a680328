// A set of half-open ranges [begin, end) of 64-bit positions, kept sorted,
// disjoint and merged where they touch.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace tandrel::kit {

struct Range {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint64_t Length() const { return end - begin; }
    bool operator==(const Range&) const = default;
};

class RangeSet {
  public:
    void Add(Range range);
    // The parts of `range` that lie in the set, in order.
    std::vector<Range> Overlaps(Range range) const;
    bool Intersects(Range range) const { return !Overlaps(range).empty(); }
    // The parts of `range` that lie outside the set, in order.
    std::vector<Range> Gaps(Range range) const;
    std::vector<Range> Ranges() const;
    std::uint64_t Total() const;

  private:
    std::map<std::uint64_t, std::uint64_t> ranges_; // begin -> end
};

} // namespace tandrel::kit
