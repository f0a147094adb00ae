#include "predicates.h"

namespace quorvel {
namespace {

Predicate date_range(Predicate::Kind kind, const BareDateTime* lower, const BareDateTime* upper) {
    Predicate p;
    p.kind = kind;
    p.has_lower = lower != nullptr;
    p.has_upper = upper != nullptr;
    if (lower) p.lower_date = *lower;
    if (upper) p.upper_date = *upper;
    return p;
}

bool date_in_range(const Predicate& p, const BareDateTime& d) noexcept {
    return (!p.has_lower || p.lower_date <= d) && (!p.has_upper || d < p.upper_date);
}

}  // namespace

Predicate Predicate::validity(const BareDateTime* lower, const BareDateTime* upper) {
    return date_range(Kind::Validity, lower, upper);
}

Predicate Predicate::execution(const BareDateTime* lower, const BareDateTime* upper) {
    return date_range(Kind::Execution, lower, upper);
}

Predicate Predicate::quantity(const double* lower, const double* upper) {
    Predicate p;
    p.kind = Kind::Quantity;
    p.has_lower = lower != nullptr;
    p.has_upper = upper != nullptr;
    if (lower) p.lower_quantity = *lower;
    if (upper) p.upper_quantity = *upper;
    return p;
}

Predicate Predicate::attribute_in_range(Name name, const TypedValue* lower, const TypedValue* upper) {
    Predicate p;
    p.kind = Kind::AttributeInRange;
    p.attribute = std::move(name);
    p.has_lower = lower != nullptr;
    p.has_upper = upper != nullptr;
    if (lower) p.lower = *lower;
    if (upper) p.upper = *upper;
    return p;
}

Predicate Predicate::matches_attributes(Name name, TypedValue expected) {
    Predicate p;
    p.kind = Kind::MatchesAttributes;
    p.attribute = std::move(name);
    p.lower = std::move(expected);
    return p;
}

bool Predicate::holds(const UnitaryDemand& demand) const noexcept {
    switch (kind) {
        case Kind::Validity: return date_in_range(*this, demand.date);
        case Kind::Execution: return date_in_range(*this, demand.start_date);
        case Kind::Quantity: {
            // Written as "not below" / "below" so that a NaN quantity fails any bound.
            const double q = demand.quantity;
            return (!has_lower || lower_quantity <= q) && (!has_upper || q < upper_quantity);
        }
        case Kind::AttributeInRange: {
            const TypedValue* value = demand.attr(attribute);
            return value != nullptr && (!has_lower || compare(lower, *value) <= 0) &&
                   (!has_upper || compare(*value, upper) < 0);
        }
        case Kind::MatchesAttributes: {
            const TypedValue* value = demand.attr(attribute);
            return value != nullptr && equals(*value, lower);
        }
        case Kind::Otherwise: return true;
    }
    return false;
}

}  // namespace quorvel
