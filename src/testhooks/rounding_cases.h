// The rounding self-check: round_decimal (the fast path) against
// round_decimal_literal (the plain steps) on generated cases. Test code only:
// linked into the test hooks module and the fuzz targets, never shipped.
#pragma once

#include <cstdint>

#include "core/rounding.h"

namespace quorvel::testhooks {

// The random choices the case generator makes, from whatever makes them: a
// seeded generator for the self-check, the fuzzer's input for its target.
class Choices {
public:
    virtual ~Choices() = default;
    virtual std::uint64_t next() = 0;
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    std::int64_t between(std::int64_t lo, std::int64_t hi) {
        return lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo + 1)));
    }
};

struct RoundingCase {
    double value;
    std::uint8_t precision;
    RoundingMethod method;
};

// One case: any bit pattern, all exponents and subnormals, prices with few
// decimals, midpoints and their neighbours, integers near 2^52 and 2^96,
// values at the edges of the fast path and just above a decimal midpoint,
// either sign, every precision and method.
RoundingCase draw_rounding_case(Choices& choices);

// Compares round_decimal with round_decimal_literal, bit for bit, on `count`
// cases drawn from `seed`. Returns the number of cases where they differ
// (NaNs compare equal).
std::uint64_t rounding_self_check(std::uint64_t seed, std::uint64_t count);

}  // namespace quorvel::testhooks
