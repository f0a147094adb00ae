#include "core/matrix.h"

#include <string_view>
#include <unordered_map>

namespace quorvel {

MatrixTable MatrixTable::from_rows(std::span<const MatrixRow> rows) {
    MatrixTable table;
    std::vector<std::span<const Condition>> conditions;
    conditions.reserve(rows.size());
    for (const MatrixRow& row : rows) conditions.emplace_back(row.conditions);
    table.conditions = ConditionTable::compile(conditions);

    // Each distinct text is kept once: consecutive rows mostly share the very
    // same parsed formula, and rows parsed apart are matched by text (the
    // keys are the rows' own texts, which outlive the map).
    std::unordered_map<std::string_view, std::uint32_t> by_text;
    const formulae::Formula* last = nullptr;
    std::uint32_t last_position = kConstant;
    const auto position_of = [&](const formulae::Formula& formula) {
        if (&formula == last) return last_position;
        auto [it, added] = by_text.try_emplace(formula.code, static_cast<std::uint32_t>(table.formulas.size()));
        if (added) table.formulas.push_back(formula);
        last = &formula;
        last_position = it->second;
        return last_position;
    };
    std::vector<std::uint32_t> formula_of_row(rows.size(), kConstant);
    for (std::size_t r = 0; r < rows.size(); ++r)
        if (rows[r].formula) formula_of_row[r] = position_of(*rows[r].formula);

    const std::vector<std::uint32_t>& order = table.conditions.order();
    table.results.reserve(rows.size());
    for (std::size_t stored = 0; stored < rows.size(); ++stored) {
        const auto number = static_cast<std::uint32_t>(order.empty() ? stored : order[stored]);
        const MatrixRow& row = rows[number];
        Result result{formula_of_row[number], static_cast<std::uint32_t>(table.variables.size()), number, row.constant};
        if (result.formula != kConstant) {
            for (const Name& name : table.formulas[result.formula].variables) {
                Variable v;
                if (const double* value = row.variables.find(name)) {
                    v = {Variable::Kind::Value, *value};
                } else if (const double* fallback = row.defaults.find(name)) {
                    v = {Variable::Kind::Default, *fallback};
                }
                table.variables.push_back(v);
            }
        }
        table.results.push_back(result);
    }
    return table;
}

}  // namespace quorvel
