// Decimal rounding: round_decimal (the engine's fast path) must give the bits
// of round_decimal_literal (the plain steps), and both the bits of a third,
// independent model written here from the documented steps:
//   float to decimal (expand m * 2^e into M * 10^E10 * 5^E5 within 96 bits,
//   then shorten: drop every digit beyond the 28th fractional place and the
//   fewest more that leave the rounded mantissa below 2^52, never past the
//   units, all at once with one half-up rounding; a mantissa that rounds to
//   zero is zero at scale 0; strip trailing zeros), round to the precision,
//   and back to a float (10^s by square-and-multiply). NaN, infinities and
//   magnitudes above 2^96 come back unchanged.
//
// Input: the choices of the rounding self-check's case generator, eight
// bytes each (zeros past the end), so that the fuzzer steers the same cases.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/check.h"
#include "core/rounding.h"
#include "testhooks/rounding_cases.h"

namespace {

using quorvel::RoundingMethod;
using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;

constexpr u128 kTwo96 = u128(1) << 96;

u128 pow10(unsigned n) {
    u128 r = 1;
    for (unsigned i = 0; i < n; ++i) r *= 10;
    return r;
}

// The nearest double to an integer below 2^128, ties to even.
double nearest(u128 n) {
    if (n < (u128(1) << 53)) return static_cast<double>(static_cast<u64>(n));
    unsigned bits = 0;
    for (u128 t = n; t != 0; t >>= 1) ++bits;
    const unsigned shift = bits - 53;
    u128 q = n >> shift;
    const u128 rest = n & ((u128(1) << shift) - 1);
    const u128 half = u128(1) << (shift - 1);
    if (rest > half || (rest == half && (q & 1))) ++q;
    return std::ldexp(static_cast<double>(static_cast<u64>(q)), static_cast<int>(shift));
}

struct Decimal {
    u128 mantissa;
    unsigned scale;
    bool negative;
};

// Drops `digits` digits of m, rounding half up on the whole dropped part.
u128 drop_half_up(u128 m, unsigned digits) {
    if (digits == 0) return m;
    if (digits >= 30) return 0;  // m < 2^96 < 5 * 10^29
    const u128 unit = pow10(digits);
    return m / unit + (2 * (m % unit) >= unit ? 1 : 0);
}

std::optional<Decimal> to_decimal(double x) {
    const u64 bits = std::bit_cast<u64>(x);
    const bool negative = bits >> 63;
    const unsigned biased = static_cast<unsigned>(bits >> 52) & 0x7ff;
    const u64 fraction = bits & ((u64(1) << 52) - 1);
    if (biased == 0x7ff) return std::nullopt;
    if (biased == 0 && fraction == 0) return Decimal{0, 0, negative};
    u128 M = biased == 0 ? fraction : fraction | (u64(1) << 52);
    const int e = biased == 0 ? -1074 : static_cast<int>(biased) - 1075;
    int E10 = e, E5 = -e;
    while (E5 > 0) {
        if (M % 2 == 0) {
            M /= 2;
            ++E10;
        } else if (5 * M < kTwo96) {
            M *= 5;
        } else {
            M /= 2;
            ++E10;
        }
        --E5;
    }
    while (E5 < 0) {
        if (M < (u128(1) << 95)) {
            M *= 2;
            --E10;
        } else {
            M /= 5;
        }
        ++E5;
    }
    while (E10 > 0) {
        M *= 10;
        --E10;
        if (M >= kTwo96) return std::nullopt;
    }
    const unsigned fractional = static_cast<unsigned>(-E10);
    unsigned drop = fractional > 28 ? fractional - 28 : 0;
    u128 kept = drop_half_up(M, drop);
    while (kept >= (u128(1) << 52) && drop < fractional) kept = drop_half_up(M, ++drop);
    if (kept == 0) return Decimal{0, 0, negative};
    M = kept;
    E10 += static_cast<int>(drop);
    while (E10 < 0 && M % 10 == 0) {
        M /= 10;
        ++E10;
    }
    return Decimal{M, static_cast<unsigned>(-E10), negative};
}

Decimal round_to(Decimal d, unsigned precision, RoundingMethod method) {
    if (d.scale <= precision) return d;
    if (d.mantissa == 0) return Decimal{0, precision, d.negative};
    const u128 unit = pow10(d.scale - precision);
    u128 q = d.mantissa / unit;
    const u128 r = d.mantissa % unit;
    if (method == RoundingMethod::UP && r != 0) ++q;
    if (method == RoundingMethod::HALF_UP && r >= unit / 2) ++q;
    return Decimal{q, precision, d.negative};
}

double to_double(const Decimal& d) {
    if (d.scale == 0) {
        if (d.mantissa == 0) return 0.0;
        const double v = nearest(d.mantissa);
        return d.negative ? -v : v;
    }
    const u128 P = pow10(d.scale);
    const u128 I = d.mantissa / P, F = d.mantissa % P;
    const double f = nearest(F) / nearest(P);
    double v;
    if (f == 0) {
        v = nearest(I);
    } else {
        v = nearest(I) + f;
        const double t = __builtin_powi(10.0, static_cast<int>(d.scale));
        v = std::round(v * t) / t;
    }
    return d.negative ? -v : v;
}

double model_round(double x, unsigned precision, RoundingMethod method) {
    const auto d = to_decimal(x);
    FUZZ_CHECK(d.has_value() == (std::isfinite(x) && std::fabs(x) <= 0x1p96));
    if (!d) return x;
    return to_double(round_to(*d, precision, method));
}

bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<u64>(a) == std::bit_cast<u64>(b);
}

