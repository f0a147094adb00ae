// The limit the engine chases: each benchmark workload's pricing logic
// written by hand as a plain C++ loop over demands held in native structs,
// one thread, no interpreter.
//
//   limit INPUT OUTPUT
//
// INPUT is written by bench/workloads.py: the workload number, the demands
// as columns and the data of the program (periods, matrix rows, branch
// table). Once loaded, the limit prints "ready"; then each line "run" on
// standard input makes one timed pass over all demands, answered by a line
// with its wall-clock and CPU nanoseconds per demand. At the end of the
// input, the prices go to OUTPUT as raw doubles, one per demand, NaN for no
// price, so that run.py can compare them bit for bit with execute_many's,
// and a last line of "key=value" counts says what happened to the demands.
//
// Rounding links the engine's own decimal rounding (src/core/rounding.cpp),
// so both sides round with the same exact decimal steps; everything else
// here is independent of the engine.

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/rounding.h"

namespace {

constexpr double kNoPrice = std::numeric_limits<double>::quiet_NaN();

double round_cents(double x) { return quorvel::round_decimal(x, 2, quorvel::RoundingMethod::HALF_UP); }

class Reader {
public:
    explicit Reader(const char* path) {
        std::ifstream f(path, std::ios::binary);
        if (!f) throw std::runtime_error(std::string("cannot read ") + path);
        data_.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    template <class T>
    T get() {
        T v;
        need(sizeof v);
        std::memcpy(&v, data_.data() + at_, sizeof v);
        at_ += sizeof v;
        return v;
    }
    std::string text() {
        const auto n = get<std::uint32_t>();
        need(n);
        std::string s(data_.data() + at_, n);
        at_ += n;
        return s;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> v(get<std::uint32_t>());
        for (auto& s : v) s = text();
        return v;
    }
    template <class T>
    std::vector<T> column(std::size_t n) {
        std::vector<T> v(n);
        need(n * sizeof(T));
        std::memcpy(v.data(), data_.data() + at_, n * sizeof(T));
        at_ += n * sizeof(T);
        return v;
    }
    bool at_end() const { return at_ == data_.size(); }

private:
    void need(std::size_t n) const {
        if (data_.size() - at_ < n) throw std::runtime_error("input file too short");
    }
    std::vector<char> data_;
    std::size_t at_ = 0;
};

// Counts what happened to the demands, printed at the end.
struct Tally {
    std::uint64_t backtracked = 0;  // fell through at least one period's matrix
    std::uint64_t otherwise = 0;    // priced by an otherwise branch
    std::uint64_t undefined = 0;    // no price
};

// ---------------------------------------------------------------------------
// The price table

// Equality compares the id first: the cheap test that usually decides.
struct Reference {
    std::uint64_t id = 0;
    std::string name;
    bool operator==(const Reference&) const = default;
};

struct PriceDemand {
    std::int64_t date;  // seconds since 1970
    double quantity;
    Reference product;
    bool has_tier;
    std::string tier;
    bool has_factor;
    double factor;
};

struct Row {
    Reference product;
    double qmin, qmax;
    std::string tier_lower, tier_upper;
    double base;      // row variable
    double discount;  // row default
};

struct Period {
    std::int64_t start, end;
    double vat;
    bool binds_discount;
    double discount;
    std::vector<Row> rows;
};

struct PriceTable {
    std::vector<Period> periods;
    double list_price;
    std::vector<PriceDemand> demands;

