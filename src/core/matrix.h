// Price matrices: ordered rows of conditions on the demand, each with
// row-scoped variables and defaults and a constant or formula result.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "demand.h"
#include "formulae/formula.h"
#include "frame.h"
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
// (see value_key.h), attributes numbered so that each is looked up once per
// evaluation. What a chosen row gives is kept apart, off the scanned path.
struct MatrixTable {
    struct Condition {
        MatrixCondition::Kind kind;
        std::uint32_t attribute;  // position in `attributes`, for the attribute kinds
        ValueKey lower;           // start date, minimum or given quantity, lower bound or value
        ValueKey upper;           // end date, maximum, upper bound
    };
    struct Result {
        Bindings variables;
        Bindings defaults;
        std::optional<formulae::Formula> formula;
        double constant = 0.0;
    };

    std::vector<Condition> conditions;
    std::vector<std::uint32_t> row_ends;  // row r holds conditions [row_ends[r - 1], row_ends[r])
    std::vector<Result> results;          // by row
    std::vector<Name> attributes;         // the distinct names the conditions read
    TextRanks texts;

    static constexpr double kQuantityTolerance = 1e-9;

    static MatrixTable from_rows(std::vector<MatrixRow> rows);

    // `value` is the key of the demand's attribute (nullptr when absent) for
    // the attribute kinds.
    static bool matches(const Condition& c, const UnitaryDemand& demand, const ValueKey* value) noexcept {
        using Kind = MatrixCondition::Kind;
        switch (c.kind) {
            case Kind::DemandDateInRange: return date_in(demand.date, c.lower, c.upper);
            case Kind::DemandDateIs: return date_is(demand.date, c.lower);
            case Kind::ExecutionDateInRange: return date_in(demand.start_date, c.lower, c.upper);
            case Kind::ExecutionDateIs: return date_is(demand.start_date, c.lower);
            case Kind::QuantityInRange: return c.lower.number <= demand.quantity && demand.quantity < c.upper.number;
            case Kind::QuantityIs: {
                const double diff = c.lower.number - demand.quantity;
                return (diff < 0 ? -diff : diff) < kQuantityTolerance;
            }
            case Kind::AttributeInRange:
                return value != nullptr && key_compare(c.lower, *value) <= 0 && key_compare(*value, c.upper) < 0;
            case Kind::AttributeIs: return value != nullptr && key_equals(*value, c.lower);
        }
        return false;
    }

private:
    static bool date_in(const BareDateTime& d, const ValueKey& start, const ValueKey& end) noexcept {
        return !before(d, start) && before(d, end);
    }
    static bool date_is(const BareDateTime& d, const ValueKey& k) noexcept {
        return d.seconds == k.a && static_cast<std::int64_t>(d.nanos) == k.b;
    }
    static bool before(const BareDateTime& d, const ValueKey& k) noexcept {
        return d.seconds < k.a || (d.seconds == k.a && static_cast<std::int64_t>(d.nanos) < k.b);
    }
};

}  // namespace quorvel
