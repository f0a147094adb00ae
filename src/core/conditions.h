// The tests branching procedures and matrix rows make on a demand, and the
// table they are compiled into: one machine for both. A branching procedure
// is a table of one-condition rows (none for its otherwise branch) scanned
// from a position onwards; a matrix is a table of rows scanned once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/demand.h"
#include "core/key_index.h"
#include "core/name.h"
#include "core/value_key.h"
#include "core/values.h"

namespace quorvel {

// One test on a demand, as the builders receive it. A range is half-open
// (the lower bound included, the upper excluded) and an absent bound leaves
// that side open; an equality tests against `lower` alone. Dates are
// DateTime values and quantities Number values.
struct Condition {
    enum class Subject : std::uint8_t { DemandDate, StartDate, Quantity, Attribute, Always };

    Subject subject = Subject::Always;
    bool equality = false;
    Name attribute;                          // Subject::Attribute
    std::optional<TypedValue> lower, upper;  // bounds, or the value of an equality in `lower`

    static Condition date_in_range(Subject subject, std::optional<BareDateTime> lower, std::optional<BareDateTime> upper);
    static Condition date_is(Subject subject, BareDateTime date);
    static Condition quantity_in_range(std::optional<double> lower, std::optional<double> upper);
    static Condition quantity_is(double quantity);
    static Condition attribute_in_range(Name name, std::optional<TypedValue> lower, std::optional<TypedValue> upper);
    static Condition attribute_is(Name name, TypedValue value);
    static Condition always() { return {}; }
};

// Conditions compiled for scanning: one flat array of small records with
// values reduced to keys (see value_key.h) and attributes numbered, so that
// each attribute is looked up and reduced once per evaluation (see
// `attributes` and `texts`).
//
// A row's guard is one equality on an attribute with a value that is not a
// number, taken out of its conditions and tested first, straight from the
// row record. Most rows of a price table fail on such a test (the product,
// the tier), so a scan mostly reads these records in sequence. Conditions
// have no effects, so the order they are tested in is free.
//
// Indexing: the rows guarded on the guard attribute of the first guarded row
// are indexed by their guard once there are kIndexedRows of them; a scan then
// visits only the indexed rows whose guard holds, in order with the other
// rows. When every row is indexed, the rows are stored grouped by their
// guard's value (each group in row order), so that the rows a demand can
// match are side by side; `order` then tells where each stored row was given.
class ConditionTable {
public:
    struct Test {
        // Each condition kind, with attribute equality split by whether the
        // value is a number (NaN equals every number) or can be compared
        // field by field.
        enum class Kind : std::uint8_t {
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
        Kind kind = Kind::QuantityIs;
        bool has_lower = false, has_upper = false;  // the range kinds
        std::uint32_t attribute = 0;                // position in `attributes`, for the attribute kinds
        ValueKey lower;                             // lower bound, or the value of an equality
        ValueKey upper;
    };
    struct Row {
        ValueKey guard;
        std::uint32_t guard_attribute = kNoGuard;
        std::uint32_t begin = 0, end = 0;  // the other conditions, in `tests`: [begin, end)
    };
    static constexpr std::uint32_t kNoGuard = 0xffffffffu;
#ifdef QUORVEL_FUZZING
    static constexpr std::size_t kIndexedRows = 2;  // small fuzzed tables reach the indexed scans too
#else
    static constexpr std::size_t kIndexedRows = 16;
#endif
    static constexpr double kQuantityTolerance = 1e-9;

    // Compiles rows of conditions; a row without conditions always holds.
    static ConditionTable compile(const std::vector<std::span<const Condition>>& rows);
    // The same for rows given as positions in `conditions`: each condition
    // is compiled once, however many rows share it.
    static ConditionTable compile(std::span<const Condition> conditions,
                                  const std::vector<std::span<const std::uint32_t>>& rows);

    std::size_t size() const noexcept { return rows_.size(); }
    // Where the row stored at `position` was given, when the rows were stored
    // in another order; empty when they were not.
    const std::vector<std::uint32_t>& order() const noexcept { return order_; }

    // The distinct attributes the conditions read, and the texts their keys rank against.
    const std::vector<Name>& attributes() const noexcept { return attributes_; }
    const TextRanks& texts() const noexcept { return texts_; }

