// Decimal rounding: the plain steps (Decimal96) and the fast path the engine
// uses, which gives the same bits without 128-bit divisions for the values
// prices are made of.
//
// How the fast path stays exact. For 2^-14 <= |x| < 2^52 let x = m * 2^-shift
// (m the 53-bit significand, 1 <= shift <= 66).
//
// 1. The conversion to decimal expands x into a 96-bit mantissa, then keeps
//    as many fractional digits as leave the mantissa, rounded half up, below
//    2^52. kDigits gives, per binary exponent, the most digits any value of
//    that binade can keep; a value keeps that many or one fewer. The kept
//    mantissa is m * 10^digits / 2^shift rounded half up, one 64x64-bit
//    product and a shift.
// 2. The expansion is exact when m * 5^shift fits in 96 bits (shift <= 18)
//    or when x is itself a short decimal, in particular whenever x lies
//    exactly on a midpoint of the kept digits. Otherwise it halves odd
//    mantissas, each time losing less than 5 * 2^-96 of the value, so the
//    expanded value lies in [x * (1 - 2^-87), x]. It can round differently
//    from x only if x lies above a midpoint by less than that; those values
//    (about one in 2^35) take the plain steps.
// 3. Rounding the kept mantissa to the precision and converting back are
//    integer and double operations on numbers below 2^53. For a mantissa M
//    below 2^50 and a scale s <= 22, the back-conversion's
//    round((I + F / P) * 10^s) recovers M exactly (the error stays under
//    3 * 2^-53 * M < 1/2), so its result is the correctly rounded M / 10^s:
//    one division, whatever the scale the decimal is written with.
//
// Outside 2^-14 <= |x| < 2^52: magnitudes from 2^52 to 2^96 convert to the
// decimal of x within far less than half a unit in the last place of x, at
// scale 0, and come back unchanged; below 2^-95 they convert to zero, which
// comes back as +0.0; tiny values rounded to at most 3 places are far from
// every boundary. Everything else takes the plain steps.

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

constexpr u64 kFractionMask = (u64(1) << 52) - 1;
constexpr u64 kHiddenBit = u64(1) << 52;
constexpr u64 kShortEnd = u64(1) << 52;    // kept mantissas stay below
constexpr u64 kDirectEnd = u64(1) << 50;   // below this, back-conversion is one division
constexpr int kFastMinExponent = -14;      // the fast path covers 2^-14 <= |x| < 2^52
constexpr int kFastMaxExponent = 51;
constexpr unsigned kMaxFastDigits = 19;    // 10^19 is the largest power of ten in 64 bits
constexpr unsigned kExactShift = 18;       // m * 5^18 < 2^96: the expansion loses nothing
constexpr unsigned kNearMidpointShift = 87;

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

// 2^e * 10^digits < 2^52 - 1/2, i.e. 2^(e+1) * 10^digits < 2^53 - 1.
constexpr bool keeps_below_short_end(int e, unsigned digits) {
    const UInt128 p = pow10_u128(digits);
    const UInt128 end = (UInt128(1) << 53) - 1;
    if (e + 1 >= 0) return (p << (e + 1)) < end;
    return p < (end << -(e + 1));
}

// 2^e * 10^(digits+1) >= (2^52 - 1/2) * (1 + 2^-60): one digit more is too
// many for every value of the binade, with room to spare for the bits the
// expansion may lose.
constexpr bool one_more_is_too_many(int e, unsigned digits) {
    const UInt128 p = pow10_u128(digits + 1);
    const UInt128 rhs = ((UInt128(1) << 53) - 1) * ((UInt128(1) << 60) + 1);
    const int shift = e + 1 + 60;
    if (p > (rhs >> shift)) return true;
    return (p << shift) >= rhs;
}

constexpr std::array<std::uint8_t, kFastMaxExponent - kFastMinExponent + 1> kDigits = [] {
    std::array<std::uint8_t, kFastMaxExponent - kFastMinExponent + 1> t{};
    for (int e = kFastMinExponent; e <= kFastMaxExponent; ++e) {
        unsigned digits = kMaxFastDigits;
        while (digits > 0 && !keeps_below_short_end(e, digits)) --digits;
        t[e - kFastMinExponent] = std::uint8_t(digits);
    }
    return t;
}();

