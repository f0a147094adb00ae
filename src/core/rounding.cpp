// Decimal rounding: the plain steps (Decimal96) and the fast path the engine
// uses, which gives the same bits with a few 64-bit operations for the values
// prices are made of.
//
// Why the fast path gives the same bits. For 2^-14 <= |x| < 2^52 write
// |x| = m * 2^-shift, m the 53-bit significand and 1 <= shift <= 66.
//
// 1. The conversion expands x into a decimal with a 96-bit mantissa, then
//    keeps as many fractional digits as leave the mantissa, rounded half up,
//    below 2^52. The values of a binade keep the same number of digits, or
//    one fewer from some significand on (kBinades). The kept mantissa is then
//    m * 10^digits / 2^shift = m * 5^digits / 2^(shift - digits), rounded
//    half up: one 64x64-bit product and a shift within one word.
// 2. The expansion is exact when m * 5^shift fits in 96 bits (shift <= 18)
//    and when x is a short decimal, as every x lying exactly on a midpoint
//    of the kept digits is. Otherwise it halves odd mantissas, each time
//    losing less than 5 * 2^-96 of the value, so the expanded value lies in
//    [x * (1 - 2^-87), x]: it rounds like x unless x lies above a midpoint
//    by less than that. Those values (about one in 2^35) take the plain
//    steps. The tables are checked at compile time to keep the same margin
//    where a binade changes its number of digits.
// 3. Rounding the kept mantissa to the precision is a division by a power of
//    ten, done as a multiplication by its reciprocal (exact for numerators
//    below 2^53).
// 4. For a mantissa M below 2^50 and a scale s <= 22 the back-conversion's
//    round((I + F / P) * 10^s) recovers M exactly (its error stays below
//    3 * 2^-53 * M < 1/2), so its result is the correctly rounded M / 10^s:
//    one division, whatever the scale the decimal is written with. Larger
//    mantissas take the back-conversion step by step, in doubles.
//
// Outside 2^-14 <= |x| < 2^52: magnitudes from 2^52 to 2^96 expand to within
// far less than half a unit in the last place of x, at scale 0, and come
// back unchanged; below 2^-95 they convert to zero, which comes back as +0.0;
// tiny values rounded to at most 3 places are far from every boundary.
// Everything else takes the plain steps.

#include "core/rounding.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/decimal96.h"
#include "core/rounding_tables.h"

