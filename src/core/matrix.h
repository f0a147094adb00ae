// Price matrices: ordered rows of conditions on the demand, each with
// row-scoped variables and defaults and a constant or formula result.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "demand.h"
#include "formulae/formula.h"
#include "frame.h"
#include "key_index.h"
#include "name.h"
#include "value_key.h"
#include "values.h"

namespace quorvel {

// One condition of a row, as the builder receives it.
struct MatrixCondition {
    enum class Kind : std::uint8_t {
        DemandDateInRange,
        DemandDateIs,
        ExecutionDateInRange,
        ExecutionDateIs,
        QuantityInRange,
        QuantityIs,
        AttributeInRange,
        AttributeIs,
    };

    Kind kind = Kind::QuantityIs;
    BareDateTime start, end;  // date ranges; `start` alone for the "is" kinds
    double min = 0, max = 0;  // QuantityInRange; QuantityIs uses `min`
    Name attribute;           // attribute kinds
    TypedValue lower, upper;  // AttributeInRange; AttributeIs uses `lower`

    bool is_attribute_condition() const noexcept { return kind == Kind::AttributeInRange || kind == Kind::AttributeIs; }
};

// One row as the builder receives it: its conditions, its variables and
// defaults (later bindings of a name replacing earlier ones) and its result.
struct MatrixRow {
    std::vector<MatrixCondition> conditions;
    Bindings variables;
    Bindings defaults;
    std::optional<formulae::Formula> formula;  // the result when present...
    double constant = 0.0;                     // ...else this constant
};

// The rows of a matrix procedure, compiled for scanning: the conditions of
// all rows in one flat array of small records, values reduced to keys
// (see value_key.h), attributes numbered so that each is looked up and
// reduced once per evaluation. What a chosen row gives is kept apart, off the
// scanned path.
struct MatrixTable {
    // Each condition kind, with attribute equality split by whether the
    // value is a number (NaN equals every number) or can be compared field
    // by field.
    enum class Test : std::uint8_t {
        DemandDateInRange,
        DemandDateIs,
        StartDateInRange,
        StartDateIs,
        QuantityInRange,
        QuantityIs,
        AttributeInRange,
        AttributeIs,
        AttributeIsNumber,
    };
    struct Condition {
        Test test;
        std::uint32_t attribute;  // position in `attributes`, for the attribute tests
        ValueKey lower;           // start date, minimum or given quantity, lower bound or value
        ValueKey upper;           // end date, maximum, upper bound
    };
    // A row's formula already reads its row's bindings (see from_rows), so
    // it is evaluated straight in the matrix's frame.
    struct Result {
        std::optional<formulae::Formula> formula;
        double constant = 0.0;
    };

    // Where a row's conditions are, and its guard: one equality on an
    // attribute, taken out of the row's conditions and tested first, straight
    // from this record. Most rows of a price table fail on such a test (the
    // product, the tier), so a scan mostly reads these records in sequence.
    // Conditions have no effects, so the order they are tested in is free.
    struct Row {
        ValueKey guard;
        std::uint32_t guard_attribute = kNoGuard;
        std::uint32_t begin = 0, end = 0;  // the other conditions: [begin, end)
    };
    static constexpr std::uint32_t kNoGuard = 0xffffffffu;

    std::vector<Row> rows;
    // The guard attribute of every row when all rows have one and it is the
    // same (a product, say): the scan then compares the rows' guards against
    // one key held in registers.
    std::uint32_t common_guard = kNoGuard;
    // With a common guard and enough rows, the rows by their guard's key: the
    // scan then visits only the rows whose guard holds, still in order. The
    // rows are then stored grouped by that key, so a row's position in `rows`
    // and `results` is not its place in the matrix.
    KeyIndex guard_index;
    static constexpr std::size_t kIndexedRows = 16;
    std::vector<Condition> conditions;
    std::vector<Result> results;  // by row
    std::vector<Name> attributes;         // the distinct names the conditions read
    TextRanks texts;

    static constexpr double kQuantityTolerance = 1e-9;

    static MatrixTable from_rows(std::vector<MatrixRow> rows);

    // The first row whose conditions all hold (its position in `rows` and
    // `results`), or -1.
    std::ptrdiff_t first_matching_row(const UnitaryDemand& demand, const ValueKey* keys) const noexcept {
        if (!guard_index.empty()) {
            // The rows are stored in guard order, so the range is the rows.
            const KeyIndex::Range candidates = guard_index.range_of(keys[common_guard]);
            for (std::uint32_t r = candidates.begin; r < candidates.end; ++r)
                if (rest_holds(rows[r], demand, keys)) return r;
            return -1;
        }
        if (common_guard != kNoGuard) {
            const ValueKey k = keys[common_guard];
            for (const Row& row : rows) {
                if (!same_fields(row.guard, k)) continue;
                if (rest_holds(row, demand, keys)) return &row - rows.data();
            }
            return -1;
        }
        for (const Row& row : rows) {
            if (row.guard_attribute != kNoGuard && !same_fields(row.guard, keys[row.guard_attribute])) continue;
            if (rest_holds(row, demand, keys)) return &row - rows.data();
        }
        return -1;
    }

    bool rest_holds(const Row& row, const UnitaryDemand& demand, const ValueKey* keys) const noexcept {
        for (std::uint32_t i = row.begin; i < row.end; ++i)
            if (!holds(conditions[i], demand, keys)) return false;
        return true;
    }

    static bool holds(const Condition& c, const UnitaryDemand& demand, const ValueKey* keys) noexcept {
        switch (c.test) {
            case Test::DemandDateInRange: return !date_before(demand.date, c.lower) && date_before(demand.date, c.upper);
            case Test::DemandDateIs: return same_date(demand.date, c.lower);
            case Test::StartDateInRange:
                return !date_before(demand.start_date, c.lower) && date_before(demand.start_date, c.upper);
            case Test::StartDateIs: return same_date(demand.start_date, c.lower);
            case Test::QuantityInRange: return c.lower.number <= demand.quantity && demand.quantity < c.upper.number;
            case Test::QuantityIs: {
                const double diff = c.lower.number - demand.quantity;
                return (diff < 0 ? -diff : diff) < kQuantityTolerance;
            }
            case Test::AttributeIs: return same_fields(keys[c.attribute], c.lower);
            case Test::AttributeIsNumber: {
                const ValueKey& k = keys[c.attribute];
                return k.kind == TypedValue::Kind::Number && totalized_eq(k.number, c.lower.number);
            }
            case Test::AttributeInRange: {
                const ValueKey& k = keys[c.attribute];
                return !k.is_absent() && key_compare(c.lower, k) <= 0 && key_compare(k, c.upper) < 0;
            }
        }
        return false;
    }
};

}  // namespace quorvel
