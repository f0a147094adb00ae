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

#include "rounding.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "decimal96.h"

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

namespace {

using u64 = std::uint64_t;

constexpr u64 kSignBit = u64(1) << 63;
constexpr u64 kFractionMask = (u64(1) << 52) - 1;
constexpr u64 kHiddenBit = u64(1) << 52;
constexpr u64 kDirectEnd = u64(1) << 50;   // below this, back-conversion is one division
constexpr int kFastMinExponent = -14;      // the fast path covers 2^-14 <= |x| < 2^52
constexpr int kFastMaxExponent = 51;
constexpr unsigned kMaxFastDigits = 19;    // 10^19 is the largest power of ten in 64 bits
constexpr unsigned kExactShift = 18;       // m * 5^18 < 2^96: the expansion loses nothing
constexpr unsigned kExpansionLoss = 87;    // it loses less than 2^-87 of the value

constexpr std::array<u64, kMaxFastDigits + 1> kPow10 = [] {
    std::array<u64, kMaxFastDigits + 1> t{};
    for (unsigned i = 0; i <= kMaxFastDigits; ++i) t[i] = u64(pow10_u128(i));
    return t;
}();

constexpr std::array<double, kMaxFastDigits + 1> kPow10Double = [] {
    std::array<double, kMaxFastDigits + 1> t{};
    for (unsigned i = 0; i <= kMaxFastDigits; ++i) t[i] = double(kPow10[i]);
    return t;
}();

constexpr std::array<u64, kMaxFastDigits + 1> kPow5 = [] {
    std::array<u64, kMaxFastDigits + 1> t{};
    for (unsigned i = 0; i <= kMaxFastDigits; ++i) t[i] = i == 0 ? 1 : t[i - 1] * 5;
    return t;
}();

constexpr UInt128 kShortEndTwice = (UInt128(1) << 53) - 1;  // 2 * (2^52 - 1/2)

// 2^e * 10^digits < 2^52 - 1/2: no value of the binade of 2^e rounds to 2^52
// or more at that many digits.
constexpr bool binade_keeps(int e, unsigned digits) {
    const UInt128 p = pow10_u128(digits);
    if (e + 1 >= 0) return (p << (e + 1)) < kShortEndTwice;
    return p < (kShortEndTwice << -(e + 1));
}

struct BinadeDigits {
    std::uint8_t digits;  // the most any value of the binade keeps
    u64 one_fewer_from;   // significands from here on keep one fewer (2^53: none)
};

constexpr BinadeDigits binade_digits(int e) {
    unsigned digits = kMaxFastDigits;
    while (digits > 0 && !binade_keeps(e, digits)) --digits;
    const unsigned shift = unsigned(52 - e);
    // The least m with m * 2^-shift * 10^digits >= 2^52 - 1/2.
    const UInt128 p = pow10_u128(digits);
    const UInt128 num = kShortEndTwice << shift;
    const UInt128 from = (num + 2 * p - 1) / (2 * p);
    return {std::uint8_t(digits), digits == 0 || from > (UInt128(1) << 53) ? u64(1) << 53 : u64(from)};
}

constexpr std::array<BinadeDigits, kFastMaxExponent - kFastMinExponent + 1> kBinades = [] {
    std::array<BinadeDigits, kFastMaxExponent - kFastMinExponent + 1> t{};
    for (int e = kFastMinExponent; e <= kFastMaxExponent; ++e) t[e - kFastMinExponent] = binade_digits(e);
    return t;
}();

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

// ---------------------------------------------------------------------------
// Self-check: the fast path against the plain steps.

namespace {

struct SplitMix64 {
    u64 state;
    u64 next() noexcept {
        u64 z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    u64 below(u64 n) noexcept { return next() % n; }
    std::int64_t between(std::int64_t lo, std::int64_t hi) noexcept {
        return lo + std::int64_t(below(u64(hi - lo + 1)));
    }
};

double from_bits(u64 bits) noexcept { return std::bit_cast<double>(bits); }

double binade(int exponent, u64 fraction) noexcept {
    return from_bits((u64(exponent + 1023) << 52) | (fraction & kFractionMask));
}

// `steps` units in the last place away from a non-negative x, stopping at 0.
double nudge(double x, std::int64_t steps) noexcept {
    const auto bits = std::bit_cast<u64>(x);
    if (steps < 0 && bits < u64(-steps)) return 0.0;
    return from_bits(bits + u64(steps));
}

// k * 10^n, for the generator: as a decimal is usually written in code.
double short_decimal(u64 k, int n) noexcept {
    double x = double(k);
    for (; n < -22; n += 22) x /= 1e22;
    for (; n > 22; n -= 22) x *= 1e22;
    return n < 0 ? x / powi(10.0, unsigned(-n)) : x * powi(10.0, unsigned(n));
}

constexpr double kEdges[] = {
    4503599627370496.0,     // 2^52
    4503599627370495.5,     // 2^52 - 1/2: rounds to 2^52 at scale 0
    9007199254740992.0,     // 2^53
    9223372036854775808.0,  // 2^63
    18446744073709551616.0, // 2^64
    39614081257132168796771975168.0,  // 2^95
    79228162514264337593543950336.0,  // 2^96
    0x1p-14, 0x1p-15, 0x1p-92, 0x1p-93, 0x1p-94, 0x1p-95, 0x1p-96,
    5e-29, 1e-28, 1.5e-28, 5e-4, 1e-4, 5e-5, 0.5, 1.0, 0.1, 0.3, 1e15, 1e16,
    999999999999999.9, 4503599627370495.0, 2251799813685248.0, 0x1p-1022, 0x1p-1074,
};

// The inverse of an odd number modulo 2^64.
constexpr u64 inverse_of_odd(u64 a) noexcept {
    u64 x = a;  // right to 3 bits; each step doubles them
    for (int i = 0; i < 5; ++i) x *= 2 - a * x;
    return x;
}

// A value lying `excess` units of 2^-point above a midpoint of the digits the
// conversion keeps: where the bits the expansion loses could matter.
double just_above_midpoint(SplitMix64& rng) noexcept {
    const int exponent = int(rng.between(kFastMinExponent, kFastMaxExponent));
    const unsigned most = kBinades[unsigned(exponent - kFastMinExponent)].digits;
    const unsigned digits = most - (most > 0 ? unsigned(rng.below(2)) : 0);
    const unsigned point = unsigned(52 - exponent) - digits;  // at most 47
    const u64 mask = (u64(1) << point) - 1;
    const u64 excess = rng.below(3) == 0 ? rng.below(u64(1) << 20) : rng.below(64);
    const u64 residue = (((u64(1) << (point - 1)) + excess) * inverse_of_odd(kPow5[digits])) & mask;
    const u64 m = kHiddenBit + ((rng.next() & kFractionMask & ~mask) | residue);
    return binade(exponent, m);
}

double pick_magnitude(SplitMix64& rng) noexcept {
    switch (rng.below(12)) {
        case 0:  // any bit pattern: NaNs, infinities, subnormals included
            return from_bits(rng.next() & ~(u64(1) << 63));
        case 1:  // every binade alike, subnormals included
            return from_bits((rng.below(2047) << 52) | (rng.next() & kFractionMask));
        case 2:  // the magnitudes of prices, and the edges of the fast path
            return binade(int(rng.between(-100, 100)), rng.next());
        case 3: {  // prices: a few decimals
            const u64 k = rng.below(kPow10[1 + rng.below(15)]);
            return double(k) / kPow10Double[rng.below(7)];
        }
        case 4: {  // midpoints of every precision: ...5 at the last place
            const u64 k = rng.below(kPow10[1 + rng.below(15)]);
            return short_decimal(10 * k + 5, -int(1 + rng.below(22)));
        }
        case 5: {  // 15 to 17 significant digits, at any scale
            const unsigned n = 15 + unsigned(rng.below(3));
            const u64 k = kPow10[n - 1] + rng.below(kPow10[n] - kPow10[n - 1]);
            return short_decimal(k, int(rng.between(-30, 5)) - int(n) + 1);
        }
        case 6: {  // integers near 2^52, 2^53 and 2^96, and the other edges
            const double edge = kEdges[rng.below(sizeof kEdges / sizeof kEdges[0])];
            return nudge(edge, rng.between(-40, 40));
        }
        case 7: {  // price arithmetic
            const double a = double(rng.below(10000000)) / 100.0;
            const double b = double(rng.below(100000)) / 10000.0;
            switch (rng.below(4)) {
                case 0: return a * b;
                case 1: return a * 1.19;
                case 2: return a + b;
                default: return a / double(1 + rng.below(12));
            }
        }
        case 8:  // tiny values
            return binade(int(rng.between(-200, -10)), rng.next());
        case 9:  // one to three significant digits at any scale
            return short_decimal(1 + rng.below(999), int(rng.between(-31, 28)));
        case 10:  // near a midpoint or a boundary of a few decimals
            return nudge(short_decimal(rng.below(kPow10[1 + rng.below(12)]), -int(1 + rng.below(6))),
                         rng.between(-3, 3));
        default:
            return just_above_midpoint(rng);
    }
}

bool same_result(double a, double b) noexcept {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::bit_cast<u64>(a) == std::bit_cast<u64>(b);
}

}  // namespace

std::uint64_t rounding_self_check(std::uint64_t seed, std::uint64_t count) {
    SplitMix64 rng{seed};
    u64 mismatches = 0;
    for (u64 n = 0; n < count; ++n) {
        double x = pick_magnitude(rng);
        if (rng.below(4) == 0 && std::isfinite(x)) x = nudge(x, rng.between(-2, 2));
        if (rng.next() & 1) x = -x;
        const auto precision = std::uint8_t(rng.below(3) == 0 ? rng.below(256) : rng.below(21));
        const auto method = RoundingMethod(rng.below(3));
        if (!same_result(round_decimal(x, precision, method), round_decimal_literal(x, precision, method)))
            ++mismatches;
    }
    return mismatches;
}

}  // namespace quorvel