constexpr bool digits_table_is_tight() {
    for (int e = kFastMinExponent; e <= kFastMaxExponent; ++e) {
        const unsigned digits = kDigits[e - kFastMinExponent];
        if (!keeps_below_short_end(e, digits) || !one_more_is_too_many(e, digits)) return false;
    }
    return true;
}
static_assert(digits_table_is_tight());
static_assert(powi(10.0, 23) == 9.999999999999999e22 && powi(10.0, 22) == 1e22);

// The mantissa the conversion keeps for m * 2^-shift at `digits` fractional
// places. False when the value lies so little above a midpoint that the
// conversion's expansion, a little below the value, could fall under it.
inline bool kept_mantissa(u64 m, unsigned shift, unsigned digits, u64& kept) noexcept {
    const UInt128 p = UInt128(m) * kPow10[digits];
    const UInt128 rest = p & ((UInt128(1) << shift) - 1);
    const UInt128 half = UInt128(1) << (shift - 1);
    if (shift > kExactShift && rest > half && rest - half <= (p >> kNearMidpointShift)) return false;
    kept = u64(p >> shift) + (rest >= half ? 1 : 0);
    return true;
}

inline double with_sign(double v, bool negative) noexcept { return negative ? -v : v; }

// The back-conversion of +-mantissa / 10^scale, step by step, for a mantissa
// below 2^53 and a scale up to 19, where every power of ten is exact.
double to_double_short(u64 mantissa, unsigned scale, bool negative) noexcept {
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

// A decimal the rounding leaves as it was converted: the back-conversion
// works on its shortest form.
inline double unchanged(u64 mantissa, unsigned scale, bool negative) noexcept {
    if (mantissa < kDirectEnd) return with_sign(double(mantissa) / kPow10Double[scale], negative);
    while (scale > 0 && mantissa % 10 == 0) {
        mantissa /= 10;
        --scale;
    }
    return to_double_short(mantissa, scale, negative);
}

// The result of rounding to `scale` places, mantissa as it comes.
inline double rounded(u64 mantissa, unsigned scale, bool negative) noexcept {
    if (mantissa == 0) return negative && scale > 0 ? -0.0 : 0.0;
    if (mantissa < kDirectEnd) return with_sign(double(mantissa) / kPow10Double[scale], negative);
    return to_double_short(mantissa, scale, negative);
}

}  // namespace

double round_decimal(double value, std::uint8_t precision, RoundingMethod method) noexcept {
    const auto bits = std::bit_cast<u64>(value);
    const bool negative = (bits >> 63) != 0;
    const int exponent = int((bits >> 52) & 0x7ff) - 1023;

    if (exponent >= kFastMinExponent && exponent <= kFastMaxExponent) [[likely]] {
        const u64 m = (bits & kFractionMask) | kHiddenBit;
        const unsigned shift = unsigned(52 - exponent);
        unsigned digits = kDigits[exponent - kFastMinExponent];
        u64 kept;
        if (!kept_mantissa(m, shift, digits, kept)) [[unlikely]]
            return round_decimal_literal(value, precision, method);
        if (kept >= kShortEnd && digits > 0) {
            --digits;
            if (!kept_mantissa(m, shift, digits, kept)) [[unlikely]]
                return round_decimal_literal(value, precision, method);
        }
        if (digits <= precision) return unchanged(kept, digits, negative);

        // kept / 10^dropped, from a guess that is off by one at most.
        const unsigned dropped = digits - precision;
        const u64 unit = kPow10[dropped];
        u64 q = u64(std::int64_t(std::fabs(value) * kPow10Double[precision]));
        u64 floor = q * unit;
        if (floor > kept) {
            --q;
            floor -= unit;
        } else if (kept - floor >= unit) {
            ++q;
            floor += unit;
        }
        const u64 rest = kept - floor;
        if (rest == 0) {
            // No more digits than the precision: the decimal stays as it is.
            if (q < kDirectEnd) return with_sign(double(q) / kPow10Double[precision], negative);
            return unchanged(kept, digits, negative);
        }
        switch (method) {
            case RoundingMethod::UP:
                ++q;
                break;
            case RoundingMethod::DOWN:
                break;
            case RoundingMethod::HALF_UP:
                if (rest >= unit / 2) ++q;
                break;
        }
        return rounded(q, precision, negative);
    }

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

double pick_magnitude(SplitMix64& rng) noexcept {
    switch (rng.below(11)) {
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
        default:  // near a midpoint or a boundary of a few decimals
            return nudge(short_decimal(rng.below(kPow10[1 + rng.below(12)]), -int(1 + rng.below(6))),
                         rng.between(-3, 3));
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
