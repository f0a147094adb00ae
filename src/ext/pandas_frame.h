// A pandas DataFrame read where its Arrow export is slow: pandas hands its
// object columns to Arrow by converting every Python object in them (a
// column of dicts costs far more than pricing its rows). The object columns
// whose values are plain texts or (name, id) records are read here
// directly, with exactly the values Arrow's conversion would give; every
// other column still comes through the frame's own Arrow export.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/columns/column.h"
#include "ext/py.h"
#include "ext/table_input.h"

namespace quorvel {

bool is_pandas_frame(PyObject* o);

// The frame's object columns read directly, and the frame without them.
struct PandasSplit {
    std::vector<columns::Column> read;  // named by their labels
    py::Ref rest;                       // the frame without them
};

// Reads the object columns that may give attributes, those it can; nothing
// when the frame's labels are not distinct texts (the whole frame then goes
// through its Arrow export, which names its columns otherwise).
PandasSplit split_pandas_frame(PyObject* frame, const ColumnChoice& choice);

}  // namespace quorvel
