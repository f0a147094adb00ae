// The engine through its C++ interface: random programs of every procedure
// kind (constants, attributes, variables, rounding, environments, both kinds
// of branching over every predicate, formulas, matrices over every
// condition), added one by one to a VM and executed for a few demands.
//
// Each result is compared with a plain model of the engine written here: a
// recursive evaluator over copied environment maps, the formula model's
// trees and the typed-value order, with no shortcut of the engine's.
// Invariants besides: add_procedure refuses exactly when the model says, and
// a refused add changes nothing (size, registered indices, results); a copy
// of the VM gives the same results, also once the original is gone; an
// execution never ends in the backtracking signal or an error.
#include <fuzzer/FuzzedDataProvider.h>
#include <pthread.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/check.h"
#include "common/formula_model.h"
#include "core/vm.h"

namespace {

using namespace quorvel;
using fuzzmodel::MResult;
using Env = std::map<std::string, double>;
// Position of a kind in the Procedure variant. Being constexpr it can label the switches in
// Model::eval and Generator::procedure, and Plan::kind holds the same number.
template <class Kind>
constexpr std::size_t K = kind_index<Kind>;

// ---------------------------------------------------------------------------
// Pools the generator draws from, so that predicates and conditions meet.

const BareDateTime kDates[] = {{62135596800, 0}, {62135596800, 1000}, {62135683200, 0}, {63000000000, 0}, {0, 0}};
// 49.999 and 50.0 lie on either side of a likely bound. 10.0000000005 is within 1e-9 of 10.0, so
// an equality condition takes them as the same quantity while a range can tell them apart.
const double kQuantities[] = {0.0, 1.0, 10.0, 49.999, 50.0, 10.0000000005, NAN, -1.0, INFINITY, -0.0};
// 2.675 and 0.045 have no exact binary form, so rounding meets decimal ties that the stored double
// only approximates.
const double kNumbers[] = {0.0, 1.0, 2.0, 3.5, -1.0, 2.675, NAN, INFINITY, 1e-300, -0.0, 1e20, 0.045};
const char* const kAttributes[] = {"a", "b", "color", "unit price", ""};
// Some names are attribute names as well. The model keeps variables and attributes in separate
// maps, so an engine that mixed them up would give another result.
const char* const kVariables[] = {"a", "b", "rate", "x", "unit price", "v0", "v1", "v2", "v3", "v4", "v5",
                                  "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13", "v14", "v15", "v16"};

// Texts that sort between, before and after each other, so that a table
// meets demand texts it lacks on every side of its own.
TypedValue typed_value(int which) {
    switch (which) {
        case 0: return TypedValue::of_number(0.0);
        case 1: return TypedValue::of_number(-0.0);
        case 2: return TypedValue::of_number(5.0);
        case 3: return TypedValue::of_number(NAN);
        case 4: return TypedValue::of_number(-1.0);
        case 5: return TypedValue::of_str("");
        case 6: return TypedValue::of_str("red");
        case 7: return TypedValue::of_str("blue");
        case 8: return TypedValue::of_str("\xc3\xa9");
        case 9: return TypedValue::of_str("blues");
        case 10: return TypedValue::of_str("a");
        case 11: return TypedValue::of_str("Z");
        case 12: return TypedValue::of_str(std::string("\0x", 2));
        // The explicit length keeps the leading NUL; built from a plain C string the text would
        // end before its first character.
        case 13: return TypedValue::of_duration({0, 0});
        case 14: return TypedValue::of_duration({-1, -5});
        case 15: return TypedValue::of_duration({86400, 0});
        case 16: return TypedValue::of_duration({0, 1});
        case 17: return TypedValue::of_datetime(kDates[0]);
        case 18: return TypedValue::of_datetime(kDates[2]);
        case 19: return TypedValue::of_datetime(kDates[1]);
        case 20: return TypedValue::of_reference({"a", 1});
        case 21: return TypedValue::of_reference({"a", 2});
        case 22: return TypedValue::of_reference({"b", 0});
        // The largest 64-bit id sorts last only if ids are compared unsigned. Its text equals a
        // Str in the pool, so the two kinds have to be kept apart.
        case 23: return TypedValue::of_reference({"red", 18446744073709551615ULL});
        case 24: return TypedValue::of_reference({"", 0});
        default: return TypedValue::of_number(INFINITY);
    }
}
// Cases 0 to 24 and the default make 26, so draws run from 0 to kTypedValues - 1. A new case needs
// a higher count, or it is never drawn.
constexpr int kTypedValues = 26;

// ---------------------------------------------------------------------------
// The model's view of values: the order and equality as documented.

int cmp_double(double a, double b) { return a < b ? -1 : a > b ? 1 : 0; }

// Returns -1, 0 or 1. Kinds are ordered first, by their enum value, so values of different kinds
// never compare as 0.
int model_compare(const TypedValue& a, const TypedValue& b) {
    if (a.kind != b.kind) return static_cast<int>(a.kind) < static_cast<int>(b.kind) ? -1 : 1;
    switch (a.kind) {
        // With a NaN neither < nor > holds, so it compares as 0 with each number. A NaN therefore
        // meets an inclusive lower bound and fails an exclusive upper one.
        case TypedValue::Kind::Number: return cmp_double(a.number, b.number);
        case TypedValue::Kind::Str: {
            // Bytes are compared unsigned over the common length, then the shorter text comes
            // first: "blue" and "blues" agree on 4 bytes, so "blue" sorts before. A NUL inside the
            // text is compared like any other byte.
            const int c = std::memcmp(a.text.data(), b.text.data(), std::min(a.text.size(), b.text.size()));
            if (c != 0) return c < 0 ? -1 : 1;
            return a.text.size() < b.text.size() ? -1 : a.text.size() > b.text.size() ? 1 : 0;
        }
        case TypedValue::Kind::Duration: {
            // by length: seconds + nanos / 1e9, both parts of one sign
            const long double la = a.duration.seconds * 1000000000.0L + a.duration.nanos;
            // Both parts are added up in nanoseconds: {-1, -5} becomes -1000000005 and sorts below
            // {0, 0}. The durations in the pool are small enough to be exact in this type.
            const long double lb = b.duration.seconds * 1000000000.0L + b.duration.nanos;
            return la < lb ? -1 : la > lb ? 1 : 0;
        }
        case TypedValue::Kind::DateTime:
            if (a.datetime.seconds != b.datetime.seconds) return a.datetime.seconds < b.datetime.seconds ? -1 : 1;
            return a.datetime.nanos < b.datetime.nanos ? -1 : a.datetime.nanos > b.datetime.nanos ? 1 : 0;
        case TypedValue::Kind::Reference: {
            // The texts decide first, through temporary Str values so that the same byte order
            // applies, and the id breaks ties: {"a", 2} comes before {"b", 0}.
            TypedValue an = TypedValue::of_str(a.text), bn = TypedValue::of_str(b.text);
            if (const int c = model_compare(an, bn); c != 0) return c;
            return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
        }
    }
    return 0;
}

// Equality follows the order above, so a NaN attribute equals any Number and a reference needs
// both the same text and the same id.
bool model_equal(const TypedValue& a, const TypedValue& b) {
    return a.kind == b.kind && model_compare(a, b) == 0 &&
           (a.kind != TypedValue::Kind::Str || a.text == b.text);
}

// Goes through TypedValue so that the dates of a demand and datetime attributes share one order.
int cmp_date(const BareDateTime& a, const BareDateTime& b) {
    return model_compare(TypedValue::of_datetime(a), TypedValue::of_datetime(b));
}

// The model's twin of a UnitaryDemand, filled from the same draws in LLVMFuzzerTestOneInput.
struct ModelDemand {
    BareDateTime date, start_date;
    double quantity;
    std::map<std::string, TypedValue> attrs;  // a later binding replaces an earlier one

