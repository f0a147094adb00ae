// The rounding self-check: round_decimal (the fast path) against
// round_decimal_literal (the plain steps) on generated cases. Test code only:
// linked into the test hooks module and the fuzz targets, never shipped.
#pragma once

#include <cstdint>

namespace quorvel::testhooks {

// Compares round_decimal with round_decimal_literal, bit for bit, on `count`
// pseudo-random cases drawn from `seed`: all exponents and subnormals,
// prices with few decimals, midpoints and their neighbours, integers near
// 2^52 and 2^96, values at the edges of the fast path, every precision and
// method. Returns the number of cases where they differ (NaNs compare equal).
std::uint64_t rounding_self_check(std::uint64_t seed, std::uint64_t count);

}  // namespace quorvel::testhooks
