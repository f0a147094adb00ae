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
#include "ext/python_column.h"

namespace quorvel {

struct ColumnChoice;

bool is_pandas_frame(PyObject* o);

// What an object column read here holds, known from its first value that
// is not missing: texts, or records of two keys (Arrow makes a struct of one
// field per key), one holding a text (the name), the other an int (the id).
class ObjectColumn {
public:
    // Nothing when the first value is neither.
    static std::optional<ObjectColumn> of(const PythonItems& items);

    // The entry of `item`, as Arrow's conversion gives it (None and NaN are
    // nulls, entry 0); false for an item of another kind or shape, whose
    // column is then left to that conversion. Runs no Python code.
    bool entry(PyObject* item, PythonEntries& entries, std::uint32_t& entry) const;

private:
    bool records_ = false;
    py::Ref name_key_, id_key_;
};

// An object column read here: its items (held), what they hold, and, when
// read through at once, the column.
struct ObjectItems {
    std::string label;
    PythonItems items;
    ObjectColumn kind;
    std::optional<columns::Column> column;

    // The column without rows.
    columns::Column unconverted() const;
};

// The frame's object columns that may give attributes and can be read here,
// and the frame without them.
struct PandasSplit {
    std::vector<ObjectItems> read;
    py::Ref rest;
};

// Nothing is read here when the frame's labels are not distinct texts (the
// whole frame then goes through its Arrow export, which names its columns
// otherwise). With `whole_columns`, each column is read through and one
// that cannot be is left to Arrow; otherwise only its first value is looked
// at, the rest left to ObjectColumn::entry chunk by chunk.
PandasSplit split_pandas_frame(PyObject* frame, const ColumnChoice& choice, bool whole_columns);

// Reads rows [from, to) of an object column into c.entry_of_row[0:to-from];
// false at the first item it cannot read so.
bool read_object_rows(const ObjectItems& column, std::int64_t from, std::int64_t to, PythonEntries& entries,
                      columns::Column& c);

}  // namespace quorvel
