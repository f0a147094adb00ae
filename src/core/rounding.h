// Decimal rounding of doubles: the value is read as the decimal it stands for
// (shortened to the precision a double carries), rounded to a number of
// fractional digits in decimal, and converted back. So 2.675, stored slightly
// below 2.675, still rounds half-up to 2.68.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel {

// UP rounds away from zero whenever the discarded part is not zero, DOWN
// drops it, HALF_UP rounds away from zero when it is at least half a unit of
// the last kept place. All three act on the magnitude and keep the sign.
enum class RoundingMethod : std::uint8_t { UP, DOWN, HALF_UP };

// "UP", "DOWN" or "HALF-UP", exactly; anything else has no method.
std::optional<RoundingMethod> parse_method(std::string_view name) noexcept;

// `value` rounded to `precision` fractional digits. NaN, infinities and
// magnitudes above 2^96 have no decimal form and are returned unchanged.
// This is the one the engine uses: a fast path for the common magnitudes,
// the plain steps where it cannot decide.
double round_decimal(double value, std::uint8_t precision, RoundingMethod method) noexcept;

// The same rounding done step by step with 128-bit integers (Decimal96): the
// reference round_decimal is checked against.
double round_decimal_literal(double value, std::uint8_t precision, RoundingMethod method) noexcept;

}  // namespace quorvel
