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
#include "values.h"

namespace quorvel {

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
    BareDateTime start, end;       // date ranges; `start` alone for the "is" kinds
    double min = 0, max = 0;       // QuantityInRange; QuantityIs uses `min`
    Name attribute;                // attribute kinds
    TypedValue lower, upper;       // AttributeInRange; AttributeIs uses `lower`
    std::uint32_t attribute_slot = 0;  // position of `attribute` in its table's attribute list

    static constexpr double kQuantityTolerance = 1e-9;

    // `value` is the demand's attribute (nullptr when absent) for the
    // attribute kinds, resolved by the caller so that a matrix looks each
    // attribute up once per evaluation.
    bool matches(const UnitaryDemand& demand, const TypedValue* value) const noexcept {
        switch (kind) {
            case Kind::DemandDateInRange: return start <= demand.date && demand.date < end;
            case Kind::DemandDateIs: return demand.date == start;
            case Kind::ExecutionDateInRange: return start <= demand.start_date && demand.start_date < end;
            case Kind::ExecutionDateIs: return demand.start_date == start;
            case Kind::QuantityInRange: return min <= demand.quantity && demand.quantity < max;
            case Kind::QuantityIs: {
                const double diff = min - demand.quantity;
                return (diff < 0 ? -diff : diff) < kQuantityTolerance;
            }
            case Kind::AttributeInRange:
                return value != nullptr && compare(lower, *value) <= 0 && compare(*value, upper) < 0;
            case Kind::AttributeIs: return value != nullptr && equals(*value, lower);
        }
        return false;
    }
    bool is_attribute_condition() const noexcept {
        return kind == Kind::AttributeInRange || kind == Kind::AttributeIs;
    }
};

// One finished row: its conditions, its variables and defaults (later
// bindings of a name replacing earlier ones) and its result.
struct MatrixRow {
    std::vector<MatrixCondition> conditions;
    Bindings variables;
    Bindings defaults;
    std::optional<formulae::Formula> formula;  // the result when present...
    double constant = 0.0;                     // ...else this constant
};

// The rows of a matrix procedure, with the attribute names its conditions
// read gathered once so that each is looked up once per evaluation.
struct MatrixTable {
    std::vector<MatrixRow> rows;
    std::vector<Name> attributes;  // the distinct names read by conditions

    // Takes the rows and numbers the attribute names their conditions read.
    static MatrixTable from_rows(std::vector<MatrixRow> rows);
};

}  // namespace quorvel
