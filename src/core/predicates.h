// Tests a branching procedure makes on a demand to choose a branch.
#pragma once

#include <cstdint>

#include "demand.h"
#include "name.h"
#include "values.h"

namespace quorvel {

// All ranges are half-open: the lower bound is included, the upper excluded,
// and an absent bound leaves that side open.
struct Predicate {
    enum class Kind : std::uint8_t { Validity, Execution, Quantity, AttributeInRange, MatchesAttributes, Otherwise };

    Kind kind = Kind::Otherwise;
    bool has_lower = false;
    bool has_upper = false;
    BareDateTime lower_date, upper_date;      // Validity, Execution
    double lower_quantity = 0, upper_quantity = 0;  // Quantity
    Name attribute;                           // AttributeInRange, MatchesAttributes
    TypedValue lower, upper;                  // AttributeInRange; MatchesAttributes expects `lower`

    static Predicate validity(const BareDateTime* lower, const BareDateTime* upper);
    static Predicate execution(const BareDateTime* lower, const BareDateTime* upper);
    static Predicate quantity(const double* lower, const double* upper);
    static Predicate attribute_in_range(Name name, const TypedValue* lower, const TypedValue* upper);
    static Predicate matches_attributes(Name name, TypedValue expected);
    static Predicate otherwise() { return {}; }

    bool holds(const UnitaryDemand& demand) const noexcept;
};

}  // namespace quorvel
