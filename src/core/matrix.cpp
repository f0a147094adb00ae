#include "matrix.h"

#include <algorithm>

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
        if (instruction.op != formulae::OpCode::PushVariable) continue;
        const std::uint32_t position = instruction.variable;
        const Name& name = formula.variables[position];
        if (const double* value = variables.find(name)) {
            instruction = formulae::Instruction::push_number(*value);
        } else if (const double* fallback = defaults.find(name)) {
            instruction = formulae::Instruction::push_variable_or(position, *fallback);
        }
    }
}

// Only rows whose guard holds can match, and each demand has one value to
// test, so the rows of one guard value are the only ones an indexed scan
// reads: laid out side by side (each group in row order), with their
// conditions and results, they share cache lines.
void group_rows_by_guard(MatrixTable& table) {
    std::vector<std::uint32_t> order(table.rows.size());
    for (std::uint32_t r = 0; r < order.size(); ++r) order[r] = r;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
        return key_compare(table.rows[x].guard, table.rows[y].guard) < 0;
    });
    std::vector<MatrixTable::Row> rows;
    std::vector<MatrixTable::Condition> conditions;
    std::vector<MatrixTable::Result> results;
    rows.reserve(order.size());
    conditions.reserve(table.conditions.size());
    results.reserve(order.size());
    for (const std::uint32_t r : order) {
        MatrixTable::Row row = table.rows[r];
        const auto begin = static_cast<std::uint32_t>(conditions.size());
        conditions.insert(conditions.end(), table.conditions.begin() + row.begin, table.conditions.begin() + row.end);
        row.begin = begin;
        row.end = static_cast<std::uint32_t>(conditions.size());
        rows.push_back(row);
        results.push_back(std::move(table.results[r]));
    }
    table.rows = std::move(rows);
    table.conditions = std::move(conditions);
    table.results = std::move(results);
}

}  // namespace

MatrixTable MatrixTable::from_rows(std::vector<MatrixRow> rows) {
    MatrixTable table;
    for (const MatrixRow& row : rows)
        for (const MatrixCondition& c : row.conditions) {
            if (!c.is_attribute_condition()) continue;
            table.texts.collect(c.lower);
            if (c.kind == MatrixCondition::Kind::AttributeInRange) table.texts.collect(c.upper);
        }
    table.texts.seal();

    using Kind = MatrixCondition::Kind;
    NameList attributes(table.attributes);
    for (MatrixRow& row : rows) {
        Row head;
        head.begin = static_cast<std::uint32_t>(table.conditions.size());
        for (const MatrixCondition& c : row.conditions) {
            Condition compiled{Test::QuantityIs, 0, {}, {}};
            switch (c.kind) {
                case Kind::DemandDateInRange:
                case Kind::ExecutionDateInRange:
                    compiled.test = c.kind == Kind::DemandDateInRange ? Test::DemandDateInRange : Test::StartDateInRange;
                    compiled.lower = ValueKey::of_date(c.start);
                    compiled.upper = ValueKey::of_date(c.end);
                    break;
                case Kind::DemandDateIs:
                case Kind::ExecutionDateIs:
                    compiled.test = c.kind == Kind::DemandDateIs ? Test::DemandDateIs : Test::StartDateIs;
                    compiled.lower = ValueKey::of_date(c.start);
                    break;
                case Kind::QuantityInRange:
                    compiled.test = Test::QuantityInRange;
                    compiled.lower = ValueKey::of_number(c.min);
                    compiled.upper = ValueKey::of_number(c.max);
                    break;
                case Kind::QuantityIs:
                    compiled.test = Test::QuantityIs;
                    compiled.lower = ValueKey::of_number(c.min);
                    break;
                case Kind::AttributeInRange:
                case Kind::AttributeIs: {
                    compiled.lower = table.texts.key(c.lower);
                    if (c.kind == Kind::AttributeInRange) {
                        compiled.test = Test::AttributeInRange;
                        compiled.upper = table.texts.key(c.upper);
                    } else {
                        compiled.test = c.lower.kind == TypedValue::Kind::Number ? Test::AttributeIsNumber : Test::AttributeIs;
                    }
                    compiled.attribute = attributes.position_of(c.attribute);
                    break;
                }
            }
            if (compiled.test == Test::AttributeIs && head.guard_attribute == kNoGuard) {
                head.guard = compiled.lower;
                head.guard_attribute = compiled.attribute;
            } else {
                table.conditions.push_back(compiled);
            }
        }
        head.end = static_cast<std::uint32_t>(table.conditions.size());
        table.rows.push_back(head);
        if (row.formula) bind_row(*row.formula, row.variables, row.defaults);
        table.results.push_back(Result{std::move(row.formula), row.constant});
    }
    if (!table.rows.empty()) {
        table.common_guard = table.rows.front().guard_attribute;
        for (const Row& row : table.rows)
            if (row.guard_attribute != table.common_guard) table.common_guard = kNoGuard;
    }
    if (table.common_guard != kNoGuard && table.rows.size() >= kIndexedRows) {
        group_rows_by_guard(table);
        for (std::uint32_t r = 0; r < table.rows.size(); ++r) table.guard_index.add(table.rows[r].guard, r);
        table.guard_index.seal();
    }
    return table;
}

}  // namespace quorvel