    explicit PriceTable(Reader& in, std::size_t n) {
        periods.resize(in.get<std::uint32_t>());
        for (Period& p : periods) {
            p.start = in.get<std::int64_t>();
            p.end = in.get<std::int64_t>();
            p.vat = in.get<double>();
            p.binds_discount = in.get<std::uint8_t>() != 0;
            p.discount = in.get<double>();
            p.rows.resize(in.get<std::uint32_t>());
            for (Row& r : p.rows) {
                r.product.name = in.text();
                r.product.id = in.get<std::uint64_t>();
                r.qmin = in.get<double>();
                r.qmax = in.get<double>();
                r.tier_lower = in.text();
                r.tier_upper = in.text();
                r.base = in.get<double>();
                r.discount = in.get<double>();
            }
        }
        list_price = in.get<double>();
        const auto namespaces = in.texts();
        const auto tiers = in.texts();
        const auto date = in.column<std::int64_t>(n);
        const auto quantity = in.column<double>(n);
        const auto ns = in.column<std::uint8_t>(n);
        const auto id = in.column<std::uint64_t>(n);
        const auto tier = in.column<std::int8_t>(n);
        const auto has_factor = in.column<std::uint8_t>(n);
        const auto factor = in.column<double>(n);
        demands.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            PriceDemand& d = demands[i];
            d.date = date[i];
            d.quantity = quantity[i];
            d.product = {id[i], namespaces.at(ns[i])};
            d.has_tier = tier[i] >= 0;
            if (d.has_tier) d.tier = tiers.at(static_cast<std::size_t>(tier[i]));
            d.has_factor = has_factor[i] != 0;
            d.factor = factor[i];
        }
    }

    // The first row whose conditions hold, in row order, or nullptr.
    static const Row* match(const Period& p, const PriceDemand& d) {
        for (const Row& r : p.rows) {
            if (!(d.product == r.product)) continue;
            if (!(r.qmin <= d.quantity && d.quantity < r.qmax)) continue;
            if (!(d.has_tier && r.tier_lower <= d.tier && d.tier < r.tier_upper)) continue;
            return &r;
        }
        return nullptr;
    }

    double price(const PriceDemand& d, Tally* tally) const {
        // Backtracking over the periods: a period whose matrix has no row
        // for the demand passes on to the next period that holds.
        double value = list_price;
        bool found = false, fell_through = false;
        for (const Period& p : periods) {
            if (!(p.start <= d.date && d.date < p.end)) continue;
            if (const Row* r = match(p, d)) {
                const double discount = p.binds_discount ? p.discount : r->discount;
                value = r->base * (1 - discount) * p.vat;
                found = true;
                break;
            }
            fell_through = true;
        }
        if (tally) {
            tally->backtracked += fell_through;
            tally->otherwise += !found;
        }
        if (!d.has_factor) {
            if (tally) ++tally->undefined;
            return kNoPrice;
        }
        return round_cents(value * d.factor);
    }
};

// ---------------------------------------------------------------------------
// The formula-heavy program

struct FormulaDemand {
    double a[10];
};

struct FormulaHeavy {
    std::vector<FormulaDemand> demands;

    FormulaHeavy(Reader& in, std::size_t n) {
        const auto values = in.column<double>(n * 10);
        demands.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            for (int k = 0; k < 10; ++k) demands[i].a[k] = values[i * 10 + k];
    }

    static double price(const FormulaDemand& d, Tally*) {
        // The set-environment binds x, y, z, rate and fee; markup and scale
        // keep their defaults.
        const double x = 1.25, y = 3.5, z = 0.8;
        const double rate = 1.07, markup = 0.1, fee = 3.0, scale = 1.0;
        double s[21];
        for (int k = 0; k < 10; ++k) s[k + 1] = d.a[k];
        s[11] = rate;
        s[12] = markup;
        s[13] = fee;
        s[14] = scale;
        s[15] = d.a[0] * 1.05 + d.a[1];
        s[16] = (d.a[2] - d.a[3]) / 3.0;
        s[17] = d.a[4] * d.a[4] - d.a[5];
        s[18] = -d.a[6] + 2.0 * d.a[7];
        s[19] = 0.75;
        s[20] = 12.0;
        const double v =
            (s[1] + s[2] * x) * (s[3] - s[4] / y)
            + (s[5] * s[6] - s[7]) / (s[8] + 1.5)
            - (s[9] + s[10]) * z * 0.5
            + s[11] * (s[12] + s[13] * s[14]) - s[15] / (s[16] + 2.0)
            + (s[17] - s[18]) * (s[19] + s[20]) / (x + y + z)
            - ((s[1] - s[3]) * (s[5] - s[7]) + (s[2] - s[4]) * (s[6] - s[8])) / 100.0
            + (s[9] * 0.01 + s[10] * 0.02 + s[11] * 0.03) * (s[12] - s[13] + s[14])
            + (s[15] + s[16] + s[17] + s[18]) / 4.0 * (1.0 + s[19] / s[20])
            - (x * y - z) * (s[1] + s[2]) / 50.0;
        return round_cents(v);
    }
};

// ---------------------------------------------------------------------------
// The wide branching procedure

struct SkuDemand {
    bool has_sku;
    std::string sku;
};

struct WideBranching {
    std::vector<std::string> skus;
    std::vector<double> prices;
    double otherwise_price;
    std::vector<SkuDemand> demands;

