/*
 * Compiles rows of conditions into one flat array of tests and finds the rows a demand satisfies.
 * Texts are collected and sealed first, then each condition becomes a test on keys, and each row
 * takes a slice of the tests, with one attribute equality set apart as its guard. Given enough
 * rows guarded by one attribute, an index from guard value to rows is built last, and the indexed
 * scan merges its rows with those left out.
 */
#include "core/conditions.h"

#include <algorithm>
#include <unordered_set>

namespace quorvel {
namespace {

// An absent bound stays absent, and `make` is not called for it.
template <class T, class Make>
std::optional<TypedValue> value_of(const std::optional<T>& v, Make make) {
    if (!v) return std::nullopt;
    return make(*v);
}

using Kind = ConditionTable::Test::Kind;

// An equality on an attribute needs `lower` to be set, since its kind is read without a check.
// Numbers get a kind of their own, which keeps them from becoming guards in compile.
Kind kind_of(const Condition& c) {
    switch (c.subject) {
        case Condition::Subject::DemandDate: return c.equality ? Kind::DemandDateIs : Kind::DemandDateInRange;
        case Condition::Subject::StartDate: return c.equality ? Kind::StartDateIs : Kind::StartDateInRange;
        case Condition::Subject::Quantity: return c.equality ? Kind::QuantityIs : Kind::QuantityInRange;
        case Condition::Subject::Attribute:
            if (!c.equality) return Kind::AttributeInRange;
            return c.lower->kind == TypedValue::Kind::Number ? Kind::AttributeIsNumber : Kind::AttributeIs;
        case Condition::Subject::Always: break;
    }
    return Kind::QuantityIs;  // never reached: Always compiles to no test
}

}  // namespace

// Either bound may be missing; the compiled test then has has_lower or has_upper false.
Condition Condition::date_in_range(Subject subject, std::optional<BareDateTime> lower, std::optional<BareDateTime> upper) {
    Condition c;
    c.subject = subject;
    c.lower = value_of(lower, TypedValue::of_datetime);
    c.upper = value_of(upper, TypedValue::of_datetime);
    return c;
}

// An equality keeps its value in `lower` and leaves `upper` empty; compile takes a guard's key
// from there.
Condition Condition::date_is(Subject subject, BareDateTime date) {
    Condition c;
    c.subject = subject;
    c.equality = true;
    c.lower = TypedValue::of_datetime(date);
    return c;
}

Condition Condition::quantity_in_range(std::optional<double> lower, std::optional<double> upper) {
    Condition c;
    c.subject = Subject::Quantity;
    c.lower = value_of(lower, TypedValue::of_number);
    c.upper = value_of(upper, TypedValue::of_number);
    return c;
}

Condition Condition::quantity_is(double quantity) {
    Condition c;
    c.subject = Subject::Quantity;
    c.equality = true;
    c.lower = TypedValue::of_number(quantity);
    return c;
}

Condition Condition::attribute_in_range(Name name, std::optional<TypedValue> lower, std::optional<TypedValue> upper) {
    Condition c;
    c.subject = Subject::Attribute;
    c.attribute = std::move(name);
    c.lower = std::move(lower);
    c.upper = std::move(upper);
    return c;
}

Condition Condition::attribute_is(Name name, TypedValue value) {
    Condition c;
    c.subject = Subject::Attribute;
    c.equality = true;
    c.attribute = std::move(name);
    c.lower = std::move(value);
    return c;
}

// Puts the conditions of all rows end to end and names them by position, for the overload below.
// Rows of 2 and 3 conditions become the positions 0 1 and 2 3 4.
ConditionTable ConditionTable::compile(const std::vector<std::span<const Condition>>& rows) {
    std::vector<Condition> conditions;
    std::vector<std::uint32_t> positions;
    for (const auto& row : rows) conditions.insert(conditions.end(), row.begin(), row.end());
    positions.resize(conditions.size());
    for (std::uint32_t i = 0; i < positions.size(); ++i) positions[i] = i;
    std::vector<std::span<const std::uint32_t>> by_position;
    by_position.reserve(rows.size());
    std::size_t next = 0;
    for (const auto& row : rows) {
        // These spans point into `positions`, which therefore has its full size before the first
        // is made.
        by_position.emplace_back(positions.data() + next, row.size());
        next += row.size();
    }
    return compile(conditions, by_position);
}

// Rows name conditions by position, so several rows can share one condition, which is compiled
// once and its test copied into each row.
ConditionTable ConditionTable::compile(std::span<const Condition> conditions,
                                       const std::vector<std::span<const std::uint32_t>>& rows) {
    ConditionTable table;
    // Each distinct text is collected once: a price table repeats a few texts
    // in every row, and ranking sorts what was collected.
    struct TextHash {
        std::size_t operator()(const TypedValue* v) const noexcept { return v->text_hash; }
    };
    struct SameText {
        // Only the text counts: a Str and a Reference with the same text are collected once.
        bool operator()(const TypedValue* x, const TypedValue* y) const noexcept { return same_text(x->text, y->text); }
    };
    // Holds pointers into `conditions`, whose elements stay where they are throughout.
    std::unordered_set<const TypedValue*, TextHash, SameText> seen;
    const auto collect = [&](const std::optional<TypedValue>& v) {
        if (v && (v->kind == TypedValue::Kind::Str || v->kind == TypedValue::Kind::Reference) && seen.insert(&*v).second)
            table.texts_.collect(*v);
    };
    for (const Condition& c : conditions) {
        collect(c.lower);
        collect(c.upper);
    }
    // Keys are asked for only after this, when every text has been collected.
    table.texts_.seal();

    // Each condition as a test, once; Always conditions test nothing.
    NameList attributes(table.attributes_);
    std::vector<Test> tests(conditions.size());
    std::vector<bool> tested(conditions.size(), true);
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        const Condition& c = conditions[i];
        if (c.subject == Condition::Subject::Always) {
            tested[i] = false;
            continue;
        }
        Test& t = tests[i];
        t.kind = kind_of(c);
        t.has_lower = c.lower.has_value();
        t.has_upper = c.upper.has_value();
        if (c.lower) t.lower = table.texts_.key(*c.lower);
        if (c.upper) t.upper = table.texts_.key(*c.upper);
        if (c.subject == Condition::Subject::Attribute) t.attribute = attributes.position_of(c.attribute);
    }

