// A decimal number with a sign, a 96-bit mantissa and 0 to 28 fractional
// digits, with its conversion from a double, its rounding to a number of
// places and its conversion back. Everything here is done the plain way, one
// step after the other, so that it can be read against the rules it follows;
// round_decimal() in rounding.cpp gives the same bits much faster and is
// checked against this version.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

#include "core/rounding.h"

namespace quorvel {

__extension__ typedef unsigned __int128 UInt128;

// 10^n as an exact integer (n <= 38).
constexpr UInt128 pow10_u128(unsigned n) noexcept {
    UInt128 r = 1;
    while (n-- > 0) r *= 10;
    return r;
}

// x raised to n by square-and-multiply in double arithmetic, over the bits
// of n from the lowest. For x = 10 this is exact up to n = 22; from n = 23 on
// it is what the back-conversion must use (std::pow differs at 23).
constexpr double powi(double x, unsigned n) noexcept {
    double y = (n & 1) ? x : 1.0;
    while (n >>= 1) {
        x = x * x;
        if (n & 1) y = y * x;
    }
    return y;
}

struct Decimal96 {
    static constexpr unsigned kMaxScale = 28;
    static constexpr UInt128 kMantissaEnd = UInt128(1) << 96;  // mantissas stay below
    static constexpr UInt128 kShortEnd = UInt128(1) << 52;     // what a double's precision keeps

    UInt128 mantissa = 0;
    std::uint8_t scale = 0;  // the value is +-mantissa / 10^scale
    bool negative = false;

    // The decimal a double stands for, shortened to the double's precision.
    // NaN, infinities and magnitudes above 2^96 have none.
    static std::optional<Decimal96> from_double(double value) noexcept;

    // Rounded to `precision` fractional digits; a decimal with no more digits
    // than that is returned as it is (no zeros are appended).
    Decimal96 rounded(unsigned precision, RoundingMethod method) const noexcept;

    // The double this decimal converts back to.
    double to_double() const noexcept;
};

// The mantissa m rounded to `digits` fewer digits, half up: the dropped part
// decides once, as a whole.
constexpr UInt128 drop_digits_half_up(UInt128 m, unsigned digits) noexcept {
    if (digits == 0) return m;
    if (digits >= 30) return 0;  // m < 2^96 < 5 * 10^29: less than half a unit
    const UInt128 unit = pow10_u128(digits);
    UInt128 kept = m / unit;
    if (m % unit >= unit / 2) ++kept;
    return kept;
}

inline std::optional<Decimal96> Decimal96::from_double(double value) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const bool negative = (bits >> 63) != 0;
    const unsigned biased = unsigned(bits >> 52) & 0x7ff;
    const std::uint64_t fraction = bits & ((std::uint64_t(1) << 52) - 1);
    if (biased == 0x7ff) return std::nullopt;
    if (biased == 0 && fraction == 0) return Decimal96{0, 0, negative};

    // value = M * 10^e10 * 5^e5, up to the bits dropped below.
    UInt128 m = biased == 0 ? fraction : fraction | (std::uint64_t(1) << 52);
    const int e = biased == 0 ? -1074 : int(biased) - 1075;
    int e10 = e;
    int e5 = -e;
    for (; e5 > 0; --e5) {
        if ((m & 1) == 0) {
            m >>= 1;
            ++e10;
        } else if (m * 5 < kMantissaEnd) {
            m *= 5;
        } else {
            m >>= 1;  // the lowest bit is lost
            ++e10;
        }
    }
    for (; e5 < 0; ++e5) {
        if (m < (UInt128(1) << 95)) {
            m <<= 1;
            --e10;
        } else {
            m /= 5;  // the remainder is lost
        }
    }
    for (; e10 > 0; --e10) {
        m *= 10;
        if (m >= kMantissaEnd) return std::nullopt;
    }

    // Shorten in one rounding: drop every digit beyond the 28th place, then as
    // few more as leave the rounded mantissa below 2^52, never past the units.
    const unsigned fractional = unsigned(-e10);
    unsigned dropped = fractional > kMaxScale ? fractional - kMaxScale : 0;
    UInt128 kept = drop_digits_half_up(m, dropped);
    while (kept >= kShortEnd && dropped < fractional) {
        ++dropped;
        kept = drop_digits_half_up(m, dropped);
    }
    if (kept == 0) return Decimal96{0, 0, negative};
    m = kept;
    e10 += int(dropped);

    while (e10 < 0 && m % 10 == 0) {
        m /= 10;
        ++e10;
    }
    return Decimal96{m, std::uint8_t(-e10), negative};
}

inline Decimal96 Decimal96::rounded(unsigned precision, RoundingMethod method) const noexcept {
    if (scale <= precision) return *this;
    if (mantissa == 0) return Decimal96{0, std::uint8_t(precision), negative};
    const UInt128 unit = pow10_u128(scale - precision);
    UInt128 kept = mantissa / unit;
    const UInt128 rest = mantissa - kept * unit;
    switch (method) {
        case RoundingMethod::UP:
            if (rest != 0) ++kept;
            break;
        case RoundingMethod::DOWN:
            break;
        case RoundingMethod::HALF_UP:
            if (rest >= unit / 2) ++kept;
            break;
    }
    return Decimal96{kept, std::uint8_t(precision), negative};
}

inline double Decimal96::to_double() const noexcept {
    double v;
    if (scale == 0) {
        if (mantissa == 0) return 0.0;
        v = double(mantissa);
    } else {
        const UInt128 p = pow10_u128(scale);
        const UInt128 i = mantissa / p;
        const UInt128 f = mantissa - i * p;
        const double fraction = double(f) / double(p);
        if (fraction == 0) {
            v = double(i);
        } else {
            v = double(i) + fraction;
            const double t = powi(10.0, scale);
            v = std::round(v * t) / t;
        }
    }
    return negative ? -v : v;
}

}  // namespace quorvel
