// Columns from Arrow data handed over by a foreign producer. Nothing is
// trusted: formats, buffer and child counts, lengths, offsets, views and
// dictionary indices are checked before any value is read, and anything
// wrong is a ColumnError naming the column.
#pragma once

#include <string>
#include <vector>

#include "core/columns/arrow_abi.h"
#include "core/columns/column.h"

namespace quorvel::columns {

// The column a field of this type makes, without data yet; refuses a type
// that means nothing to a demand (a time-zoned timestamp among them).
Column column_of_type(const ArrowSchema& schema, const std::string& name);

// Points a column made by column_of_type at the buffers of `array` and
// checks them (and then the values, with Column::check_values).
void bind_array(Column& column, const ArrowArray& array);

// The type as users know it ("int64", "timestamp[us, tz=UTC]", ...).
std::string describe_type(const ArrowSchema& schema);

// Checks the outer shape of a record batch (a struct array of `columns`
// fields named `names`): its buffer and child counts and that each child is
// long enough.
void check_batch(const ArrowArray& batch, const std::vector<std::string>& names);

}  // namespace quorvel::columns