void check_one(double x, unsigned precision, RoundingMethod method) {
    const double fast = quorvel::round_decimal(x, static_cast<std::uint8_t>(precision), method);
    const double literal = quorvel::round_decimal_literal(x, static_cast<std::uint8_t>(precision), method);
    const double model = model_round(x, precision, method);
    FUZZ_CHECK_MSG(same(fast, literal), "round_decimal(%a = %.17g, %u, %d) = %a but the plain steps give %a", x, x,
                   precision, static_cast<int>(method), fast, literal);
    FUZZ_CHECK_MSG(same(literal, model), "round_decimal_literal(%a = %.17g, %u, %d) = %a but the model gives %a", x, x,
                   precision, static_cast<int>(method), literal, model);
}

void check_worked_results() {
    struct Case {
        double value;
        unsigned precision;
        RoundingMethod method;
        double result;
    };
    const auto U = RoundingMethod::UP, D = RoundingMethod::DOWN, H = RoundingMethod::HALF_UP;
    const Case kCases[] = {
        {2.675, 2, H, 2.68},   {1.005, 2, H, 1.01},    {0.045, 2, H, 0.05},   {9.995, 2, H, 10.0},
        {2.5, 0, H, 3.0},      {-2.5, 0, H, -3.0},     {1.231, 2, U, 1.24},   {-1.231, 2, U, -1.24},
        {0.1, 0, U, 1.0},      {1e-20, 2, U, 0.01},    {1.239, 2, D, 1.23},   {-1.239, 2, D, -1.23},
        {123.456, 0, D, 123.0}, {0.1 + 0.2, 2, H, 0.3}, {0.1 + 0.2, 16, U, 0.3}, {1e20, 2, H, 1e20},
        {-0.001, 2, D, -0.0},  {-0.001, 0, D, 0.0},    {2.5, 255, U, 2.5},    {-0.0, 3, U, 0.0},
        {1e-30, 2, U, 0.0},    {0x1p96, 0, D, 79228162514264337593543950330.0},
    };
    for (const Case& c : kCases) {
        FUZZ_CHECK_MSG(same(model_round(c.value, c.precision, c.method), c.result), "model on %.17g", c.value);
        FUZZ_CHECK_MSG(same(quorvel::round_decimal(c.value, static_cast<std::uint8_t>(c.precision), c.method), c.result),
                       "round_decimal on %.17g", c.value);
        check_one(c.value, c.precision, c.method);
    }
}

// The generator's choices read from the fuzzer's input.
class InputChoices : public quorvel::testhooks::Choices {
public:
    InputChoices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    u64 next() override {
        u64 v = 0;
        const std::size_t n = size_ < 8 ? size_ : 8;
        std::memcpy(&v, data_, n);
        data_ += n;
        size_ -= n;
        return v;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    check_worked_results();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputChoices choices(data, size);
    const quorvel::testhooks::RoundingCase c = quorvel::testhooks::draw_rounding_case(choices);
    check_one(c.value, c.precision, c.method);
    return 0;
}
