/*
 * Stores ranges in a map from begin to end. Add merges on insert, so no two entries overlap or
 * touch. Because of this, only the one entry before a query's begin can reach into the query, and
 * Gaps can be read off the sorted Overlaps.
 */
#include "core/range_set.h"

#include <algorithm>

namespace tandrel::kit {

void RangeSet::Add(Range range) {
    // An empty or inverted range adds nothing.
    if (range.begin >= range.end) {
        return;
    }
    // Uses `>=` so touching ranges merge: adding [10,20) to [0,10) leaves the single entry [0,20).
    auto it = ranges_.upper_bound(range.begin);
    if (it != ranges_.begin()) {
        auto before = std::prev(it);
        if (before->second >= range.begin) {
            range.begin = before->first;
            range.end = std::max(range.end, before->second);
            it = ranges_.erase(before);
        }
    }
    // Uses `<=` so an entry that starts exactly at the new end is absorbed as well.
    while (it != ranges_.end() && it->first <= range.end) {
        range.end = std::max(range.end, it->second);
        it = ranges_.erase(it);
    }
    ranges_.emplace(range.begin, range.end);
}

std::vector<Range> RangeSet::Overlaps(Range range) const {
    std::vector<Range> parts;
    if (range.begin >= range.end) {
        return parts;
    }
    // Steps back one entry, because an entry that begins before the query can still cover its
    // start.
    auto it = ranges_.upper_bound(range.begin);
    if (it != ranges_.begin()) {
        --it;
    }
    for (; it != ranges_.end() && it->first < range.end; ++it) {
        const std::uint64_t begin = std::max(it->first, range.begin);
        const std::uint64_t end = std::min(it->second, range.end);
        if (begin < end) {
            parts.push_back({begin, end});
        }
    }
    return parts;
}

std::vector<Range> RangeSet::Gaps(Range range) const {
    std::vector<Range> gaps;
    std::uint64_t position = range.begin;
    // With the set {[5,10)} and the query [0,20), this gives [0,5) and [10,20). An empty query
    // gives no gaps.
    for (const Range& part : Overlaps(range)) {
        if (part.begin > position) {
            gaps.push_back({position, part.begin});
        }
        position = part.end;
    }
    if (position < range.end) {
        gaps.push_back({position, range.end});
    }
    return gaps;
}

std::vector<Range> RangeSet::Ranges() const {
    std::vector<Range> all;
    all.reserve(ranges_.size());
    for (const auto& [begin, end] : ranges_) {
        all.push_back({begin, end});
    }
    return all;
}

std::uint64_t RangeSet::Total() const {
    std::uint64_t total = 0;
    for (const auto& [begin, end] : ranges_) {
        total += end - begin;
    }
    return total;
}

} // namespace tandrel::kit
