#include "matrix.h"

#include <unordered_map>

namespace quorvel {
namespace {

ValueKey date_key(const BareDateTime& d) {
    ValueKey k;
    k.kind = TypedValue::Kind::DateTime;
    k.a = d.seconds;
    k.b = d.nanos;
    return k;
}

ValueKey number_key(double v) {
    ValueKey k;
    k.number = v;
    return k;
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

    std::unordered_map<std::string, std::uint32_t> attribute_positions;
    for (MatrixRow& row : rows) {
        for (const MatrixCondition& c : row.conditions) {
            Condition compiled{c.kind, 0, {}, {}};
            switch (c.kind) {
                case MatrixCondition::Kind::DemandDateInRange:
                case MatrixCondition::Kind::ExecutionDateInRange:
                    compiled.upper = date_key(c.end);
                    [[fallthrough]];
                case MatrixCondition::Kind::DemandDateIs:
                case MatrixCondition::Kind::ExecutionDateIs: compiled.lower = date_key(c.start); break;
                case MatrixCondition::Kind::QuantityInRange:
                    compiled.upper = number_key(c.max);
                    [[fallthrough]];
                case MatrixCondition::Kind::QuantityIs: compiled.lower = number_key(c.min); break;
                case MatrixCondition::Kind::AttributeInRange:
                    compiled.upper = table.texts.key(c.upper);
                    [[fallthrough]];
                case MatrixCondition::Kind::AttributeIs: {
                    compiled.lower = table.texts.key(c.lower);
                    auto [it, inserted] = attribute_positions.try_emplace(
                        c.attribute.text, static_cast<std::uint32_t>(table.attributes.size()));
                    if (inserted) table.attributes.push_back(c.attribute);
                    compiled.attribute = it->second;
                    break;
                }
            }
            table.conditions.push_back(compiled);
        }
        table.row_ends.push_back(static_cast<std::uint32_t>(table.conditions.size()));
        table.results.push_back(
            Result{std::move(row.variables), std::move(row.defaults), std::move(row.formula), row.constant});
    }
    return table;
}

}  // namespace quorvel
