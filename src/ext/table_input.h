// A table handed to Program.execute_table, made ready for the workers: its
// Arrow data imported (or its dict of arrays and sequences read), the
// columns a demand needs chosen, typed and checked, all while the
// interpreter is held. Afterwards the workers read it without Python.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/columns/arrow_abi.h"
#include "core/columns/row_demand.h"
#include "ext/pandas_frame.h"
#include "ext/py.h"
#include "ext/python_column.h"

namespace quorvel {

// Which columns give the demand's fields, and which may give attributes.
struct ColumnChoice {
    std::string fields[3] = {"date", "quantity", "start_date"};
    // Without the demand's fields only attributes are read, and a listed one
    // the table lacks is left out (column_names() tells which) instead of
    // refused: the columns of a table that is not priced.
    bool demand_fields = true;
    std::optional<std::vector<std::string>> attributes;  // all other columns when absent
    std::vector<Name> read;                              // the attributes the program reads
};

// A column of Python objects left unconverted by Table::read(..., defer),
// for the workers to convert a chunk of rows at a time (each taking the
// interpreter for its chunk), so that converting one chunk overlaps pricing
// another.
struct DeferredColumn {
    std::vector<std::size_t> slots;  // its places in a batch: 0-2 a field, 3+ an attribute; none: only checked
    std::string name;
    std::optional<PythonItems> items;                // a dict's sequence: its items,
    PythonValues values = PythonValues::Attributes;  // converted so
    std::optional<ObjectItems> objects;              // or a pandas object column, read so

    static DeferredColumn of_objects(ObjectItems objects) {
        DeferredColumn d;
        d.name = objects.label;
        d.objects = std::move(objects);
        return d;
    }
    std::int64_t rows() const noexcept { return items ? items->size() : objects->items.size(); }
};

class Table {
public:
    Table() = default;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table();

    // Raises ValueError (naming the column) for a column that cannot be
    // priced or malformed Arrow data, TypeError for an input of no known kind.
    static std::unique_ptr<Table> read(PyObject* source, const ColumnChoice& choice);
    // The same, leaving columns of Python objects to the workers: the table
    // then has one batch, whose columns in deferred() have no rows. A
    // column found unreadable so (or a frame that is not one batch) makes
    // the table ask to be read again without deferring (read_again()).
    static std::unique_ptr<Table> read_deferring(PyObject* source, const ColumnChoice& choice);
    const std::vector<DeferredColumn>& deferred() const noexcept { return deferred_; }
    bool read_again() const noexcept { return read_again_; }

    std::int64_t rows() const noexcept { return rows_; }
    const std::vector<Name>& attribute_names() const noexcept { return names_; }
    // Every column of the table, in its order.
    const std::vector<std::string>& column_names() const noexcept { return column_names_; }
    const std::vector<columns::TableBatch>& batches() const noexcept { return batches_; }
    // The first row of each batch, and the number of rows after the last one.
    const std::vector<std::int64_t>& starts() const noexcept { return starts_; }

private:
    void read_arrow_stream(PyObject* source, const ColumnChoice& choice);
    void read_arrow_array(PyObject* source, const ColumnChoice& choice);
    void read_dict(PyObject* source, const ColumnChoice& choice);
    // A frame read without its Arrow export; false (nothing read) when it cannot be.
    bool read_pandas_columns(PyObject* frame, const ColumnChoice& choice);
    void read_pandas(PyObject* frame, const ColumnChoice& choice);
    // The one batch of a table read without Arrow: column i is made[i],
    // without rows when deferred_of[i] names its deferred column.
    void add_one_batch(std::vector<std::int64_t> positions, std::vector<Name> names, std::vector<columns::Column> made,
                       const std::vector<std::size_t>& deferred_of, std::int64_t length);
    static std::unique_ptr<Table> read_table(PyObject* source, const ColumnChoice& choice, bool defer);
    // The batch template (the columns typed, without data) from the schema.
    void choose_columns(const ArrowSchema& schema, const ColumnChoice& choice);
    void add_arrow_batch(const ArrowArray& array);
    // The rows of `batch` in a column read from Python beside an Arrow stream.
    columns::Column batch_rows(const columns::Column& whole, const columns::TableBatch& batch) const;
    void finish();

    arrow::OwnedStream stream_;
    arrow::OwnedSchema schema_;
    std::vector<std::unique_ptr<arrow::OwnedArray>> arrays_;
    std::vector<py::Ref> held_;                     // objects whose memory columns point into
    std::vector<std::unique_ptr<Py_buffer>> views_;  // released when the table goes
    std::vector<std::unique_ptr<std::uint8_t[]>> bitmaps_;  // validity made here
    // Every column of the table: in its order, or the Arrow ones, then read_columns_.
    std::vector<std::string> column_names_;
    std::vector<std::string> arrow_names_;
    // Whole columns read from Python beside an Arrow stream (a pandas
    // frame's object columns), and how many of their rows the batches took.
    std::vector<columns::Column> read_columns_;
    std::int64_t read_rows_ = 0;
    std::vector<Name> names_;
    std::vector<std::int64_t> positions_;  // the table column of each field (-1: none), then of each attribute read
    columns::TableBatch shape_;            // the chosen columns, typed, without data
    std::vector<columns::TableBatch> batches_;
    std::vector<std::int64_t> starts_;
    std::int64_t rows_ = 0;
    bool defer_ = false;
    bool read_again_ = false;
    std::vector<DeferredColumn> deferred_;
};

}  // namespace quorvel