namespace quorvel {

std::optional<RoundingMethod> parse_method(std::string_view name) noexcept {
    if (name == "UP") return RoundingMethod::UP;
    if (name == "DOWN") return RoundingMethod::DOWN;
    if (name == "HALF-UP") return RoundingMethod::HALF_UP;
    return std::nullopt;
}

double round_decimal_literal(double value, std::uint8_t precision, RoundingMethod method) noexcept {
    const std::optional<Decimal96> decimal = Decimal96::from_double(value);
    if (!decimal) return value;
    return decimal->rounded(precision, method).to_double();
}

using namespace rounding_tables;

namespace {

// The expansion, at most 2^-87 below x, takes the same number of digits as x:
// one digit more is too many for the whole binade, and a significand that
// drops a digit does so by more than the loss (or lies on the midpoint,
// where nothing is lost).
constexpr bool binade_digits_hold() {
    for (int e = kFastMinExponent; e <= kFastMaxExponent; ++e) {
        const BinadeDigits b = kBinades[e - kFastMinExponent];
        const unsigned shift = unsigned(52 - e);
        if (!binade_keeps(e, b.digits)) return false;
        // x * 10^digits = m * 5^digits / 2^(shift - digits), a shift within one word
        if (shift < unsigned(b.digits) + 1 || shift - b.digits + 1 > 63) return false;
        if (b.digits < kMaxFastDigits) {
            // 2^e * 10^(digits+1) >= 2^52 - 1/2 with a relative margin of 2^-60.
            const UInt128 p = pow10_u128(b.digits + 1);
            const UInt128 rhs = kShortEndTwice * ((UInt128(1) << 60) + 1);
            const int s = e + 61;
            if (!(p > (rhs >> s) || (p << s) >= rhs)) return false;
        } else if (binade_keeps(e, b.digits + 1)) {
            return false;  // the fast path would need more digits than 64 bits hold
        }
        if (b.one_fewer_from < (u64(1) << 53) && shift > kExactShift) {
            // In units of 2^-(shift+1): the least significand's excess over
            // 2^52 - 1/2, against the loss, below 2^53 * 2^-87.
            const UInt128 excess = 2 * UInt128(b.one_fewer_from) * pow10_u128(b.digits) - (kShortEndTwice << shift);
            const unsigned loss_bits = shift + 1 + 53 - kExpansionLoss;
            if (excess != 0 && shift + 1 + 53 > kExpansionLoss && excess <= (UInt128(1) << loss_bits)) return false;
        }
    }
    return true;
}
static_assert(binade_digits_hold());
static_assert(powi(10.0, 23) == 9.999999999999999e22 && powi(10.0, 22) == 1e22);

// n / 10^d for n < 2^53 as (n * magic) >> (64 + shift).
struct DivisionByPowerOfTen {
    u64 magic;
    unsigned shift;
};

constexpr std::array<DivisionByPowerOfTen, kMaxFastDigits + 1> kDivisions = [] {
    std::array<DivisionByPowerOfTen, kMaxFastDigits + 1> t{};
    for (unsigned d = 1; d <= kMaxFastDigits; ++d) {
        const unsigned shift = unsigned(std::bit_width(kPow10[d])) - 1;
        const UInt128 scaled = UInt128(1) << (64 + shift);
        t[d] = {u64((scaled + kPow10[d] - 1) / kPow10[d]), shift};
    }
    return t;
}();

// Exact for every n < 2^53: 2^(64 + shift) >= 2^53 * 10^d keeps the
// reciprocal's excess below one unit of the quotient's fraction.
constexpr bool divisions_exact() {
    for (unsigned d = 1; d <= kMaxFastDigits; ++d) {
        const UInt128 scaled = UInt128(1) << (64 + kDivisions[d].shift);
        if ((scaled + kPow10[d] - 1) / kPow10[d] != kDivisions[d].magic) return false;  // fits in 64 bits
        if (scaled < (UInt128(kPow10[d]) << 53)) return false;
        if (UInt128(kDivisions[d].magic) * kPow10[d] < scaled) return false;
    }
    return true;
}
static_assert(divisions_exact());

inline u64 divide_by_power_of_ten(u64 n, unsigned d) noexcept {
    const DivisionByPowerOfTen& div = kDivisions[d];
    return u64((UInt128(n) * div.magic) >> 64) >> div.shift;
}

// The discarded part from which each method adds one to the kept digits.
constexpr std::array<std::array<u64, kMaxFastDigits + 1>, 3> kRoundUpFrom = [] {
    std::array<std::array<u64, kMaxFastDigits + 1>, 3> t{};
    for (unsigned d = 1; d <= kMaxFastDigits; ++d) {
        t[unsigned(RoundingMethod::UP)][d] = 1;
        t[unsigned(RoundingMethod::DOWN)][d] = std::numeric_limits<u64>::max();
        t[unsigned(RoundingMethod::HALF_UP)][d] = kPow10[d] / 2;
    }
    return t;
}();

inline double with_sign(double v, bool negative) noexcept { return negative ? -v : v; }

// The back-conversion of +-mantissa / 10^scale, step by step, for a mantissa
// below 2^53 and a scale up to 19, where every power of ten is exact.
[[gnu::noinline]] double to_double_short(u64 mantissa, unsigned scale, bool negative) noexcept {
    if (scale == 0) return mantissa == 0 ? 0.0 : with_sign(double(mantissa), negative);
    const u64 i = mantissa / kPow10[scale];
    const u64 f = mantissa - i * kPow10[scale];
    double v = double(i);
    if (f != 0) {
        const double t = kPow10Double[scale];
        v = std::round((v + double(f) / t) * t) / t;
    }
    return with_sign(v, negative);
}

[[gnu::noinline]] double unchanged_long(u64 mantissa, unsigned scale, bool negative) noexcept {
    while (scale > 0 && mantissa % 10 == 0) {
        mantissa /= 10;
        --scale;
    }
    return to_double_short(mantissa, scale, negative);
}

// A decimal the rounding leaves as it was converted: the back-conversion
// works on its shortest form, unless one division gives the same.
inline double unchanged(u64 mantissa, unsigned scale, bool negative) noexcept {
    if (mantissa < kDirectEnd) return with_sign(double(mantissa) / kPow10Double[scale], negative);
    return unchanged_long(mantissa, scale, negative);
}

[[gnu::noinline]] double plain_steps(double value, std::uint8_t precision, RoundingMethod method) noexcept {
    return round_decimal_literal(value, precision, method);
}

// Magnitudes outside 2^-14 to 2^52.
[[gnu::noinline]] double round_outside_fast_range(double value, std::uint8_t precision,
                                                  RoundingMethod method) noexcept {
    const auto bits = std::bit_cast<u64>(value);
    const bool negative = (bits & kSignBit) != 0;
    const int exponent = int((bits >> 52) & 0x7ff) - 1023;
    // From 2^52 up the value is an integer the decimal holds to far better
    // than half a unit in its last place; beyond 2^96, NaN and infinities have
    // no decimal. Either way the value comes back as it is.
    if (exponent > kFastMaxExponent) return value;
    // Below 2^-95 < 0.5e-28 the decimal is zero, at scale 0: +0.0.
    if (exponent < -95) return 0.0;
    // From 2^-92 to 2^-14, at most 3 places: the decimal is neither zero nor
    // half a unit of the third place, and has more than three digits.
    if (exponent >= -92 && precision <= 3) {
        if (method != RoundingMethod::UP) return negative && precision > 0 ? -0.0 : 0.0;
        return with_sign(1.0 / kPow10Double[precision], negative);
    }
    return round_decimal_literal(value, precision, method);
}

}  // namespace

double round_decimal(double value, std::uint8_t precision, RoundingMethod method) noexcept {
    const auto bits = std::bit_cast<u64>(value);
    const int exponent = int((bits >> 52) & 0x7ff) - 1023;
    if (exponent < kFastMinExponent || exponent > kFastMaxExponent) [[unlikely]]
        return round_outside_fast_range(value, precision, method);

    const bool negative = (bits & kSignBit) != 0;
    const u64 m = (bits & kFractionMask) | kHiddenBit;
    const unsigned shift = unsigned(52 - exponent);
    const BinadeDigits& binade = kBinades[unsigned(exponent - kFastMinExponent)];
    const unsigned digits = binade.digits - (m >= binade.one_fewer_from ? 1 : 0);

    // kept = m * 10^digits / 2^shift = m * 5^digits / 2^point, rounded half up.
    const unsigned point = shift - digits;
    const UInt128 biased = UInt128(m) * kPow5[digits] + (u64(1) << (point - 1));
    const auto low = u64(biased);
    const auto high = u64(biased >> 64);
    const u64 kept = (low >> point) | (high << (64 - point));
    const u64 above_midpoint = low & ((u64(1) << point) - 1);
    if (above_midpoint - 1 < (high >> (kExpansionLoss - 64))) [[unlikely]]
        return plain_steps(value, precision, method);

    if (digits <= precision) return unchanged(kept, digits, negative);

    const unsigned dropped = digits - precision;
    const u64 q = divide_by_power_of_ten(kept, dropped);
    const u64 rest = kept - q * kPow10[dropped];
    const u64 result = q + (rest >= kRoundUpFrom[unsigned(method)][dropped] ? 1 : 0);
    if (result >= kDirectEnd) [[unlikely]]
        return rest == 0 ? unchanged(kept, digits, negative) : to_double_short(result, precision, negative);

    // -0.0 for a negative value rounded to zero, unless at scale 0.
    const bool sign = negative && (result != 0 || precision != 0);
    const double v = double(result) / kPow10Double[precision];
    return std::bit_cast<double>(std::bit_cast<u64>(v) | (sign ? kSignBit : 0));
}

}  // namespace quorvel