    WideBranching(Reader& in, std::size_t n) {
        skus = in.texts();
        prices = in.column<double>(skus.size());
        otherwise_price = in.get<double>();
        const auto names = in.texts();
        const auto sku = in.column<std::int64_t>(n);
        demands.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            demands[i].has_sku = sku[i] >= 0;
            if (demands[i].has_sku) demands[i].sku = names.at(static_cast<std::size_t>(sku[i]));
        }
    }

    double price(const SkuDemand& d, Tally* tally) const {
        if (d.has_sku)
            for (std::size_t b = 0; b < skus.size(); ++b)
                if (d.sku == skus[b]) return prices[b];
        if (tally) ++tally->otherwise;
        return otherwise_price;
    }
};

// ---------------------------------------------------------------------------

// Prices every demand once, untimed, for the tally and the output; then
// serves the timed passes one "run" line at a time, so that run.py can
// interleave them with its own measurements.
template <class Workload>
int serve(const Workload& w, const char* output) {
    const std::size_t n = w.demands.size();
    std::vector<double> first(n), prices(n);
    Tally tally;
    for (std::size_t i = 0; i < n; ++i) first[i] = w.price(w.demands[i], &tally);
    std::printf("ready\n");
    std::fflush(stdout);

    const auto cpu_now = [] {
        timespec ts;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
    };
    const double per = double(n ? n : 1);
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        if (std::strcmp(line, "run\n") != 0) {
            std::fprintf(stderr, "limit: unknown command %s", line);
            return 2;
        }
        const double c0 = cpu_now();
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < n; ++i) prices[i] = w.price(w.demands[i], nullptr);
        const auto t1 = std::chrono::steady_clock::now();
        const double cpu = (cpu_now() - c0) / per;
        if (std::memcmp(prices.data(), first.data(), n * sizeof(double)) != 0) {
            std::fprintf(stderr, "limit: a timed pass priced differently from the first\n");
            return 1;
        }
        std::printf("%.3f %.3f\n", std::chrono::duration<double, std::nano>(t1 - t0).count() / per, cpu);
        std::fflush(stdout);
    }

    std::ofstream out(output, std::ios::binary);
    out.write(reinterpret_cast<const char*>(first.data()), static_cast<std::streamsize>(n * sizeof(double)));
    if (!out) {
        std::fprintf(stderr, "limit: cannot write %s\n", output);
        return 1;
    }
    std::printf("backtracking=%llu otherwise=%llu undefined=%llu demands=%zu\n",
                static_cast<unsigned long long>(tally.backtracked), static_cast<unsigned long long>(tally.otherwise),
                static_cast<unsigned long long>(tally.undefined), n);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT  (then one line \"run\" per timed pass on standard input)\n", argv[0]);
        return 2;
    }
    try {
        Reader in(argv[1]);
        char magic[8];
        for (char& c : magic) c = in.get<char>();
        if (std::memcmp(magic, "QVBENCH1", 8) != 0) throw std::runtime_error("not a benchmark input file");
        const auto workload = in.get<std::uint32_t>();
        const auto n = static_cast<std::size_t>(in.get<std::uint64_t>());
        const auto loaded = [&](const auto& w) -> const auto& {
            if (!in.at_end()) throw std::runtime_error("input file too long");
            return w;
        };
        switch (workload) {
            case 0: return serve(loaded(PriceTable(in, n)), argv[2]);
            case 1: return serve(loaded(FormulaHeavy(in, n)), argv[2]);
            case 2: return serve(loaded(WideBranching(in, n)), argv[2]);
        }
        throw std::runtime_error("unknown workload");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "limit: %s\n", e.what());
        return 2;
    }
}