    std::size_t count = 0;
    for (const auto& positions : rows) count += positions.size();
    table.tests_.reserve(count);
    table.rows_.reserve(rows.size());
    for (const auto& positions : rows) {
        Row row;
        // A row's tests are [begin, end) in tests_; the two are equal when the row has nothing
        // left to test besides its guard.
        row.begin = static_cast<std::uint32_t>(table.tests_.size());
        for (const std::uint32_t p : positions) {
            if (!tested[p]) continue;
            const Test& t = tests[p];
            // The first attribute equality that is not a number becomes the guard and is not
            // stored as a test. A row of equality, quantity range, equality thus keeps two tests:
            // the range and the second equality.
            if (t.kind == Kind::AttributeIs && row.guard_attribute == kNoGuard) {
                row.guard = t.lower;
                row.guard_attribute = t.attribute;
            } else {
                table.tests_.push_back(t);
            }
        }
        row.end = static_cast<std::uint32_t>(table.tests_.size());
        table.rows_.push_back(row);
    }
    // The guard attribute shared by all rows, or kNoGuard as soon as one differs; later rows
    // cannot bring it back.
    if (!table.rows_.empty()) {
        table.common_guard_ = table.rows_.front().guard_attribute;
        for (const Row& row : table.rows_)
            if (row.guard_attribute != table.common_guard_) table.common_guard_ = kNoGuard;
    }
    table.build_index();
    return table;
}

