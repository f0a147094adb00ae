/*
 * Builds predicates from optional bounds and compiles a list of them into flat tests. Compilation
 * takes three steps in a fixed order: gather the texts compared against and seal them, turn each
 * predicate into a test with converted bounds and a numbered attribute, then index the equality
 * tests on one chosen attribute. Tests keep the order of the predicates, so a position means the
 * same in both.
 */
#include "predicates.h"

namespace quorvel {
namespace {

// A null bound leaves its flag false and its date at the default, so the flag must be consulted
// before the date.
Predicate date_range(Predicate::Kind kind, const BareDateTime* lower, const BareDateTime* upper) {
    Predicate p;
    p.kind = kind;
    p.has_lower = lower != nullptr;
    p.has_upper = upper != nullptr;
    if (lower) p.lower_date = *lower;
    if (upper) p.upper_date = *upper;
    return p;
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

// The expected value is kept as the lower bound with neither flag set, which is why compile checks
// the kind as well as the flags before using it.
Predicate Predicate::matches_attributes(Name name, TypedValue expected) {
    Predicate p;
    p.kind = Kind::MatchesAttributes;
    p.attribute = std::move(name);
    p.lower = std::move(expected);
    return p;
}

BranchTests BranchTests::compile(const std::vector<const Predicate*>& predicates) {
    BranchTests compiled;
    for (const Predicate* p : predicates) {
        if (p->kind == Predicate::Kind::AttributeInRange || p->kind == Predicate::Kind::MatchesAttributes) {
            if (p->kind == Predicate::Kind::MatchesAttributes || p->has_lower) compiled.texts.collect(p->lower);
            if (p->has_upper) compiled.texts.collect(p->upper);
        }
    }
    compiled.texts.seal();

    // The list holds a reference to the compiled attributes and appends to them as positions are
    // asked for, so predicates on the same attribute share one number.
    NameList attributes(compiled.attributes);
    for (const Predicate* p : predicates) {
        Test t;
        t.kind = p->kind;
        t.has_lower = p->has_lower;
        t.has_upper = p->has_upper;
        switch (p->kind) {
            case Predicate::Kind::Validity:
            case Predicate::Kind::Execution:
                t.lower = ValueKey::of_date(p->lower_date);
                t.upper = ValueKey::of_date(p->upper_date);
                break;
            case Predicate::Kind::Quantity:
                t.lower = ValueKey::of_number(p->lower_quantity);
                t.upper = ValueKey::of_number(p->upper_quantity);
                break;
            case Predicate::Kind::AttributeInRange:
            case Predicate::Kind::MatchesAttributes: {
                if (p->kind == Predicate::Kind::MatchesAttributes || p->has_lower) t.lower = compiled.texts.key(p->lower);
                if (p->has_upper) t.upper = compiled.texts.key(p->upper);
                t.attribute = attributes.position_of(p->attribute);
                break;
            }
            case Predicate::Kind::Otherwise: break;
        }
        compiled.tests.push_back(t);
    }
    compiled.build_index();
    return compiled;
}

void BranchTests::build_index() {
    // Captures by reference, so the answer depends on the attribute picked just below; it must not
    // be called before that.
    const auto indexable = [&](const Test& t) {
        return t.kind == Predicate::Kind::MatchesAttributes && t.attribute == indexed_attribute &&
               t.lower.kind != TypedValue::Kind::Number;
    };
    // The first equality test on a value that is not a number picks the attribute; equality tests
    // on other attributes stay unindexed.
    for (const Test& t : tests) {
        if (t.kind == Predicate::Kind::MatchesAttributes && t.lower.kind != TypedValue::Kind::Number) {
            indexed_attribute = t.attribute;
            break;
        }
    }
    std::size_t count = 0;
    for (const Test& t : tests) count += indexable(t) ? 1 : 0;
    // With too few tests to index, nothing is added to either the index or the unindexed list.
    if (count < kIndexedTests) return;
    // Walking upwards gives the index the ascending positions it requires. Each test lands in
    // exactly one place: if tests 0 and 2 are indexable and 1 is not, the index gets 0 and 2 and
    // the unindexed list gets 1.
    for (std::uint32_t position = 0; position < tests.size(); ++position) {
        if (indexable(tests[position]))
            index.add(tests[position].lower, position);
        else
            unindexed.push_back(position);
    }
    index.seal();
}

}  // namespace quorvel
