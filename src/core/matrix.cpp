#include "matrix.h"

#include <unordered_map>

namespace quorvel {

MatrixTable MatrixTable::from_rows(std::vector<MatrixRow> rows) {
    MatrixTable table;
    std::unordered_map<std::string, std::uint32_t> slots;
    for (MatrixRow& row : rows) {
        for (MatrixCondition& condition : row.conditions) {
            if (!condition.is_attribute_condition()) continue;
            auto [it, inserted] = slots.try_emplace(condition.attribute.text, static_cast<std::uint32_t>(table.attributes.size()));
            if (inserted) table.attributes.push_back(condition.attribute);
            condition.attribute_slot = it->second;
        }
    }
    table.rows = std::move(rows);
    return table;
}

}  // namespace quorvel