// Only rows whose guard holds can match, and each demand has one value to
// test, so the rows of one guard value are the only ones an indexed scan
// reads: laid out side by side (each group in row order), with their
// conditions, they share cache lines.
void ConditionTable::build_index() {
    // The first guarded row decides which attribute is indexed. Rows guarded by another attribute,
    // or by none, go to unindexed_.
    for (const Row& row : rows_) {
        if (row.guard_attribute != kNoGuard) {
            index_attribute_ = row.guard_attribute;
            break;
        }
    }
    // The second check matters when no row has a guard: kNoGuard would otherwise equal kNoGuard
    // and every row would count as indexed.
    const auto indexed = [&](const Row& row) { return row.guard_attribute == index_attribute_ && index_attribute_ != kNoGuard; };
    const auto count = static_cast<std::size_t>(std::count_if(rows_.begin(), rows_.end(), indexed));
    // With too few such rows the table keeps its given order, and index_ and unindexed_ stay
    // empty.
    if (count < kIndexedRows) return;

    // Rows move only if all of them are indexed. Otherwise they keep their places, because the
    // merge in next_holding_indexed compares row numbers to find the earliest match.
    if (count == rows_.size()) {
        grouped_ = true;
        order_.resize(rows_.size());
        // After sorting, order_[new position] is the row's original number. Guards B A B, with A
        // ranked before B, give 1 0 2; the stable sort keeps 0 ahead of 2.
        for (std::uint32_t r = 0; r < order_.size(); ++r) order_[r] = r;
        std::stable_sort(order_.begin(), order_.end(), [&](std::uint32_t x, std::uint32_t y) {
            return key_compare(rows_[x].guard, rows_[y].guard) < 0;
        });
        std::vector<Row> rows;
        std::vector<Test> tests;
        rows.reserve(rows_.size());
        tests.reserve(tests_.size());
        for (const std::uint32_t r : order_) {
            // The slice is rewritten to where its tests now lie: if rows with [0, 2) and [2, 3)
            // change places, they become [0, 1) and [1, 3).
            Row row = rows_[r];
            const auto begin = static_cast<std::uint32_t>(tests.size());
            tests.insert(tests.end(), tests_.begin() + row.begin, tests_.begin() + row.end);
            row.begin = begin;
            row.end = static_cast<std::uint32_t>(tests.size());
            rows.push_back(row);
        }
        rows_ = std::move(rows);
        tests_ = std::move(tests);
    }
    index_.reserve(count);
    unindexed_.reserve(rows_.size() - count);
    // Runs after any regrouping, so the index holds the new positions. Going upwards leaves
    // unindexed_ sorted, as the binary search in next_holding_indexed requires.
    for (std::uint32_t r = 0; r < rows_.size(); ++r) {
        if (indexed(rows_[r]))
            index_.add(rows_[r].guard, r);
        else
            unindexed_.push_back(r);
    }
    index_.seal();
}

// Gives the first position at or after `from` whose row holds, or rows_.size() when there is none.
// In a grouped table this is a position in the new layout, not the original row number.
std::size_t ConditionTable::next_holding_indexed(const UnitaryDemand& demand, const ValueKey* keys,
                                                 std::size_t from) const noexcept {
    // The indexed rows whose guard holds, merged in row order with the rows
    // the index leaves out.
    const std::span<const std::uint32_t> candidates = index_.positions_of(keys[index_attribute_]);
    auto candidate = std::lower_bound(candidates.begin(), candidates.end(), from);
    auto other = std::lower_bound(unindexed_.begin(), unindexed_.end(), from);
    for (;;) {
        // Once the candidates run out, rows_.size() stands in as the limit, so the loop below goes
        // through all the unindexed rows that remain.
        const std::size_t next = candidate != candidates.end() ? *candidate : rows_.size();
        // Unindexed rows before the next candidate go first. With candidates 4 and 9, unindexed 2
        // and 6 and `from` 0, the rows are tried as 2, 4, 6, 9.
        for (; other != unindexed_.end() && *other < next; ++other)
            if (row_holds(rows_[*other], demand, keys)) return *other;
        if (candidate == candidates.end()) return rows_.size();
        // The index has already matched this row's guard, so only its other tests are left; the
        // unindexed rows above need the full check.
        if (rest_holds(rows_[next], demand, keys)) return next;
        ++candidate;
    }
}

}  // namespace quorvel
