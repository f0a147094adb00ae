#include "testhooks/rounding_cases.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "core/decimal96.h"
#include "core/rounding.h"
#include "core/rounding_tables.h"

namespace quorvel::testhooks {

using namespace rounding_tables;

namespace {

class SplitMix64 : public Choices {
public:
    explicit SplitMix64(u64 seed) : state_(seed) {}
    u64 next() override {
        u64 z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

private:
    u64 state_;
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
double just_above_midpoint(Choices& rng) {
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

double pick_magnitude(Choices& rng) {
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

RoundingCase draw_rounding_case(Choices& rng) {
    double x = pick_magnitude(rng);
    if (rng.below(4) == 0 && std::isfinite(x)) x = nudge(x, rng.between(-2, 2));
    if (rng.next() & 1) x = -x;
    const auto precision = std::uint8_t(rng.below(3) == 0 ? rng.below(256) : rng.below(21));
    return RoundingCase{x, precision, RoundingMethod(rng.below(3))};
}

std::uint64_t rounding_self_check(std::uint64_t seed, std::uint64_t count) {
    SplitMix64 rng(seed);
    u64 mismatches = 0;
    for (u64 n = 0; n < count; ++n) {
        const RoundingCase c = draw_rounding_case(rng);
        if (!same_result(round_decimal(c.value, c.precision, c.method),
                         round_decimal_literal(c.value, c.precision, c.method)))
            ++mismatches;
    }
    return mismatches;
}

}  // namespace quorvel::testhooks
