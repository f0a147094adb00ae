// A table's rows as demands: the three field columns and the attribute
// columns of one batch, and the reusable demand a worker fills from a row
// and hands to the engine, which prices it exactly as it prices a
// UnitaryDemand built in Python with the same values.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/demand.h"
#include "core/columns/column.h"

namespace quorvel::columns {

// Rows [0, length) of a batch are rows offset + r of its columns.
struct TableBatch {
    std::int64_t length = 0;
    std::int64_t offset = 0;
    const std::uint8_t* validity = nullptr;  // the batch's own (a struct array's) nulls
    Column date, quantity, start_date;
    std::vector<Column> attributes;  // in the order of the names given to RowDemand
};

// One worker's demand, refilled row after row. A row whose attributes are
// null where the previous row's were not needs a demand of another shape
// (the attribute is absent, not null); the few shapes a table has are kept,
// so that filling a row copies values and allocates nothing. Most rows have
// the shape of the row before: their values are written over its values in
// place, each column read once, and a dictionary entry the demand already
// holds is not copied again. The batches read must stay where they are while
// the RowDemand is used.
class RowDemand {
public:
    explicit RowDemand(const std::vector<Name>& attribute_names) : names_(attribute_names), present_(names_.size()) {}

    // The demand of row `row`, or null when its date, quantity or start
    // date is null (such a row is not priced).
    const UnitaryDemand* read(const TableBatch& batch, std::int64_t row);

private:
    // Where an attribute lives in a shape's demand (null when the shape
    // lacks it) and, when it holds an entry of a dictionary or boxed column,
    // which one.
    struct Slot {
        TypedValue* value = nullptr;
        const Column* column = nullptr;
        std::int64_t entry = -1;
    };
    struct Shape {
        std::vector<std::uint8_t> present;
        UnitaryDemand demand;
        std::vector<Slot> slots;
    };
    Shape& shape_for(const std::vector<std::uint8_t>& present);
    // Reads the attributes of row `r` into `shape`; false, with some of them
    // read, when the row has another shape.
    static bool refill(Shape& shape, const TableBatch& batch, std::int64_t r);
    static bool read_slot(Slot& slot, const Column& column, std::int64_t r);

    static constexpr std::size_t kShapesKept = 8;
    const std::vector<Name>& names_;
    std::vector<std::unique_ptr<Shape>> shapes_;  // the most recently used first
    std::vector<std::uint8_t> present_;
    TypedValue field_;
};

}  // namespace quorvel::columns