    // The pointer leads into the map and holds only while the demand is left unchanged. Null means
    // the attribute is absent, which the predicates treat as no match.
    const TypedValue* attr(const std::string& name) const {
        auto it = attrs.find(name);
        return it == attrs.end() ? nullptr : &it->second;
    }
};

// ---------------------------------------------------------------------------
// What the model keeps of each procedure.

// The predicates of branching procedures and the conditions of matrix rows,
// in the order the generator numbers them.
enum class PredicateKind { Validity, StartDate, Quantity, AttributeInRange, MatchesAttributes, Otherwise };
// Generator::condition casts a drawn number from 0 to 7 to this type, so a new kind needs a wider
// range there and a case in both holds and condition_of.
enum class ConditionKind {
    DemandDateInRange,
    DemandDateIs,
    StartDateInRange,
    StartDateIs,
    QuantityInRange,
    QuantityIs,
    AttributeInRange,
    AttributeIs,
};

// An absent bound leaves that side open. For MatchesAttributes, lower holds the value to match,
// and Generator::predicate always sets it for that kind.
struct PredicatePlan {
    PredicateKind kind;
    std::optional<BareDateTime> lower_date, upper_date;
    std::optional<double> lower_q, upper_q;
    std::string attribute;
    std::optional<TypedValue> lower, upper;

    bool holds(const ModelDemand& d) const {
        switch (kind) {
            case PredicateKind::Validity:
            case PredicateKind::StartDate: {
                const BareDateTime& x = kind == PredicateKind::Validity ? d.date : d.start_date;
                // Ranges include the lower bound and exclude the upper, so a range whose two
                // bounds are the same date holds for no demand.
                return (!lower_date || cmp_date(*lower_date, x) <= 0) && (!upper_date || cmp_date(x, *upper_date) < 0);
            }
            case PredicateKind::Quantity:
                // A NaN quantity fails against any bound that is present, yet passes when both are
                // absent.
                return (!lower_q || *lower_q <= d.quantity) && (!upper_q || d.quantity < *upper_q);
            case PredicateKind::AttributeInRange: {
                const TypedValue* v = d.attr(attribute);
                // The attribute must exist even when both bounds are open. A value of another kind
                // than a bound is placed by the order of kinds.
                return v && (!lower || model_compare(*lower, *v) <= 0) && (!upper || model_compare(*v, *upper) < 0);
            }
            case PredicateKind::MatchesAttributes: {
                const TypedValue* v = d.attr(attribute);
                return v && model_equal(*v, *lower);
            }
            case PredicateKind::Otherwise: return true;
        }
        return false;
    }
};

// Unlike a predicate, a condition always has both bounds. The equality kinds reuse the lower
// fields: start for dates, min for quantities, lower for attributes.
struct ConditionPlan {
    ConditionKind kind;
    BareDateTime start, end;
    double min = 0, max = 0;
    std::string attribute;
    TypedValue lower, upper;

