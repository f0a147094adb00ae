// Tests a branching procedure makes on a demand to choose a branch.
#pragma once

#include <cstdint>

#include "demand.h"
#include "key_index.h"
#include "name.h"
#include "value_key.h"
#include "values.h"

#include <vector>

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
};

// The predicates of one branching procedure compiled for evaluation, as
// matrices are (see matrix.h): small records with values reduced to keys,
// and the attributes they read looked up once per evaluation.
struct BranchTests {
    struct Test {
        Predicate::Kind kind = Predicate::Kind::Otherwise;
        bool has_lower = false, has_upper = false;
        std::uint32_t attribute = 0;
        ValueKey lower, upper;  // dates, quantities or attribute values
    };

    std::vector<Test> tests;
    std::vector<Name> attributes;
    TextRanks texts;
    // With many branches matching one attribute against values that are not
    // numbers (a SKU, say), those branches by their value; the other tests
    // (the otherwise branch, say) stay in `unindexed`, in order.
    KeyIndex index;
    std::uint32_t indexed_attribute = 0;
    std::vector<std::uint32_t> unindexed;
    static constexpr std::size_t kIndexedTests = 16;

    template <class Branches>
    static BranchTests compile(const Branches& branches) {
        std::vector<const Predicate*> predicates;
        for (const auto& b : branches) predicates.push_back(&b.predicate);
        return compile(predicates);
    }
    static BranchTests compile(const std::vector<const Predicate*>& predicates);

    // The position of the first test at or after `from` that holds, or the
    // number of tests.
    std::size_t next_holding(const UnitaryDemand& demand, const ValueKey* keys, std::size_t from) const noexcept {
        if (index.empty()) {
            while (from < tests.size() && !holds(tests[from], demand, keys)) ++from;
            return from;
        }
        // An indexed test holds when its value is the demand's; the first of
        // those bounds the unindexed tests worth trying.
        std::size_t found = tests.size();
        for (const std::uint32_t position : index.positions_of(keys[indexed_attribute])) {
            if (position >= from) {
                found = position;
                break;
            }
        }
        for (const std::uint32_t position : unindexed) {
            if (position >= found) break;
            if (position >= from && holds(tests[position], demand, keys)) return position;
        }
        return found;
    }

    static bool holds(const Test& t, const UnitaryDemand& demand, const ValueKey* keys) noexcept {
        switch (t.kind) {
            case Predicate::Kind::Validity: return date_in(t, demand.date);
            case Predicate::Kind::Execution: return date_in(t, demand.start_date);
            case Predicate::Kind::Quantity:
                // "Not below" and "below", so that a NaN quantity fails any bound.
                return (!t.has_lower || t.lower.number <= demand.quantity) &&
                       (!t.has_upper || demand.quantity < t.upper.number);
            case Predicate::Kind::AttributeInRange: {
                const ValueKey& k = keys[t.attribute];
                return !k.is_absent() && (!t.has_lower || key_compare(t.lower, k) <= 0) &&
                       (!t.has_upper || key_compare(k, t.upper) < 0);
            }
            case Predicate::Kind::MatchesAttributes: {
                const ValueKey& k = keys[t.attribute];
                return !k.is_absent() && key_equals(k, t.lower);
            }
            case Predicate::Kind::Otherwise: return true;
        }
        return false;
    }

private:
    void build_index();
    static bool date_in(const Test& t, const BareDateTime& d) noexcept {
        return (!t.has_lower || !date_before(d, t.lower)) && (!t.has_upper || date_before(d, t.upper));
    }
};

}  // namespace quorvel
