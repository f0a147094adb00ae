// A pandas DataFrame read where its Arrow export is slow, with exactly the
// values that export gives. pandas hands its object columns to Arrow by
// converting every Python object in them (a column of dicts costs far more
// than pricing its rows), and even its numpy columns take a pass each. A
// frame whose columns are all numpy values, categoricals of texts and
// object columns of texts or (name, id) records is read here whole, without
// the export (pandas_columns); of any other frame, the object columns of
// that kind are read here and the rest comes through the export
// (split_pandas_frame).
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

    // The items of a numpy array of objects; nothing when its first value is
    // neither a text nor a record (see ObjectColumn::of).
    static std::optional<ObjectItems> of(std::string label, PyObject* array);
    // The column without rows.
    columns::Column unconverted() const;
    // Reads every row into `column`; false at the first item it cannot read so.
    bool read_whole();
};

// A column of a frame read with no Arrow export at all (see pandas_columns).
struct PandasColumn {
    std::string label;
    // numpy values the workers read in place (numbers, date-times,
    // durations; floats whose NaN Arrow's conversion makes a null),
    py::Ref array;
    bool floats = false;
    // or a categorical's codes (in `array`, -1 a null) and its categories,
    std::optional<ObjectItems> categories;
    // or an object column of texts or records.
    std::optional<ObjectItems> objects;
};

// Every column of the frame, in its order, when each is one of those and
// the frame's Arrow export would give nothing else (its index is a
// RangeIndex, which the export keeps out of the columns, and the export is
// pandas' own); nothing otherwise. A categorical's categories must be exact
// texts, read through at once; an object column is only looked at (see
// ObjectColumn::of).
std::optional<std::vector<PandasColumn>> pandas_columns(PyObject* frame);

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