    bool holds(const ModelDemand& d) const {
        using K = ConditionKind;
        switch (kind) {
            case K::DemandDateInRange: return cmp_date(start, d.date) <= 0 && cmp_date(d.date, end) < 0;
            case K::DemandDateIs: return cmp_date(d.date, start) == 0;
            case K::StartDateInRange: return cmp_date(start, d.start_date) <= 0 && cmp_date(d.start_date, end) < 0;
            case K::StartDateIs: return cmp_date(d.start_date, start) == 0;
            case K::QuantityInRange: return min <= d.quantity && d.quantity < max;
            // Quantities match within a tolerance: 10.0 and 10.0000000005 differ by 5e-10 and
            // count as equal. Infinity minus infinity is NaN, so an infinite quantity matches
            // nothing, itself included.
            case K::QuantityIs: return std::fabs(min - d.quantity) < 1e-9;
            case K::AttributeInRange: {
                const TypedValue* v = d.attr(attribute);
                return v && model_compare(lower, *v) <= 0 && model_compare(*v, upper) < 0;
            }
            case K::AttributeIs: {
                const TypedValue* v = d.attr(attribute);
                return v && model_equal(*v, lower);
            }
        }
        return false;
    }
};

// A row answers with its formula when it has one and with the constant otherwise. The constant is
// drawn in both cases.
struct RowPlan {
    std::vector<ConditionPlan> conditions;
    std::vector<std::pair<std::string, double>> variables, defaults;
    std::optional<fuzzmodel::ModelFormula> formula;
    double constant = 0;
};

// One struct serves all kinds, and kind tells which fields mean something. Branch targets live in
// branches, so sub_procedures stays empty for the branching kinds.
struct Plan {
    std::size_t kind = 0;  // kind_index of the procedure's kind
    double number = 0;                 // constant, GetVariable default
    std::optional<std::string> title;  // ReturnUndefined
    std::string name;                  // attribute or variable
    std::uint8_t digits = 0;
    RoundingMethod method = RoundingMethod::UP;
    std::vector<ProcedureIndex> sub_procedures;  // the one sub-procedure, or the formula's list
    std::vector<std::pair<std::string, double>> env;
    std::vector<std::pair<PredicatePlan, ProcedureIndex>> branches;
    fuzzmodel::ModelFormula formula;
    std::vector<RowPlan> rows;
    // A double, because costs multiply along chains of references and an integer could wrap round
    // to a small number and slip under the limit.
    double cost = 1;  // evaluations one execution may make, at most
};

// A later pair replaces an earlier one of the same name: (a, 1), (a, 2) leaves a = 2.
Env with_pairs(const std::vector<std::pair<std::string, double>>& pairs) {
    Env env;
    for (const auto& [k, v] : pairs) env[k] = v;
    return env;
}

// spawn_with_variables: the given values win; spawn_with_defaults: the parent's win.
Env spawn_with_variables(const Env& parent, const std::vector<std::pair<std::string, double>>& pairs) {
    // Works on a copy, so the parent's variables are unchanged for whatever is evaluated after
    // this subtree. Parent {x: 1} with pairs (x, 5), (y, 7) gives {x: 5, y: 7}.
    Env child = parent;
    for (const auto& [k, v] : with_pairs(pairs)) child[k] = v;
    return child;
}
// The parent is written last and so wins: parent {x: 1} with pairs (x, 5), (y, 7) gives {x: 1, y:
// 7}.
Env spawn_with_defaults(const Env& parent, const std::vector<std::pair<std::string, double>>& pairs) {
    Env child = with_pairs(pairs);
    for (const auto& [k, v] : parent) child[k] = v;
    return child;
}

// Recursion ends because a procedure is entered here only once its sub-procedures are, and an
// entry is never replaced, so references cannot form a cycle.
class Model {
public:
    std::map<ProcedureIndex, Plan> procedures;

    // The level counts the backtracking branches around this evaluation, starting at 0 for the
    // entry. Only at level 1 or more can the result be the backtracking signal. The index must be
    // registered, or at() throws.
    MResult eval(ProcedureIndex index, const ModelDemand& d, const Env& env, int level) const {
        const Plan& p = procedures.at(index);
        switch (p.kind) {
            case K<kinds::ReturnConstant>: return MResult::of(p.number);
            case K<kinds::ReturnUndefined>: return MResult::undefined(p.title.value_or(""));
            case K<kinds::GetAttribute>: {
                const TypedValue* v = d.attr(p.name);
                // check_same compares the texts of undefined results, so these messages must equal
                // the engine's letter for letter.
                if (!v) return MResult::undefined("Missing attribute " + p.name);
                if (v->kind != TypedValue::Kind::Number) return MResult::undefined("Attribute " + p.name + " had the wrong type");
                return MResult::of(v->number);
            }
            case K<kinds::GetVariable>: {
                auto it = env.find(p.name);
                // The default applies only when the variable is not set at all; a variable set to
                // NaN stays NaN.
                return MResult::of(it == env.end() ? p.number : it->second);
            }
            case K<kinds::Round>:
            case K<kinds::Ceil>:
            case K<kinds::Floor>: {
                MResult r = eval(p.sub_procedures[0], d, env, level);
                // Only a defined number is rounded. An undefined result or a backtracking signal
                // passes through unchanged.
                if (r.flow == MResult::Result && r.defined) {
                    r.value = p.kind == K<kinds::Round> ? round_decimal_literal(r.value, p.digits, p.method)
                              : p.kind == K<kinds::Ceil> ? std::ceil(r.value)
                                            : std::floor(r.value);
                }
                return r;
            }
            case K<kinds::SetEnv>: return eval(p.sub_procedures[0], d, spawn_with_variables(env, p.env), level);
            case K<kinds::SetFallback>: return eval(p.sub_procedures[0], d, spawn_with_defaults(env, p.env), level);
            case K<kinds::MatchBranch>:
                // The first predicate that holds decides for good. Whatever its target gives is
                // returned, and later branches are not tried.
                for (const auto& [predicate, sub] : p.branches)
                    if (predicate.holds(d)) return eval(sub, d, env, level);
                return MResult::undefined("No branch matched");
            case K<kinds::MatchBacktrackingBranch>:
                for (const auto& [predicate, sub] : p.branches) {
                    if (!predicate.holds(d)) continue;
                    // The target runs one level deeper, which lets a matrix or a nested
                    // backtracking branch inside it signal that nothing matched. Only that signal
                    // moves on to the next branch; an undefined result ends the search.
                    MResult r = eval(sub, d, env, level + 1);
                    if (r.flow != MResult::Backtrack) return r;
                }
                // The same as level >= 1: with a backtracking branch outside, this one passes the
                // signal on, and at the top it answers with an undefined result instead.
                if (level + 1 > 1) {
                    MResult r;
                    r.flow = MResult::Backtrack;
                    return r;
                }
                return MResult::undefined("No matching branch");
            case K<kinds::Formula>: return formula(p.formula, p.sub_procedures, d, env, level);
            case K<kinds::Identity>: return eval(p.sub_procedures[0], d, env, level);
            case K<kinds::Matrix>:
                for (const RowPlan& row : p.rows) {
                    bool holds = true;
                    // A row without conditions matches each demand, so the rows after it are never
                    // reached.
                    for (const ConditionPlan& c : row.conditions) holds = holds && c.holds(d);
                    if (!holds) continue;
                    if (!row.formula) return MResult::of(row.constant);
                    // The row's variables override the caller's and its defaults fill what is
                    // still unset: env {a: 1}, variables (a, 2) and defaults (a, 3), (b, 4) give
                    // {a: 2, b: 4}.
                    const Env child = spawn_with_defaults(spawn_with_variables(env, row.variables), row.defaults);
                    // A row's formula has no sub-procedures, so any # reference in it points at
                    // nothing.
                    return formula(*row.formula, {}, d, child, level);
                }
                // The same row search gives two answers: the signal inside a backtracking branch,
                // an undefined result outside one.
                if (level >= 1) {
                    MResult r;
                    r.flow = MResult::Backtrack;
                    return r;
                }
                return MResult::undefined("Not matched row in matrix");
        }
        return {};
    }

private:
    // Gives the formula model two callbacks, for variables and for sub-procedures. Sub-procedures
    // run with the formula's own environment and level, so a backtracking signal can rise through
    // a formula.
    MResult formula(const fuzzmodel::ModelFormula& f, const std::vector<ProcedureIndex>& sub_procedures, const ModelDemand& d,
                    const Env& env, int level) const {
        // Returns false for an unset variable and leaves out untouched; what that means for the
        // formula is up to evaluate_model.
        auto lookup = [&](const std::string& name, double& out) {
            auto it = env.find(name);
            if (it == env.end()) return false;
            out = it->second;
            return true;
        };
        auto sub_procedure = [&](std::size_t position) { return eval(sub_procedures[position], d, env, level); };
        return fuzzmodel::evaluate_model(f, f.root, lookup, sub_procedures.size(), sub_procedure);
    }
};

// ---------------------------------------------------------------------------
// The generator.

constexpr double kCostLimit = 4000;

// Draws each procedure twice over, as the engine's object and as the model's Plan. The caller
// appends to registered after an accepted add, and reference() relies on that list being current.
struct Generator {
    FuzzedDataProvider& fdp;
    Model& model;
    std::vector<ProcedureIndex> registered;  // in order of adding

