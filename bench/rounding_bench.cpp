// Cost per value of the decimal rounding against the naive binary rounding
// std::round(x * 10^p) / 10^p, over the same values, measured side by side in
// one run. Also times the step-by-step reference, for scale.
//
//   bench/rounding_bench.sh [values-per-set]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/rounding.h"

namespace {

using quorvel::RoundingMethod;

// Times three ways of rounding the same doubles: quorvel::round_decimal, a plain multiply,
// std::round and divide, and quorvel::round_decimal_literal. One fixed-seed generator fills two
// arrays before any timing starts, so their contents depend on the order of those two fills. Each
// comparison wraps the roundings as lambdas, and the timing helper walks an array once per call
// and returns nanoseconds per value. The lowest time of many passes is kept and printed as one
// line per combination of array, precision and method.
struct Rng {
    std::uint64_t state;
    std::uint64_t next() {
        // The state advances by an odd constant modulo 2^64, so it takes each 64-bit value once
        // before repeating; the lines below scramble only the output.
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1; n must not be zero.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
};

// Indexed directly by a number of decimals, which must stay within 0 to 8.
constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};

// Prices with up to four decimals, from cents to a few hundred thousand.
std::vector<double> prices(std::size_t n, Rng& rng) {
    std::vector<double> v(n);
    for (auto& x : v) {
        const unsigned decimals = unsigned(rng.below(5));
        // Dividing two exact doubles gives the double nearest to the decimal: 12345678 with three
        // decimals becomes 12345.678.
        x = double(rng.below(100000000)) / kPow10[decimals];
    }
    return v;
}

// What pricing computes before rounding: products of prices and rates.
std::vector<double> computed(std::size_t n, Rng& rng) {
    std::vector<double> v(n);
    for (auto& x : v) {
        const double price = double(rng.below(10000000)) / 100.0;
        const double rate = double(rng.below(30000)) / 10000.0;
        // Two decimals times four can need six, as in 12.34 * 1.0825 = 13.35805, so these values
        // do exercise the rounding.
        x = price * rate;
    }
    return v;
}

// Storing the sum in a volatile makes it observable, so the timed loop can't be optimized away.
volatile double sink;

template <class F>
double ns_per_value(const std::vector<double>& values, F&& round) {
    const auto t0 = std::chrono::steady_clock::now();
    double sum = 0;
    for (double x : values) sum += round(x);
    const auto t1 = std::chrono::steady_clock::now();
    sink = sum;
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(values.size());
}

void compare(const char* name, const std::vector<double>& values, unsigned precision, RoundingMethod method,
             int repeats) {
    const volatile unsigned p_volatile = precision;  // keep the precision a run-time value
    const auto p = std::uint8_t(p_volatile);
    const double scale = kPow10[p];
    // The product is itself rounded in binary: 1.005 * 100 gives 100.49999999999999, so this
    // returns 1 rather than 1.01.
    const auto naive_round = [&](double x) { return std::round(x * scale) / scale; };
    const auto exact_round = [&](double x) { return quorvel::round_decimal(x, p, method); };

    // Interleaved, best of each: both see the same machine.
    double naive = 1e300, exact = 1e300;
    for (int r = 0; r < repeats; ++r) {
        naive = std::min(naive, ns_per_value(values, naive_round));
        exact = std::min(exact, ns_per_value(values, exact_round));
    }
    // The literal version gets a sixteenth of the values, 4096 of the default 65536, and three
    // passes.
    const std::vector<double> few(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 16));
    double literal = 1e300;
    for (int r = 0; r < 3; ++r)
        literal = std::min(literal, ns_per_value(few, [&](double x) {
                               return quorvel::round_decimal_literal(x, p, method);
                           }));

    std::printf("%-24s %-7s p=%u  naive %6.2f ns  exact %6.2f ns  ratio %5.2f  step by step %7.1f ns", name,
                method == RoundingMethod::UP ? "UP" : method == RoundingMethod::DOWN ? "DOWN" : "HALF-UP", precision,
                naive, exact, exact / naive, literal);
    // std::round takes halves away from zero, so only against HALF_UP does a differing result say
    // something about precision rather than direction.
    if (method == RoundingMethod::HALF_UP) {
        std::size_t differ = 0;
        for (double x : values)
            if (exact_round(x) != naive_round(x)) ++differ;
        std::printf("  (%.2f%% differ from naive)", 100.0 * double(differ) / double(values.size()));
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::size_t(std::strtoull(argv[1], nullptr, 10)) : 1u << 16;
    const int repeats = 201;
    Rng rng{20240601};
    const auto p4 = prices(n, rng);
    const auto products = computed(n, rng);

    compare("prices, <= 4 decimals", p4, 2, RoundingMethod::HALF_UP, repeats);
    compare("prices, <= 4 decimals", p4, 2, RoundingMethod::UP, repeats);
    compare("prices, <= 4 decimals", p4, 2, RoundingMethod::DOWN, repeats);
    compare("price * rate", products, 2, RoundingMethod::HALF_UP, repeats);
    compare("price * rate", products, 4, RoundingMethod::HALF_UP, repeats);
    compare("price * rate", products, 0, RoundingMethod::HALF_UP, repeats);
    return 0;
}
