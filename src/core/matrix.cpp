#include "core/matrix.h"

namespace quorvel {
namespace {

// Resolves the row's own bindings in its formula once. Seen from the row's
// formula, a row variable is the first with-variables binding on the way to
// the root, so it always wins: it becomes its value. A row default is the
// with-defaults binding farthest from the root, so it counts only when the
// frames around the matrix bind nothing: the variable is read with it as its
// default. Any other variable is read from the frames around the matrix.
void bind_row(formulae::Formula& formula, const Bindings& variables, const Bindings& defaults) {
    for (formulae::Instruction& instruction : formula.program) {
        if (formulae::facts(instruction.op).operand != formulae::Operand::Variable) continue;
        const std::uint32_t position = instruction.position();
        const Name& name = formula.variables[position];
        if (const double* value = variables.find(name)) {
            instruction = formulae::Instruction::push_number(*value);
        } else if (const double* fallback = defaults.find(name)) {
            instruction = formulae::Instruction::push_variable_or(position, *fallback);
        }
    }
}

}  // namespace

MatrixTable MatrixTable::from_rows(std::span<const MatrixRow> rows) {
    MatrixTable table;
    std::vector<std::span<const Condition>> conditions;
    conditions.reserve(rows.size());
    for (const MatrixRow& row : rows) conditions.emplace_back(row.conditions);
    table.conditions = ConditionTable::compile(conditions);

    const std::vector<std::uint32_t>& order = table.conditions.order();
    table.results.reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto number = static_cast<std::uint32_t>(order.empty() ? r : order[r]);
        const MatrixRow& row = rows[number];
        Result result{row.formula, row.constant, number, row.variables, row.defaults};
        if (result.formula) bind_row(*result.formula, row.variables, row.defaults);
        table.results.push_back(std::move(result));
    }
    return table;
}

}  // namespace quorvel