    // The reference leads into the pool itself. Once the input runs out the draw returns its lower
    // bound, so the first element is picked.
    template <class T, std::size_t N>
    const T& pick(const T (&pool)[N]) {
        return pool[fdp.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
    }
    // True one time in one_in. With no input left the draw gives 1, so the answer is then true.
    bool coin(int one_in = 2) { return fdp.ConsumeIntegralInRange<int>(1, one_in) == 1; }

    // Mostly a registered index, now and then one that is not.
    ProcedureIndex reference() {
        // Eleven times in twelve one of the last eight registered procedures is taken, once there
        // is one.
        if (!registered.empty() && !coin(12)) {
            // favour recent procedures, so that programs grow deep
            const std::size_t back = fdp.ConsumeIntegralInRange<std::size_t>(0, std::min<std::size_t>(registered.size() - 1, 7));
            return registered[registered.size() - 1 - back];
        }
        // Half of these come from the small range new_index mostly uses, so the index may well be
        // registered after all; the model decides that when the procedure is added.
        return coin() ? fdp.ConsumeIntegralInRange<ProcedureIndex>(0, 63) : fdp.ConsumeIntegral<ProcedureIndex>();
    }
    // One time in eight a taken index is chosen on purpose, to provoke the refusal of duplicates.
    // The range 0 to 63 also repeats by chance over up to 48 adds.
    ProcedureIndex new_index() {
        switch (fdp.ConsumeIntegralInRange<int>(0, 7)) {
            case 0: return registered.empty() ? 0 : registered[fdp.ConsumeIntegralInRange<std::size_t>(0, registered.size() - 1)];
            case 1: return fdp.ConsumeIntegral<ProcedureIndex>();
            default: return fdp.ConsumeIntegralInRange<ProcedureIndex>(0, 63);
        }
    }

    std::string variable_text(const std::string& name) {
        // A name with a space cannot stand bare in a formula, so only the two quoted forms are
        // offered for it.
        const bool plain = name.find(' ') == std::string::npos && !name.empty();
        switch (fdp.ConsumeIntegralInRange<int>(0, plain ? 2 : 1)) {
            case 0: return "'" + name + "'";
            case 1: return "\"" + name + "\"";
            default: return name;
        }
    }

    // A formula text over variables, literals and references #1..#(subs+1).
    void formula_text(std::string& out, int depth, std::size_t subs) {
        // Beyond depth 3 only the three leaf choices remain, so the nesting stays bounded. With no
        // input left the draw is 0, a literal, which also ends the recursion.
        const int choice = fdp.ConsumeIntegralInRange<int>(0, depth > 3 ? 2 : 6);
        switch (choice) {
            case 0: out += pick(kLiterals); return;
            case 1: out += variable_text(pick(kVariables)); return;
            case 2:
                // Without sub-procedures one draw in four becomes a literal; the others still
                // write a reference, which then names none.
                if (subs == 0 && coin(4)) {
                    out += pick(kLiterals);
                    return;
                }
                out += coin() ? "#" : "$";
                // One more than the count is allowed: with 2 sub-procedures, #3 can appear and
                // refers to nothing.
                out += std::to_string(fdp.ConsumeIntegralInRange<std::size_t>(1, subs + 1));
                return;
            case 3:
                out += "-";
                formula_text(out, depth + 1, subs);
                return;
            case 4:
                out += "(";
                formula_text(out, depth + 1, subs);
                out += ")";
                return;
            // Covers choices 5 and 6, so an operator is twice as likely as a minus sign or
            // parentheses. No parentheses are added, which leaves precedence and grouping to the
            // two parsers.
            default:
                formula_text(out, depth + 1, subs);
                out += pick(kOperators);
                formula_text(out, depth + 1, subs);
                return;
        }
    }
    static constexpr const char* kLiterals[] = {"0", "1", "2.5", "1e3", "0.1", "3", "007", "1e400"};
    static constexpr const char* kOperators[] = {" + ", "-", " * ", "/", " - "};

    // Parses one text with both the engine and the model, which must agree on whether it is valid.
    // Both trees are returned, so that each side later evaluates its own.
    std::optional<std::pair<formulae::Formula, fuzzmodel::ModelFormula>> formula(std::size_t subs) {
        std::string text;
        // One text in sixteen is raw input, so that malformed formulas reach the parsers too.
        if (coin(16)) {
            text = fdp.ConsumeRandomLengthString(64);
        } else {
            formula_text(text, 0, subs);
        }
        formulae::ParseOutcome parsed = formulae::from_code(text);
        fuzzmodel::ModelFormula m = fuzzmodel::parse_model(text);
        FUZZ_CHECK(parsed.formula.has_value() == m.ok);
        if (!parsed.formula) return std::nullopt;
        return std::make_pair(std::move(*parsed.formula), std::move(m));
    }

    std::vector<std::pair<std::string, double>> bindings() {
        std::vector<std::pair<std::string, double>> pairs;
        // One list in eight has 15 to 22 pairs and the others at most 3. Names are drawn with
        // repeats, so a list can bind the same variable twice.
        const std::size_t n = coin(8) ? fdp.ConsumeIntegralInRange<std::size_t>(15, 22) : fdp.ConsumeIntegralInRange<std::size_t>(0, 3);
        for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(pick(kVariables), pick(kNumbers));
        return pairs;
    }
    // Order and repeated names are passed on as drawn, so Bindings has to settle duplicates the
    // way with_pairs does.
    static Bindings to_bindings(const std::vector<std::pair<std::string, double>>& pairs) {
        std::vector<std::pair<Name, double>> named;
        for (const auto& [k, v] : pairs) named.emplace_back(Name(k), v);
        return Bindings(std::move(named));
    }

    // Returns the engine's condition and the model's plan built from the same draws. The range 0
    // to 5 follows PredicateKind and has to grow with it.
    std::pair<Condition, PredicatePlan> predicate() {
        PredicatePlan s{};
        s.kind = static_cast<PredicateKind>(fdp.ConsumeIntegralInRange<int>(0, 5));
        switch (s.kind) {
            case PredicateKind::Validity:
            case PredicateKind::StartDate: {
                if (coin()) s.lower_date = pick(kDates);
                // Bounds are drawn independently, so the upper one can lie before the lower; such
                // a range matches nothing.
                if (coin()) s.upper_date = pick(kDates);
                const auto subject =
                    s.kind == PredicateKind::Validity ? Condition::Subject::DemandDate : Condition::Subject::StartDate;
                return {Condition::date_in_range(subject, s.lower_date, s.upper_date), s};
            }
            case PredicateKind::Quantity: {
                if (coin()) s.lower_q = pick(kQuantities);
                if (coin()) s.upper_q = pick(kQuantities);
                return {Condition::quantity_in_range(s.lower_q, s.upper_q), s};
            }
            case PredicateKind::AttributeInRange:
                s.attribute = pick(kAttributes);
                if (coin()) s.lower = typed_value(fdp.ConsumeIntegralInRange<int>(0, kTypedValues - 1));
                if (coin()) s.upper = typed_value(fdp.ConsumeIntegralInRange<int>(0, kTypedValues - 1));
                return {Condition::attribute_in_range(Name(s.attribute), s.lower, s.upper), s};
            case PredicateKind::MatchesAttributes:
                s.attribute = pick(kAttributes);
                s.lower = typed_value(fdp.ConsumeIntegralInRange<int>(0, kTypedValues - 1));
                return {Condition::attribute_is(Name(s.attribute), *s.lower), s};
            case PredicateKind::Otherwise: return {Condition::always(), s};
        }
        return {Condition::always(), s};
    }

    // Must read the same fields as ConditionPlan::holds, such as start for a date equality;
    // otherwise engine and model would test different things.
    static Condition condition_of(const ConditionPlan& s) {
        using K = ConditionKind;
        using Subject = Condition::Subject;
        switch (s.kind) {
            case K::DemandDateInRange: return Condition::date_in_range(Subject::DemandDate, s.start, s.end);
            case K::DemandDateIs: return Condition::date_is(Subject::DemandDate, s.start);
            case K::StartDateInRange: return Condition::date_in_range(Subject::StartDate, s.start, s.end);
            case K::StartDateIs: return Condition::date_is(Subject::StartDate, s.start);
            case K::QuantityInRange: return Condition::quantity_in_range(s.min, s.max);
            case K::QuantityIs: return Condition::quantity_is(s.min);
            case K::AttributeInRange: return Condition::attribute_in_range(Name(s.attribute), s.lower, s.upper);
            case K::AttributeIs: return Condition::attribute_is(Name(s.attribute), s.lower);
        }
        return Condition::always();
    }

    // Draws each field whatever the kind. The matrix generator relies on it when it turns a
    // finished plan into an attribute equality and keeps the value in lower.
    ConditionPlan condition() {
        ConditionPlan s{};
        s.kind = static_cast<ConditionKind>(fdp.ConsumeIntegralInRange<int>(0, 7));
        s.start = pick(kDates);
        s.end = pick(kDates);
        s.min = pick(kQuantities);
        s.max = pick(kQuantities);
        s.attribute = pick(kAttributes);
        s.lower = typed_value(fdp.ConsumeIntegralInRange<int>(0, kTypedValues - 1));
        s.upper = typed_value(fdp.ConsumeIntegralInRange<int>(0, kTypedValues - 1));
        return s;
    }

    // An unregistered index counts as 1. The add that refers to it is refused, so that figure
    // never reaches an execution.
    double cost_of(ProcedureIndex index) const {
        auto it = model.procedures.find(index);
        return it == model.procedures.end() ? 1 : it->second.cost;
    }

    // One procedure and what the model keeps of it; nullopt when its formula
    // does not parse.
    std::optional<std::pair<Procedure, Plan>> procedure() {
        Plan s;
        // The range follows the variant's size, so a kind added to Procedure is drawn at once;
        // without a case below it ends in nullopt.
        s.kind = fdp.ConsumeIntegralInRange<std::size_t>(0, std::variant_size_v<Procedure> - 1);
        // Sets the cost instead of adding to it, so it suits kinds with exactly one sub-procedure.
        auto sub = [&] {
            const ProcedureIndex i = reference();
            s.sub_procedures.push_back(i);
            s.cost = 1 + cost_of(i);
            return SubProcedure{i, 0};
        };
        switch (s.kind) {
            case K<kinds::ReturnConstant>:
                s.number = pick(kNumbers);
                return std::make_pair(Procedure{kinds::ReturnConstant{s.number}}, s);
            case K<kinds::ReturnUndefined>:
                if (coin()) s.title = coin() ? std::string(pick(kVariables)) : fdp.ConsumeRandomLengthString(8);
                return std::make_pair(Procedure{kinds::ReturnUndefined{s.title}}, s);
            case K<kinds::GetAttribute>:
                s.name = pick(kAttributes);
                return std::make_pair(Procedure{kinds::GetAttribute{Name(s.name)}}, s);
            case K<kinds::GetVariable>:
                s.name = pick(kVariables);
                s.number = pick(kNumbers);
                return std::make_pair(Procedure{kinds::GetVariable{Name(s.name), s.number}}, s);
            case K<kinds::Round>: {
                // Half of the draws use the whole byte, so digit counts up to 255 occur next to
                // the usual ones.
                s.digits = coin() ? fdp.ConsumeIntegralInRange<std::uint8_t>(0, 4) : fdp.ConsumeIntegral<std::uint8_t>();
                s.method = static_cast<RoundingMethod>(fdp.ConsumeIntegralInRange<int>(0, 2));
                // Called before make_pair, because it changes s and make_pair copies s. Within one
                // call the order of arguments is unspecified, and the copy could lack the
                // reference and its cost.
                const SubProcedure r = sub();
                return std::make_pair(Procedure{kinds::Round{s.digits, s.method, r}}, s);
            }
            case K<kinds::Ceil>: {
                const SubProcedure r = sub();
                return std::make_pair(Procedure{kinds::Ceil{r}}, s);
            }
            case K<kinds::Floor>: {
                const SubProcedure r = sub();
                return std::make_pair(Procedure{kinds::Floor{r}}, s);
            }
            case K<kinds::SetEnv>:
            case K<kinds::SetFallback>: {
                s.env = bindings();
                const SubProcedure r = sub();
                if (s.kind == K<kinds::SetEnv>) return std::make_pair(Procedure{kinds::SetEnv{to_bindings(s.env), r}}, s);
                return std::make_pair(Procedure{kinds::SetFallback{to_bindings(s.env), r}}, s);
            }
            case K<kinds::MatchBranch>:
            case K<kinds::MatchBacktrackingBranch>: {
                std::vector<Branch> branches;
                const std::size_t n = fdp.ConsumeIntegralInRange<std::size_t>(0, 4);
                for (std::size_t i = 0; i < n; ++i) {
                    auto [made_predicate, plan] = predicate();
                    const ProcedureIndex target = reference();
                    s.branches.emplace_back(plan, target);
                    // The costs of all targets add up, since a backtracking branch may run each of
                    // them before it gives up.
                    s.cost += cost_of(target);
                    branches.push_back({std::move(made_predicate), SubProcedure{target, 0}});
                }
                if (s.kind == K<kinds::MatchBranch>) return std::make_pair(Procedure{kinds::MatchBranch{std::move(branches)}}, s);
                return std::make_pair(Procedure{kinds::MatchBacktrackingBranch{std::move(branches)}}, s);
            }
            case K<kinds::Formula>: {
                // The references are drawn before the text, because the text needs their number to
                // write # references.
                const std::size_t n = fdp.ConsumeIntegralInRange<std::size_t>(0, 4);
                std::vector<SubProcedure> sub_procedures;
                for (std::size_t i = 0; i < n; ++i) {
                    s.sub_procedures.push_back(reference());
                    sub_procedures.push_back({s.sub_procedures.back(), 0});
                }
                auto parsed = formula(n);
                if (!parsed) return std::nullopt;
                s.formula = std::move(parsed->second);
                for (const auto& node : s.formula.nodes) {
                    // Each mention counts, because each one may evaluate its target again: "#1 +
                    // #1" over a target of cost 10 costs 1 + 10 + 10 = 21. References are numbered
                    // from 1, and those past the list add nothing.
                    if (node.kind == fuzzmodel::Node::Sub && node.sub - 1 < n) s.cost += cost_of(s.sub_procedures[node.sub - 1]);
                }
                if (s.formula.depth() > 200) return std::nullopt;
                return std::make_pair(Procedure{kinds::Formula{std::move(parsed->first), std::move(sub_procedures)}}, s);
            }
            case K<kinds::Identity>: {
                const SubProcedure r = sub();
                return std::make_pair(Procedure{kinds::Identity{r}}, s);
            }
            case K<kinds::Matrix>: {
                MatrixRows rows;
                const std::size_t n = fdp.ConsumeIntegralInRange<std::size_t>(0, 6);
                // Often every row tests one attribute for equality, as price
                // tables by product do.
                const bool guarded = coin(3);
                // One attribute for the whole table; the rows differ in the value they compare it
                // with.
                const std::string guard = pick(kAttributes);
                // Conditions go into a shared pool and the row refers to them by position, which
                // is what lets a later row reuse them.
                const auto add_condition = [&](const ConditionPlan& cs) {
                    rows.conditions.push_back(condition_of(cs));
                    rows.add_condition(static_cast<std::uint32_t>(rows.conditions.size() - 1));
                };
                const auto add_bindings = [&](const std::vector<std::pair<std::string, double>>& pairs, bool is_default) {
                    for (const auto& [k, v] : pairs) {
                        rows.bindings.push_back({Name(k), v, is_default});
                        rows.add_binding(static_cast<std::uint32_t>(rows.bindings.size() - 1));
                    }
                };
                for (std::size_t i = 0; i < n; ++i) {
                    RowPlan plan;
                    if (i > 0 && coin(4)) {
                        // The conditions of the row before, shared as a table's
                        // rows share the cells they repeat.
                        plan.conditions = s.rows.back().conditions;
                        const std::span<const std::uint32_t> before = rows.conditions_of(i - 1);
                        // The span views the list that add_condition extends, so the positions are
                        // copied out before the first one is added.
                        for (const std::uint32_t c : std::vector<std::uint32_t>(before.begin(), before.end())) rows.add_condition(c);
                    } else {
                        const std::size_t conditions = fdp.ConsumeIntegralInRange<std::size_t>(0, 3);
                        // 99 lies beyond any j and means no guard in this row; in a guarded table
                        // that is about one row in eight.
                        const std::size_t guard_at = guarded && !coin(8) ? fdp.ConsumeIntegralInRange<std::size_t>(0, conditions) : 99;
                        // Runs one step past the ordinary conditions so that the guard can also
                        // come last: with 2 conditions and guard_at = 2, both come first and the
                        // guard follows.
                        for (std::size_t j = 0; j <= conditions; ++j) {
                            if (j == guard_at) {
                                ConditionPlan cs = condition();
                                cs.kind = ConditionKind::AttributeIs;
                                cs.attribute = guard;
                                add_condition(cs);
                                plan.conditions.push_back(std::move(cs));
                            }
                            if (j == conditions) break;
                            ConditionPlan cs = condition();
                            add_condition(cs);
                            plan.conditions.push_back(std::move(cs));
                        }
                    }
                    plan.variables = bindings();
                    plan.defaults = bindings();
                    add_bindings(plan.variables, false);
                    add_bindings(plan.defaults, true);
                    MatrixRows::Result result;
                    // Set on both sides before the formula is tried, so a text that does not parse
                    // leaves engine and model with the same constant.
                    plan.constant = result.constant = pick(kNumbers);
                    if (coin()) {
                        auto parsed = formula(0);
                        if (parsed && parsed->second.depth() <= 200) {
                            result.formula = std::make_shared<const formulae::Formula>(std::move(parsed->first));
                            plan.formula = std::move(parsed->second);
                        }
                    }
                    rows.results.push_back(std::move(result));
                    // Closes the row with the position of its result, so it comes after the row's
                    // conditions, bindings and result have been added.
                    rows.end_row(static_cast<std::uint32_t>(rows.results.size() - 1));
                    s.rows.push_back(std::move(plan));
                }
                return std::make_pair(Procedure{kinds::Matrix{MatrixTable::from_rows(rows)}}, s);
            }
        }
        return std::nullopt;
    }
};

// ---------------------------------------------------------------------------

struct Seen {
    bool defined;
    double value;
    // The text is held by value, so it can still be compared after the VM that produced it is
    // gone.
    std::string annotation;
};

bool same_double(double a, double b) {
    // Any two NaNs count as the same, whatever their bits. Other values must agree in each bit, so
    // 0.0 and -0.0 differ.
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void check_same(const Seen& a, const Seen& b);

// Executes by index, and by slot as batches do; both must agree.
Seen execute(const VM& vm, const UnitaryDemand& demand, ProcedureIndex entry) {
    const Outcome o = vm.execute(demand, entry);
    // A top-level execution has no branch left to catch a backtracking signal, so anything but a
    // result is a failure here.
    FUZZ_CHECK_MSG(o.flow == Flow::Result, "execution of %llu ended in flow %d", static_cast<unsigned long long>(entry),
                   static_cast<int>(o.flow));
    const Seen seen{o.result.defined, o.result.value, o.result.annotation_text()};
    const std::optional<std::uint32_t> slot = vm.slot_of(entry);
    FUZZ_CHECK(slot.has_value() && *slot < vm.size());
    const Outcome by_slot = vm.execute_slot(demand, *slot);
    FUZZ_CHECK(by_slot.flow == Flow::Result);
    check_same({by_slot.result.defined, by_slot.result.value, by_slot.result.annotation_text()}, seen);
    // Explained, the same result, and a trace whose first step is the entry's
    // and whose steps nest one level at a time.
    Trace trace;
    const Outcome explained = vm.explain(demand, entry, trace);
    FUZZ_CHECK(explained.flow == Flow::Result);
    check_same({explained.result.defined, explained.result.value, explained.result.annotation_text()}, seen);
    const std::vector<TraceStep>& steps = trace.steps();
    FUZZ_CHECK(!steps.empty() && steps[0].slot == *slot && steps[0].depth == 0);
    FUZZ_CHECK(steps[0].outcome.flow == Flow::Result && steps[0].outcome.result.annotation_text() == seen.annotation);
    for (std::size_t i = 1; i < steps.size(); ++i) {
        // The first step alone has depth 0, and a step goes at most one level deeper than the one
        // before: 0, 1, 2, 1 passes and 0, 2 does not.
        FUZZ_CHECK(steps[i].depth >= 1 && steps[i].depth <= steps[i - 1].depth + 1);
        FUZZ_CHECK(steps[i].slot < vm.size());
    }
    return seen;
}

void check_same(const Seen& a, const Seen& b) {
    FUZZ_CHECK(a.defined == b.defined);
    // Only the part that counts is compared: the number of a defined result, the text of an
    // undefined one.
    if (a.defined) {
        FUZZ_CHECK_MSG(same_double(a.value, b.value), "%a vs %a", a.value, b.value);
    } else {
        FUZZ_CHECK_MSG(a.annotation == b.annotation, "'%s' vs '%s'", a.annotation.c_str(), b.annotation.c_str());
    }
}

struct Record {
    ProcedureIndex entry;
    // Position in the demands vector, which no longer changes once records are made.
    std::size_t demand;
    Seen seen;
};

// A chain far deeper than the main thread's stack allows: evaluating it there
// must end in an error (the caller then moves to a thread with a large
// stack), never overflow; on such a thread it must give the value.
void check_deep_chain() {
    constexpr std::size_t kDepth = 200000;
    VM vm;
    FUZZ_CHECK(!vm.add_procedure(0, kinds::ReturnConstant{2.5}));
    for (ProcedureIndex i = 1; i < kDepth; ++i) {
        // Three kinds take turns, so the evaluation goes down through each of them. The first
        // Ceil, at index 2, turns 2.5 into 3.0, and the steps above it leave that as it is.
        Procedure p = i % 3 == 0 ? Procedure{kinds::Identity{{i - 1, 0}}}
                    : i % 3 == 1 ? Procedure{kinds::SetEnv{Bindings({{Name("x"), 1.0}}), {i - 1, 0}}}
                                 : Procedure{kinds::Ceil{{i - 1, 0}}};
        FUZZ_CHECK(!vm.add_procedure(i, std::move(p)));
    }
    UnitaryDemand demand;
    const Outcome here = vm.execute(demand, kDepth - 1);
    // How much stack the calling thread has is not known here, so both an error and the right
    // value pass.
    FUZZ_CHECK(here.flow == Flow::Error || (here.is_result() && here.result.defined && here.result.value == 3.0));

    struct Job {
        const VM* vm;
        const UnitaryDemand* demand;
        Outcome outcome;
    } job{&vm, &demand, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Two gigabytes for 200000 nested evaluations leave each about 10 KB.
    pthread_attr_setstacksize(&attr, std::size_t(2) << 30);
    pthread_t thread;
    FUZZ_CHECK(pthread_create(&thread, &attr, [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        j->outcome = j->vm->execute(*j->demand, kDepth - 1);
        return nullptr;
    }, &job) == 0);
    // The job lives on this function's stack, so the thread must have ended before its outcome is
    // read or the function returns.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    FUZZ_CHECK(job.outcome.is_result() && job.outcome.result.defined && job.outcome.result.value == 3.0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Runs once per process, before any input.
    check_deep_chain();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    Model model;
    Generator gen{fdp, model, {}};

    // Demands.
    std::vector<UnitaryDemand> demands;
    std::vector<ModelDemand> model_demands;
    const std::size_t demand_count = fdp.ConsumeIntegralInRange<std::size_t>(1, 3);
    for (std::size_t i = 0; i < demand_count; ++i) {
        UnitaryDemand d;
        ModelDemand m;
        // One draw sets both demands, so engine and model always see the same values.
        m.date = d.date = gen.pick(kDates);
        m.start_date = d.start_date = gen.pick(kDates);
        m.quantity = d.quantity = gen.pick(kQuantities);
        const std::size_t attrs = fdp.ConsumeIntegralInRange<std::size_t>(0, 5);
        // Half of the demands reserve room first, so the attribute list is filled both with and
        // without growing.
        if (gen.coin()) d.attrs.reserve(attrs);
        for (std::size_t j = 0; j < attrs; ++j) {
            const std::string name = gen.pick(kAttributes);
            const TypedValue value = typed_value(fdp.ConsumeIntegralInRange<int>(0, kTypedValues - 1));
            // The same name can be drawn twice. The model's map then keeps the later value, and
            // set has to do the same.
            d.attrs.set(Name(name), value);
            m.attrs[name] = value;
        }
        demands.push_back(std::move(d));
        model_demands.push_back(std::move(m));
    }

    // Held by pointer so that it can be destroyed at the end while the copy lives on.
    auto vm = std::make_unique<VM>(fdp.ConsumeIntegralInRange<std::size_t>(0, 20));
    std::vector<ProcedureIndex> tried;  // every index an add was attempted at
    std::vector<Record> records;
    const std::size_t procedures = fdp.ConsumeIntegralInRange<std::size_t>(1, 48);
    // Stops once the input is used up, since further procedures would be built from the same
    // fallback draws.
    for (std::size_t n = 0; n < procedures && fdp.remaining_bytes() > 0; ++n) {
        const ProcedureIndex index = gen.new_index();
        auto made = gen.procedure();
        // Nothing was offered to the VM, so the index does not count as tried.
        if (!made) continue;
        auto& [procedure, plan] = *made;

        // What the registry must answer: the first missing sub-procedure in
        // checking order, then a taken index.
        std::optional<VMError> expected;
        std::vector<ProcedureIndex> checked = plan.sub_procedures;
        // For these two kinds the references come from the branches. The numbers are positions in
        // the Procedure variant, so they have to follow if its order changes.
        if (plan.kind == 9 || plan.kind == 10) {
            checked.clear();
            for (const auto& b : plan.branches) checked.push_back(b.second);
        }
        for (ProcedureIndex i : checked) {
            if (!model.procedures.count(i)) {
                expected = VMError{VMError::Kind::MissingProcedure, i};
                break;
            }
        }
        // A missing sub-procedure is reported before a taken index. A procedure that names its own
        // new index gets the missing error, since that index is not registered yet.
        if (!expected && model.procedures.count(index)) expected = VMError{VMError::Kind::DuplicatedProcedure, index};

        tried.push_back(index);
        const std::size_t size_before = vm->size();
        const std::optional<VMError> error = vm->add_procedure(index, std::move(procedure));
        FUZZ_CHECK(error.has_value() == expected.has_value());
        if (error) {
            FUZZ_CHECK(error->kind == expected->kind && error->index == expected->index);
            FUZZ_CHECK(vm->size() == size_before);
            // Checks each index tried so far, so a refused add that registered its own index or
            // dropped another would be noticed.
            for (ProcedureIndex i : tried) FUZZ_CHECK(vm->has_procedure(i) == (model.procedures.count(i) != 0));
            continue;
        }
        FUZZ_CHECK(vm->size() == size_before + 1);
        FUZZ_CHECK(vm->has_procedure(index));
        // The model learns of a procedure only after the VM accepted it. The plan is moved from
        // here, so code below reads it through the model.
        model.procedures.emplace(index, std::move(plan));
        gen.registered.push_back(index);

        // Costly procedures stay registered and can be referred to, but are not run. If each
        // formula is "#1 + #1" over the one before, costs go 1, 3, 7 and so on, and the eleventh
        // such formula reaches 4095, past the limit.
        if (model.procedures.at(index).cost > kCostLimit) continue;
        for (std::size_t d = 0; d < demands.size(); ++d) {
            const Seen seen = execute(*vm, demands[d], index);
            // Starts with no variables and at level 0, where a search without a match ends in an
            // undefined result and not in the signal.
            const MResult m = model.eval(index, model_demands[d], {}, 0);
            FUZZ_CHECK(m.flow == MResult::Result);
            check_same(seen, {m.defined, m.value, m.annotation});
            records.push_back({index, d, seen});
        }
    }

    // An unregistered entry is an error, never a crash.
    ProcedureIndex missing = 0;
    while (model.procedures.count(missing)) ++missing;
    // At least one demand is always drawn, so the first one exists.
    FUZZ_CHECK(vm->execute(demands[0], missing).flow == Flow::Error);
    FUZZ_CHECK(!vm->slot_of(missing).has_value());

    // Nothing added later, and no refused add, changed an earlier result; a
    // copy gives the same results, also once the original is gone.
    VM copy = *vm;
    FUZZ_CHECK(copy.size() == vm->size());
    for (const Record& r : records) {
        // Each record is run again after the last add, on the original and on the copy, and
        // compared with what was seen right after its own add.
        check_same(execute(*vm, demands[r.demand], r.entry), r.seen);
        check_same(execute(copy, demands[r.demand], r.entry), r.seen);
    }
    // If the copy still pointed into the original, the executions that follow would read freed
    // memory, which AddressSanitizer reports.
    vm.reset();
    for (const Record& r : records) check_same(execute(copy, demands[r.demand], r.entry), r.seen);
    return 0;
}