    // The first stored row at or after `from` whose conditions all hold, or
    // size(). `keys` are the demand's keys of attributes(), in order.
    std::size_t next_holding(const UnitaryDemand& demand, const ValueKey* keys, std::size_t from) const noexcept {
        if (grouped_) {
            // The rows are stored in guard order, so the range is the rows.
            const KeyIndex::Range candidates = index_.range_of(keys[index_attribute_]);
            for (std::size_t r = std::max<std::size_t>(from, candidates.begin); r < candidates.end; ++r)
                if (rest_holds(rows_[r], demand, keys)) return r;
            return rows_.size();
        }
        if (!index_.empty()) return next_holding_indexed(demand, keys, from);
        if (common_guard_ != kNoGuard) {
            const ValueKey k = keys[common_guard_];
            for (std::size_t r = from; r < rows_.size(); ++r)
                if (same_fields(rows_[r].guard, k) && rest_holds(rows_[r], demand, keys)) return r;
            return rows_.size();
        }
        for (std::size_t r = from; r < rows_.size(); ++r)
            if (row_holds(rows_[r], demand, keys)) return r;
        return rows_.size();
    }

    static bool holds(const Test& t, const UnitaryDemand& demand, const ValueKey* keys) noexcept {
        using Kind = Test::Kind;
        switch (t.kind) {
            case Kind::DemandDateInRange: return date_in(t, demand.date);
            case Kind::DemandDateIs: return same_date(demand.date, t.lower);
            case Kind::StartDateInRange: return date_in(t, demand.start_date);
            case Kind::StartDateIs: return same_date(demand.start_date, t.lower);
            case Kind::QuantityInRange:
                // "Not below" and "below", so that a NaN quantity fails any bound.
                return (!t.has_lower || t.lower.number <= demand.quantity) &&
                       (!t.has_upper || demand.quantity < t.upper.number);
            case Kind::QuantityIs: {
                const double diff = t.lower.number - demand.quantity;
                return (diff < 0 ? -diff : diff) < kQuantityTolerance;
            }
            case Kind::AttributeInRange: {
                const ValueKey& k = keys[t.attribute];
                return !k.is_absent() && (!t.has_lower || key_compare(t.lower, k) <= 0) &&
                       (!t.has_upper || key_compare(k, t.upper) < 0);
            }
            case Kind::AttributeIs: return same_fields(keys[t.attribute], t.lower);
            case Kind::AttributeIsNumber: {
                const ValueKey& k = keys[t.attribute];
                return k.kind == TypedValue::Kind::Number && totalized_eq(k.number, t.lower.number);
            }
        }
        return false;
    }

private:
    bool rest_holds(const Row& row, const UnitaryDemand& demand, const ValueKey* keys) const noexcept {
        for (std::uint32_t i = row.begin; i < row.end; ++i)
            if (!holds(tests_[i], demand, keys)) return false;
        return true;
    }
    bool row_holds(const Row& row, const UnitaryDemand& demand, const ValueKey* keys) const noexcept {
        return (row.guard_attribute == kNoGuard || same_fields(row.guard, keys[row.guard_attribute])) &&
               rest_holds(row, demand, keys);
    }
    std::size_t next_holding_indexed(const UnitaryDemand& demand, const ValueKey* keys, std::size_t from) const noexcept;
    static bool date_in(const Test& t, const BareDateTime& d) noexcept {
        return (!t.has_lower || !date_before(d, t.lower)) && (!t.has_upper || date_before(d, t.upper));
    }
    void build_index();

    std::vector<Row> rows_;
    std::vector<Test> tests_;
    std::vector<Name> attributes_;
    TextRanks texts_;
    // The guard attribute of every row when all rows have one and it is the
    // same: the scan then compares the rows' guards against one key held in
    // registers.
    std::uint32_t common_guard_ = kNoGuard;
    KeyIndex index_;
    std::uint32_t index_attribute_ = kNoGuard;
    std::vector<std::uint32_t> unindexed_;  // the rows the index leaves out, ascending
    bool grouped_ = false;
    std::vector<std::uint32_t> order_;
};

}  // namespace quorvel
