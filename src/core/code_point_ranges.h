// Sorted, disjoint, non-adjacent inclusive ranges of code points, as the
// generated Unicode tables hold them, and the one search over them.
#pragma once

#include <cstddef>
#include <span>

namespace quorvel::unicode {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

constexpr bool well_formed(std::span<const CodePointRange> ranges) {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].first > ranges[i].last || ranges[i].last > 0x10FFFF) return false;
        // Adjacent ranges would be merged by the generator; a gap of at least
        // one code point between neighbours is what keeps the search exact.
        if (i > 0 && ranges[i - 1].last + 1 >= ranges[i].first) return false;
    }
    return !ranges.empty();
}

constexpr bool in_ranges(std::span<const CodePointRange> ranges, char32_t c) noexcept {
    // Find the first range whose last code point is >= c.
    std::size_t lo = 0, hi = ranges.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (ranges[mid].last < c) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < ranges.size() && ranges[lo].first <= c;
}

}  // namespace quorvel::unicode
