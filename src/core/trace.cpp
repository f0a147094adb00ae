/*
 * Records an evaluation as a flat list of steps, in the order procedures are entered. Entering
 * appends a step, links it to the innermost open step as its parent, notes what the procedure is
 * about to choose and marks the step open; leaving stores the outcome and closes it. Calls must
 * nest, because leaving closes the latest open step whichever position it is given. Steps are
 * handed out as positions, not references, since the list may move them as it grows.
 */
#include "core/trace.h"

#include <type_traits>
#include <variant>

#include "core/vm.h"

namespace quorvel {
namespace {

// The demand's values of the attributes a table of conditions reads, as the
// keys its tests compare.
std::vector<ValueKey> attribute_keys(const ConditionTable& table, const UnitaryDemand& demand) {
    // One key per attribute, in the table's own order; a missing attribute keeps its place as an
    // absent key. Texts become ranks within this table, so the keys fit no other table.
    std::vector<ValueKey> keys;
    keys.reserve(table.attributes().size());
    for (const Name& name : table.attributes()) {
        const TypedValue* value = demand.attr(name);
        keys.push_back(value ? table.texts().key(*value) : ValueKey::absent());
    }
    return keys;
}

// A failed lookup leaves an empty entry, so that entries still line up with the formula's variable
// list.
std::vector<std::optional<double>> variables_seen(const formulae::Formula& formula, const Frame& frame) {
    std::vector<std::optional<double>> values;
    for (const Name& name : formula.variables) {
        double value;
        values.push_back(frame.lookup(name, value) ? std::optional<double>(value) : std::nullopt);
    }
    return values;
}

// What a procedure will choose is found the way its evaluation finds it, by
// the same tests; the recorder only notes it.
void note_choices(TraceStep& step, const Procedure& procedure, const Frame& frame, const UnitaryDemand& demand) {
    // Kinds without a case here leave the step's choice fields at their defaults.
    std::visit(
        [&](const auto& p) {
            using Kind = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<Kind, kinds::MatchBranch> ||
                          std::is_same_v<Kind, kinds::MatchBacktrackingBranch>) {
                const ConditionTable& table = p.compiled.conditions;
                const std::vector<ValueKey> keys = attribute_keys(table, demand);
                const std::vector<std::uint32_t>& order = table.order();
                // Restarting just after each hit finds all holding branches, not only the first.
                // The table may order its conditions differently from the branch list: with an
                // order of 2, 0, 1, a hit at position 1 is recorded as branch 0.
                for (std::size_t i = table.next_holding(demand, keys.data(), 0); i < table.size();
                     i = table.next_holding(demand, keys.data(), i + 1))
                    step.holding.push_back(static_cast<std::uint32_t>(order.empty() ? i : order[i]));
            } else if constexpr (std::is_same_v<Kind, kinds::Matrix>) {
                const MatrixTable& table = p.table;
                const std::vector<ValueKey> keys = attribute_keys(table.conditions, demand);
                const std::size_t position = table.conditions.next_holding(demand, keys.data(), 0);
                // No row matched: the row stays kNone and no variables are noted.
                if (position >= table.results.size()) return;
                const MatrixTable::Result& row = table.results[position];
                step.row = row.number;
                if (const formulae::Formula* formula = table.formula_of(row)) {
                    const MatrixTable::Variable* seen = table.variables_of(row);
                    for (std::size_t i = 0; i < formula->variables.size(); ++i) {
                        double value;
                        step.variables.push_back(MatrixTable::read(seen[i], formula->variables[i], frame, value)
                                                     ? std::optional<double>(value)
                                                     : std::nullopt);
                    }
                }
            } else if constexpr (std::is_same_v<Kind, kinds::Formula>) {
                step.variables = variables_seen(p.as_written(), frame);
            } else if constexpr (std::is_same_v<Kind, kinds::GetVariable>) {
                double value;
                step.bound = frame.lookup(p.variable, value);
            }
        },
        procedure);
}

}  // namespace

std::size_t Trace::enter(const VM& vm, std::uint32_t slot, const Frame& frame, const UnitaryDemand& demand) {
    const std::size_t position = steps_.size();
    TraceStep& step = steps_.emplace_back();
    step.slot = slot;
    step.depth = static_cast<std::uint32_t>(open_.size());
    if (!open_.empty()) {
        // Looked up only after the append, which could have moved the parent.
        TraceStep& parent = steps_[open_.back()];
        ++parent.children;
        parent.last_child = static_cast<std::uint32_t>(position);
    }
    note_choices(step, vm.procedure_at(slot), frame, demand);
    open_.push_back(position);
    return position;
}

void Trace::leave(std::size_t step, const Outcome& outcome) {
    steps_[step].outcome = outcome;
    open_.pop_back();
}

}  // namespace quorvel
