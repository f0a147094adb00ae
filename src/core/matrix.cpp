/*
 * Collects matrix rows in shared column lists and compiles them into a table. While building, a
 * row stays open until it is ended, and its cells are whatever was added since the previous row's
 * end. Appending joins two sets of rows by shifting the positions of the second. Compiling hands
 * the conditions to the condition table first, because the order it stores rows in decides the
 * order of the results, then resolves each formula variable of each row into one flat array.
 */
#include "core/matrix.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace quorvel {
namespace {

// Room for `extra` more items, growing geometrically so that adding rows one
// at a time stays linear.
template <class T>
void make_room(std::vector<T>& v, std::size_t extra) {
    const std::size_t needed = v.size() + extra;
    if (needed > v.capacity()) v.reserve(std::max(needed, 2 * v.capacity()));
}

template <class T>
void move_onto(std::vector<T>& to, std::vector<T>& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

// Only the open row is scanned, from the end of the last finished one. A repeat overwrites the
// position in place, while a variable and a default of the same name may both stay.
void MatrixRows::add_binding(std::uint32_t binding) {
    const std::uint32_t begin = rows.empty() ? 0 : rows.back().bindings_end;
    const Binding& added = bindings[binding];
    for (std::size_t i = begin; i < row_bindings.size(); ++i) {
        const Binding& known = bindings[row_bindings[i]];
        if (known.is_default == added.is_default && known.name == added.name) {
            row_bindings[i] = binding;
            return;
        }
    }
    row_bindings.push_back(binding);
}

// Only ends are stored, as a row begins where the previous one ended. If row 0 ends at 2
// conditions and row 1 at 5, row 1 owns positions 2 to 4; equal ends mean a row without
// conditions.
void MatrixRows::end_row(std::uint32_t result) {
    rows.push_back(Row{static_cast<std::uint32_t>(row_conditions.size()), static_cast<std::uint32_t>(row_bindings.size()),
                       result});
}

void MatrixRows::append(MatrixRows&& other) {
    // Checked before anything changes, so a refusal leaves both sides intact and the 32-bit casts
    // and sums below cannot wrap.
    if (std::max({conditions.size() + other.conditions.size(), bindings.size() + other.bindings.size(),
                  results.size() + other.results.size(), row_conditions.size() + other.row_conditions.size(),
                  row_bindings.size() + other.row_bindings.size(), rows.size() + other.rows.size()}) > kMaxEntries)
        throw std::length_error("a matrix has too many rows");
    if (rows.empty() && conditions.empty() && bindings.empty() && results.empty()) {
        // The common case of a builder filled in one call: taken as it is.
        *this = std::move(other);
        return;
    }
    // Every allocation first: past them nothing throws.
    make_room(conditions, other.conditions.size());
    make_room(bindings, other.bindings.size());
    make_room(results, other.results.size());
    make_room(row_conditions, other.row_conditions.size());
    make_room(row_bindings, other.row_bindings.size());
    make_room(rows, other.rows.size());

    // The bases must be read before the lists grow. With 3 conditions already here, position 0 in
    // the other list becomes 3.
    const auto condition_base = static_cast<std::uint32_t>(conditions.size());
    const auto binding_base = static_cast<std::uint32_t>(bindings.size());
    const auto result_base = static_cast<std::uint32_t>(results.size());
    const auto conditions_end = static_cast<std::uint32_t>(row_conditions.size());
    const auto bindings_end = static_cast<std::uint32_t>(row_bindings.size());
    move_onto(conditions, other.conditions);
    move_onto(bindings, other.bindings);
    move_onto(results, other.results);
    for (const std::uint32_t c : other.row_conditions) row_conditions.push_back(condition_base + c);
    for (const std::uint32_t b : other.row_bindings) row_bindings.push_back(binding_base + b);
    // Row ends count entries of the per-row lists, so they shift by those lists' old lengths, not
    // by the number of distinct conditions or bindings.
    for (const Row& row : other.rows)
        rows.push_back(Row{conditions_end + row.conditions_end, bindings_end + row.bindings_end, result_base + row.result});
    other = MatrixRows();
}

MatrixTable MatrixTable::from_rows(const MatrixRows& rows) {
    MatrixTable table;
    std::vector<std::span<const std::uint32_t>> conditions;
    conditions.reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) conditions.push_back(rows.conditions_of(r));
    table.conditions = ConditionTable::compile(rows.conditions, conditions);

    // Each distinct text is kept once: results mostly share the very same
    // parsed formula, and formulas parsed apart are matched by text (the keys
    // are the results' own texts, which outlive the map).
    std::unordered_map<std::string_view, std::uint32_t> by_text;
    // Neighbouring results that share one formula object reuse the last position without hashing
    // its text again.
    const formulae::Formula* last = nullptr;
    std::uint32_t last_position = kConstant;
    std::vector<std::uint32_t> formula_of_result(rows.results.size(), kConstant);
    for (std::size_t i = 0; i < rows.results.size(); ++i) {
        const formulae::Formula* formula = rows.results[i].formula.get();
        if (formula == nullptr) continue;
        if (formula != last) {
            auto [it, added] = by_text.try_emplace(formula->code, static_cast<std::uint32_t>(table.formulas.size()));
            if (added) table.formulas.push_back(*formula);
            last = formula;
            last_position = it->second;
        }
        formula_of_result[i] = last_position;
    }

    const std::vector<std::uint32_t>& order = table.conditions.order();
    table.results.reserve(rows.size());
    std::size_t variables = 0;
    // Counts the variables of all rows, so that the flat array is allocated once.
    for (const MatrixRows::Row& row : rows.rows)
        if (formula_of_result[row.result] != kConstant) variables += table.formulas[formula_of_result[row.result]].variables.size();
    table.variables.reserve(variables);
    for (std::size_t stored = 0; stored < rows.size(); ++stored) {
        // An empty order means the rows are stored as given. With order {2, 0, 1}, stored row 0
        // takes its result and bindings from given row 2.
        const auto number = static_cast<std::uint32_t>(order.empty() ? stored : order[stored]);
        const std::uint32_t given = rows.rows[number].result;
        // The start in the variable array is taken before this row's variables are pushed; the
        // loop below must add exactly one for each formula variable, in the formula's order, since
        // they are read by position.
        Result result{formula_of_result[given], static_cast<std::uint32_t>(table.variables.size()), number,
                      rows.results[given].constant};
        if (result.formula != kConstant) {
            const std::span<const std::uint32_t> bindings = rows.bindings_of(number);
            for (const Name& name : table.formulas[result.formula].variables) {
                // The row's variable wins over its default.
                Variable v;
                for (const std::uint32_t b : bindings) {
                    const MatrixRows::Binding& binding = rows.bindings[b];
                    if (!(binding.name == name)) continue;
                    if (!binding.is_default) {
                        v = {Variable::Kind::Value, binding.value};
                        break;
                    }
                    // No break here, as a variable of the same name may follow: a default of 5 and
                    // then a variable of 7 give 7.
                    v = {Variable::Kind::Default, binding.value};
                }
                table.variables.push_back(v);
            }
        }
        table.results.push_back(result);
    }
    return table;
}

}  // namespace quorvel
