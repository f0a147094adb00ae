// The numbers the fast decimal rounding is built on, shared with the test
// code that draws the cases the fast path is checked on.
#pragma once

#include <array>
#include <cstdint>

#include "core/decimal96.h"

namespace quorvel::rounding_tables {

using u64 = std::uint64_t;

inline constexpr u64 kSignBit = u64(1) << 63;
inline constexpr u64 kFractionMask = (u64(1) << 52) - 1;
inline constexpr u64 kHiddenBit = u64(1) << 52;
inline constexpr u64 kDirectEnd = u64(1) << 50;   // below this, back-conversion is one division
inline constexpr int kFastMinExponent = -14;      // the fast path covers 2^-14 <= |x| < 2^52
inline constexpr int kFastMaxExponent = 51;
inline constexpr unsigned kMaxFastDigits = 19;    // 10^19 is the largest power of ten in 64 bits
inline constexpr unsigned kExactShift = 18;       // m * 5^18 < 2^96: the expansion loses nothing
inline constexpr unsigned kExpansionLoss = 87;    // it loses less than 2^-87 of the value

inline constexpr std::array<u64, kMaxFastDigits + 1> kPow10 = [] {
    std::array<u64, kMaxFastDigits + 1> t{};
    for (unsigned i = 0; i <= kMaxFastDigits; ++i) t[i] = u64(pow10_u128(i));
    return t;
}();

inline constexpr std::array<double, kMaxFastDigits + 1> kPow10Double = [] {
    std::array<double, kMaxFastDigits + 1> t{};
    for (unsigned i = 0; i <= kMaxFastDigits; ++i) t[i] = double(kPow10[i]);
    return t;
}();

inline constexpr std::array<u64, kMaxFastDigits + 1> kPow5 = [] {
    std::array<u64, kMaxFastDigits + 1> t{};
    for (unsigned i = 0; i <= kMaxFastDigits; ++i) t[i] = i == 0 ? 1 : t[i - 1] * 5;
    return t;
}();

inline constexpr UInt128 kShortEndTwice = (UInt128(1) << 53) - 1;  // 2 * (2^52 - 1/2)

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

inline constexpr std::array<BinadeDigits, kFastMaxExponent - kFastMinExponent + 1> kBinades = [] {
    std::array<BinadeDigits, kFastMaxExponent - kFastMinExponent + 1> t{};
    for (int e = kFastMinExponent; e <= kFastMaxExponent; ++e) t[e - kFastMinExponent] = binade_digits(e);
    return t;
}();

}  // namespace quorvel::rounding_tables
