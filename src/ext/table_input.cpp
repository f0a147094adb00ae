/*
 * Turns a Python table (a dict of columns, a pandas frame or an Arrow exporter) into batches of
 * typed columns that point into the source's memory where they can. read_table picks a reader by
 * the source's type; each reader resolves names to positions through select, then fills batches_
 * through add_arrow_batch or add_one_batch, and finish numbers the rows. The first three slots of
 * positions_ are the fields and attributes follow, an order that nearly every method relies on.
 * The table holds the arrays, buffer views and Python objects that its columns point into. In
 * deferring mode, columns of Python objects stay unconverted in deferred_.
 */
#include "ext/table_input.h"

#include <datetime.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "core/columns/arrow_import.h"
#include "ext/array_interface.h"
#include "ext/convert.h"
#include "ext/pandas_frame.h"
#include "ext/python_column.h"

namespace quorvel {
namespace {

using columns::Column;
using columns::ColumnError;
using columns::Meaning;
using columns::Storage;

// Date, Quantity and StartDate double as the indexes 0 to 2 of `choice.fields`, kFieldNames and
// the first slots of `positions`, so their order must not change.
enum Role { Date, Quantity, StartDate, Attribute };
const char* const kFieldNames[] = {"date", "quantity", "start_date"};

[[noreturn]] void value_error(const std::string& message) { py::raise(PyExc_ValueError, message.c_str()); }

// Which table columns are read: the three fields, then the attributes the
// program reads; `checked` are every column that must be readable.
struct Selection {
    // Slots 0 to 2 exist even when no field is demanded (they hold -1), so the attribute at
    // names[i] has its position at slot 3 + i.
    std::vector<std::int64_t> positions;  // fields, then attributes read
    std::vector<Name> names;              // the attributes read
    // Holds the demanded fields, then every attribute chosen, including those that the program
    // does not read.
    std::vector<std::int64_t> checked;
};

// Resolves names to positions. With columns d, q, s, a, b, the fields d, q, s, no list of
// attributes and only b read, positions is {0, 1, 2, 4}, names is {b} and checked is {0, 1, 2, 3,
// 4}.
Selection select(const std::vector<std::string>& table_names, const ColumnChoice& choice) {
    std::unordered_map<std::string, std::int64_t> where;
    std::unordered_map<std::string, int> seen;
    for (std::size_t i = 0; i < table_names.size(); ++i) {
        where.emplace(table_names[i], static_cast<std::int64_t>(i));
        ++seen[table_names[i]];
    }
    const auto position = [&](const std::string& name, const char* why) {
        auto it = where.find(name);
        if (it == where.end()) value_error("the table has no column '" + name + "' (" + why + ")");
        // A repeated name is an error only once it is looked up, so duplicates outside the chosen
        // columns pass. Without a list of attributes every name is looked up.
        if (seen[name] > 1) value_error("the table has more than one column named '" + name + "'");
        return it->second;
    };
    Selection s;
    for (int f = 0; f < 3; ++f) {
        // The placeholder keeps attributes starting at slot 3; later loops skip negative
        // positions.
        if (!choice.demand_fields) {
            s.positions.push_back(-1);
            continue;
        }
        s.positions.push_back(position(choice.fields[f], kFieldNames[f]));
        s.checked.push_back(s.positions.back());
    }
    const auto is_field = [&](const std::string& name) {
        return choice.demand_fields &&
               (name == choice.fields[0] || name == choice.fields[1] || name == choice.fields[2]);
    };
    std::vector<std::string> attributes;
    if (choice.attributes) {
        for (const std::string& name : *choice.attributes) {
            // When no fields are demanded, a listed name that the table lacks is passed over
            // instead of refused; encode_table_columns relies on this to give None for it.
            if (!choice.demand_fields && where.count(name) == 0) continue;
            // Called only for its errors: a listed name must exist and be unique even when it
            // turns out to be a field and is not added.
            position(name, "listed in attributes");
            if (!is_field(name)) attributes.push_back(name);
        }
    } else {
        // Without a list, every column that is not a field counts as an attribute and is therefore
        // checked.
        for (const std::string& name : table_names)
            if (!is_field(name)) attributes.push_back(name);
    }
    std::unordered_map<std::string, bool> wanted;
    for (const Name& name : choice.read) wanted.emplace(name.text, true);
    for (const std::string& name : attributes) {
        const std::int64_t p = position(name, "an attribute");
        s.checked.push_back(p);
        if (wanted.count(name)) {
            s.positions.push_back(p);
            s.names.emplace_back(name);
        }
    }
    return s;
}

// The first match wins when one column gives two fields: with date and start_date both at position
// 0 the answer is Date, and both ask for the same kind of values. A slot of -1 never matches, as p
// is a real position.
int role_of(const Selection& s, std::int64_t p) {
    for (int f = 0; f < 3; ++f)
        if (s.positions[static_cast<std::size_t>(f)] == p) return f;
    return Attribute;
}

// A column of nulls only (as pandas makes of a column of None) leaves every row unpriced.
bool fits_field(const Column& c, int role) {
    return c.storage == Storage::Null || (role == Quantity ? c.meaning == Meaning::Number : c.meaning == Meaning::DateTime);
}

// Throws ColumnError, not a Python error; read_table catches it and raises the ValueError.
void check_field(const Column& c, int role) {
    if (fits_field(c, role)) return;
    const char* why = role == Quantity ? "the quantity must be numbers" : "a date must be a timestamp or a date";
    throw ColumnError{"column '" + c.name + "' has type " + c.type_name + ", which cannot be priced: " + why};
}

[[noreturn]] void raise_column_error(const ColumnError& e) { value_error(e.message); }

// --- Python columns ----------------------------------------------------------

// numpy's unit codes.
bool numpy_unit(std::string_view code, columns::TimeUnit& unit) {
    // A unit is a fraction of seconds, numerator then denominator: a day is 86400/1 and a
    // millisecond 1/1000. Codes not listed, such as months, years or multiples like "25s", return
    // false, and the array is then not read in place.
    if (code == "D") unit = {86400, 1};
    else if (code == "h") unit = {3600, 1};
    else if (code == "m") unit = {60, 1};
    else if (code == "s") unit = {1, 1};
    else if (code == "ms") unit = {1, 1000};
    else if (code == "us") unit = {1, 1000000};
    else if (code == "ns") unit = {1, 1000000000};
    else return false;
    return true;
}

// The storage of a fixed-width kind ('b' bool, 'i' signed, 'u' unsigned, 'f' float) of `size` bytes.
bool fixed_storage(char kind, Py_ssize_t size, Storage& s) {
    static const Storage signed_[] = {Storage::Int8, Storage::Int16, Storage::Int32, Storage::Int64};
    static const Storage unsigned_[] = {Storage::UInt8, Storage::UInt16, Storage::UInt32, Storage::UInt64};
    // The base-2 logarithm of the size indexes the two arrays above: 4 bytes give 2, which is
    // Int32 or UInt32. Sizes other than 1, 2, 4 and 8 are refused.
    const int log = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : size == 8 ? 3 : -1;
    if (log < 0) return false;
    switch (kind) {
        case 'b': if (size != 1) return false; s = Storage::BoolBytes; return true;
        case 'i': s = signed_[log]; return true;
        case 'u': s = unsigned_[log]; return true;
        case 'f':
            if (size == 2) s = Storage::Float16;
            else if (size == 4) s = Storage::Float32;
            else if (size == 8) s = Storage::Float64;
            else return false;
            return true;
        default: return false;
    }
}

// Indexed by the integer value of Storage, so the entries must stay in the order of that enum.
const char* const kStorageNames[] = {"null", "bool", "bool", "int8", "int16", "int32", "int64", "uint8", "uint16",
                                     "uint32", "uint64", "float16", "float32", "float64"};

// A one-dimensional, contiguous, little-endian array described by numpy's
// __array_interface__; false when it is not one the workers can read in place.
bool from_array_interface(PyObject* o, Column& c, std::vector<py::Ref>& held) {
    ArrayInterface interface;
    if (!interface.read(o)) return false;
    const std::string_view t = interface.typestr();
    // A typestr is a byte order, a kind and a size in bytes, as in "<i8" or "<M8[ns]". Big-endian
    // data is refused because values are read in place without swapping.
    if (t.size() < 3 || t[0] == '>') return false;
    const char kind = t[1];
    const long size = std::strtol(t.data() + 2, nullptr, 10);
    const Py_ssize_t length = interface.length();
    // A stride other than the item size means gaps or reversed order: every second item of an
    // int64 array has stride 16, not 8. Columns have no stride, so such an array is left to
    // another reader.
    if (interface.stride() && *interface.stride() != size) return false;
    if (kind == 'M' || kind == 'm') {
        const std::size_t open = t.find('['), close = t.find(']');
        if (size != 8 || open == std::string_view::npos || close == std::string_view::npos ||
            !numpy_unit(t.substr(open + 1, close - open - 1), c.unit))
            return false;
        // datetime64 and timedelta64 are 64-bit counts of the unit, and numpy's NaT is the
        // smallest int64, hence min_is_null.
        c.storage = Storage::Int64;
        c.meaning = kind == 'M' ? Meaning::DateTime : Meaning::Duration;
        c.min_is_null = true;
        c.type_name = std::string(kind == 'M' ? "datetime64" : "timedelta64") + std::string(t.substr(open));
    } else {
        if (!fixed_storage(kind, size, c.storage)) return false;
        c.meaning = Meaning::Number;
        c.type_name = kStorageNames[static_cast<int>(c.storage)];
    }
    const char* pointer = nullptr;
    // A failure here has a Python exception set, so it is raised instead of returning false and
    // falling through to the next reader.
    if (!interface.address(pointer)) py::raise();
    // An empty array may have no address; a null pointer is refused only when there are rows to
    // read.
    if (pointer == nullptr && length > 0) return false;
    c.values = pointer;
    c.length = length;
    // The column points into this object's memory, so a reference is kept, and only once the array
    // has been accepted.
    held.push_back(py::Ref::borrow(o));
    return true;
}

// Any other object with the buffer protocol: one dimension, C-contiguous,
// numbers of a native struct format.
bool from_buffer(PyObject* o, Column& c, std::vector<std::unique_ptr<Py_buffer>>& views) {
    if (!PyObject_CheckBuffer(o)) return false;
    auto view = std::make_unique<Py_buffer>();
    // An object that cannot give a contiguous view is not an error here: the exception is cleared
    // so that the caller can go on to read it as a sequence.
    if (PyObject_GetBuffer(o, view.get(), PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
        PyErr_Clear();
        return false;
    }
    std::string_view format = view->format ? view->format : "B";
    // These prefixes are dropped. '>' and '!' stay, which leaves two characters and so refuses
    // big-endian data below.
    if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<')) format.remove_prefix(1);
    char kind = 0;
    // Only single-letter formats pass, so structs and repeats such as "2i" are refused. The letter
    // gives the kind alone; the width comes from itemsize, because 'l' is 4 bytes on some
    // platforms and 8 on others.
    if (format.size() == 1) {
        const char f = format[0];
        if (f == '?') kind = 'b';
        else if (std::strchr("bhilqn", f)) kind = 'i';
        else if (std::strchr("BHILQN", f)) kind = 'u';
        else if (std::strchr("efd", f)) kind = 'f';
    }
    // The view is not yet in `views`, so it must be released here. Testing kind first also keeps
    // fixed_storage from being called without one.
    if (kind == 0 || view->ndim != 1 || !fixed_storage(kind, view->itemsize, c.storage)) {
        PyBuffer_Release(view.get());
        return false;
    }
    c.meaning = Meaning::Number;
    c.type_name = kStorageNames[static_cast<int>(c.storage)];
    c.values = view->buf;
    // len counts bytes: 80 bytes of 8-byte items are 10 rows.
    c.length = view->len / view->itemsize;
    // Moving the unique_ptr leaves the Py_buffer at its address, which matters because an exporter
    // may point its shape at the view's own fields. ~Table releases it.
    views.push_back(std::move(view));
    return true;
}

}  // namespace

Table::~Table() {
    // A producer's release may run Python code; the table often goes while
    // an exception is on its way out.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // Batches go first because their columns point into the arrays, views and objects dropped
    // after them. The pending exception is set aside meanwhile, since Python code run by a release
    // could replace or clear it.
    batches_.clear();
    arrays_.clear();
    schema_.reset();
    stream_.reset();
    for (auto& view : views_) PyBuffer_Release(view.get());
    views_.clear();
    held_.clear();
    PyErr_Restore(type, value, traceback);
}

std::unique_ptr<Table> Table::read(PyObject* source, const ColumnChoice& choice) {
    return read_table(source, choice, false);
}

// Unlike read, leaves columns of Python objects unconverted, in deferred_, each with the slots
// where its converted form belongs.
std::unique_ptr<Table> Table::read_deferring(PyObject* source, const ColumnChoice& choice) {
    return read_table(source, choice, true);
}

std::unique_ptr<Table> Table::read_table(PyObject* source, const ColumnChoice& choice, bool defer) {
    auto table = std::make_unique<Table>();
    table->defer_ = defer;
    try {
        if (PyDict_Check(source)) {
            table->read_dict(source, choice);
        } else if (is_pandas_frame(source) && PyObject_HasAttrString(source, "__arrow_c_stream__")) {
            // A pandas frame also exports an Arrow stream, so it must be tested before the general
            // case. read_pandas_columns changes no member before it is sure to succeed, so after a
            // false read_pandas starts from an empty table.
            if (!table->read_pandas_columns(source, choice)) table->read_pandas(source, choice);
        } else if (PyObject_HasAttrString(source, "__arrow_c_stream__")) {
            table->read_arrow_stream(source, choice);
        } else if (PyObject_HasAttrString(source, "__arrow_c_array__")) {
            table->read_arrow_array(source, choice);
        } else {
            PyErr_Format(PyExc_TypeError,
                         "expected a table with the Arrow PyCapsule interface (__arrow_c_stream__ or "
                         "__arrow_c_array__) or a dict of columns, got %.200s",
                         Py_TYPE(source)->tp_name);
            py::raise();
        }
    } catch (const ColumnError& e) {
        raise_column_error(e);
    }
    // Must follow the reader, as starts_ and rows_ are computed from the finished batches.
    table->finish();
    return table;
}

// Settles the types once per table: fills positions_, names_ and shape_, a batch of typed columns
// without data that add_arrow_batch copies for each batch.
void Table::choose_columns(const ArrowSchema& schema, const ColumnChoice& choice) {
    if (schema.format == nullptr || std::string_view(schema.format) != "+s")
        value_error("expected a table (a struct array or record batches), got Arrow data of type " +
                    columns::describe_type(schema));
    if (schema.n_children < 0 || (schema.n_children > 0 && schema.children == nullptr))
        value_error("malformed Arrow schema: bad children");
    std::vector<std::string> names;
    for (std::int64_t i = 0; i < schema.n_children; ++i) {
        const ArrowSchema* child = schema.children[i];
        if (child == nullptr) value_error("malformed Arrow schema: a missing column");
        names.emplace_back(child->name ? child->name : "");
    }
    // Taken before the Python columns are appended, because each Arrow batch is checked against
    // these names alone. In `names`, a position of n_children or more therefore means a column in
    // read_columns_.
    arrow_names_ = names;
    for (const Column& c : read_columns_) names.push_back(c.name);
    const Selection s = select(names, choice);
    column_names_ = names;
    for (std::int64_t p : s.checked) {
        if (p >= schema.n_children) continue;  // a column read from Python, of attributes
        Column c = columns::column_of_type(*schema.children[p], names[static_cast<std::size_t>(p)]);
        // All three slots are compared, without stopping at the first, so a column that gives two
        // fields is checked for both.
        for (int f = 0; f < 3; ++f)
            if (p == s.positions[static_cast<std::size_t>(f)]) check_field(c, f);
    }
    positions_ = s.positions;
    names_ = s.names;
    for (std::size_t k = 0; k < positions_.size(); ++k) {
        if (positions_[k] < 0) continue;
        // A column read from Python is put in place batch by batch.
        Column c = positions_[k] < schema.n_children
                       ? columns::column_of_type(*schema.children[positions_[k]], names[static_cast<std::size_t>(positions_[k])])
                       : Column();
        // Slots 0 to 2 go to the named fields; attributes are appended in slot order, so that slot
        // k is attributes[k - 3] in every batch.
        if (k < 3) (k == 0 ? shape_.date : k == 1 ? shape_.quantity : shape_.start_date) = std::move(c);
        else shape_.attributes.push_back(std::move(c));
    }
}

void Table::add_arrow_batch(const ArrowArray& array) {
    columns::check_batch(array, arrow_names_);
    // Copying the template keeps names, types and units; the loop below adds only this batch's
    // data.
    columns::TableBatch batch = shape_;
    batch.length = array.length;
    batch.offset = array.offset;
    // A null_count of -1 means not computed in Arrow, so only an exact 0 lets the validity bitmap
    // be ignored. The pointer may still be null, which means no nulls.
    if (array.null_count != 0) batch.validity = static_cast<const std::uint8_t*>(array.buffers[0]);
    const auto arrow_columns = static_cast<std::int64_t>(arrow_names_.size());
    for (std::size_t k = 0; k < positions_.size(); ++k) {
        if (positions_[k] < 0) continue;
        Column& c = k == 0 ? batch.date : k == 1 ? batch.quantity : k == 2 ? batch.start_date : batch.attributes[k - 3];
        if (positions_[k] >= arrow_columns) {
            // Uses the batch's length and offset, set above, and read_rows_, which must still be
            // the count of rows before this batch.
            c = batch_rows(read_columns_[static_cast<std::size_t>(positions_[k] - arrow_columns)], batch);
            continue;
        }
        columns::bind_array(c, *array.children[positions_[k]]);
        c.check_values();
    }
    // Advanced only after the loop, so that every Python column of this batch is cut from the same
    // first row.
    read_rows_ += batch.length;
    batches_.push_back(std::move(batch));
}

// Cuts from a column read whole the rows that belong to one Arrow batch.
Column Table::batch_rows(const Column& whole, const columns::TableBatch& batch) const {
    if (!deferred_.empty()) return whole;  // no rows yet: the workers convert them
    // Without this the iterators below would run past the end: after 6 rows, a batch of 5 does not
    // fit a column of 10.
    if (read_rows_ + batch.length > whole.length)
        value_error("column '" + whole.name + "' has " + std::to_string(whole.length) + " rows but the table has more");
    Column c;
    c.name = whole.name;
    c.type_name = whole.type_name;
    c.storage = whole.storage;
    c.meaning = whole.meaning;
    // The distinct entries are copied whole, so the codes in entry_of_row keep their meaning; only
    // the codes are cut.
    c.entries = whole.entries;
    c.entry_valid = whole.entry_valid;
    const auto first = whole.entry_of_row.begin() + read_rows_;
    // After 6 rows, a batch of 4 takes codes 6 to 9. If that batch has offset 2, its first row is
    // read as row 2, and the column's offset of -2 brings it back to 0.
    c.entry_of_row.assign(first, first + batch.length);
    c.length = batch.length;
    // Rows are read at the batch's offset; this column starts at its first row.
    c.offset = -batch.offset;
    return c;
}

void Table::read_arrow_stream(PyObject* source, const ColumnChoice& choice) {
    py::Ref capsule = py::Ref::steal(PyObject_CallMethod(source, "__arrow_c_stream__", nullptr));
    auto* raw = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), "arrow_array_stream"));
    if (raw == nullptr) py::raise();
    // In the Arrow C interface a null release marks a structure whose contents were already moved
    // out, so this is tested before the stream is taken.
    if (raw->release == nullptr) value_error("the Arrow stream was already consumed");
    stream_ = arrow::OwnedStream(raw);
    ArrowArrayStream* s = stream_.get();
    const auto failed = [&](const char* what) {
        // get_last_error may be absent or return null; the message then ends without a detail.
        const char* detail = s->get_last_error ? s->get_last_error(s) : nullptr;
        value_error(std::string("the Arrow stream failed ") + what + (detail ? ": " + std::string(detail) : ""));
    };
    if (s->get_schema == nullptr || s->get_next == nullptr) value_error("malformed Arrow stream");
    ArrowSchema schema;
    // Set to null so that a producer which reports success without filling the schema is caught by
    // the test after the call.
    schema.release = nullptr;
    if (s->get_schema(s, &schema) != 0) failed("to give its schema");
    if (schema.release == nullptr) value_error("malformed Arrow stream: a released schema");
    schema_ = arrow::OwnedSchema(&schema);
    choose_columns(*schema_, choice);
    for (;;) {
        ArrowArray array;
        // A null release after a successful call marks the end of the stream, so it must not start
        // with a leftover value.
        array.release = nullptr;
        if (s->get_next(s, &array) != 0) failed("to give a batch");
        if (array.release == nullptr) break;  // the end of the stream
        // Kept in the table before it is read, because the batch's columns will point into its
        // buffers.
        arrays_.push_back(std::make_unique<arrow::OwnedArray>(&array));
        add_arrow_batch(**arrays_.back());
    }
}

// Reads a frame in two parts: columns split off to be read from Python, and the rest as an Arrow
// stream.
void Table::read_pandas(PyObject* frame, const ColumnChoice& choice) {
    PandasSplit split = split_pandas_frame(frame, choice, !defer_);
    for (ObjectItems& read : split.read) {
        if (read.column) {
            read_columns_.push_back(std::move(*read.column));
            continue;
        }
        // The placeholder must be made before the next line moves the items away.
        read_columns_.push_back(read.unconverted());
        deferred_.push_back(DeferredColumn::of_objects(std::move(read)));
    }
    // Comes after the loop because choose_columns appends the names in read_columns_ to Arrow's.
    // When nothing is deferred, batch_rows already refuses a table longer than those columns; the
    // test below also catches a shorter one.
    read_arrow_stream(split.rest.get(), choice);
    // pandas gives every column the frame's length.
    if (!read_columns_.empty() && read_rows_ != read_columns_.front().length)
        value_error("column '" + read_columns_.front().name + "' has " + std::to_string(read_columns_.front().length) +
                    " rows but the table has " + std::to_string(read_rows_));
    if (deferred_.empty()) return;
    if (batches_.size() != 1) {
        // A stream without any batch ends here too. The deferred columns get no slots in this
        // case.
        read_again_ = true;  // the workers convert the rows of one batch only
        return;
    }
    // Positions past the Arrow columns index deferred_: with 4 Arrow columns, position 5 is
    // deferred_[1]. Each slot that uses the column is recorded.
    const auto arrow_columns = static_cast<std::int64_t>(arrow_names_.size());
    for (std::size_t k = 0; k < positions_.size(); ++k)
        if (positions_[k] >= arrow_columns) deferred_[static_cast<std::size_t>(positions_[k] - arrow_columns)].slots.push_back(k);
}

// Reads the frame's columns without Arrow. Returning false means that the caller should read it
// through Arrow instead; errors in the choice of columns are still raised by select.
bool Table::read_pandas_columns(PyObject* frame, const ColumnChoice& choice) {
    std::optional<std::vector<PandasColumn>> found = pandas_columns(frame);
    if (!found) return false;
    std::vector<PandasColumn>& frame_columns = *found;
    std::vector<std::string> names;
    for (const PandasColumn& f : frame_columns) names.push_back(f.label);
    const Selection s = select(names, choice);
    // Nothing is kept until every column is read: the frame may still go to Arrow.
    std::vector<py::Ref> held;
    std::vector<std::unique_ptr<std::uint8_t[]>> bitmaps;
    std::vector<DeferredColumn> deferred;
    // Indexed by position in the table; columns that are not checked stay empty.
    std::vector<Column> made(names.size());
    // SIZE_MAX marks a column that is not deferred.
    std::vector<std::size_t> deferred_of(names.size(), SIZE_MAX);
    std::int64_t length = -1;
    for (std::int64_t p : s.checked) {
        const auto i = static_cast<std::size_t>(p);
        PandasColumn& f = frame_columns[i];
        const int role = role_of(s, p);
        Column c;
        c.name = names[i];
        if (f.objects) {
            // A field of Python objects is left to Arrow, which tells why it cannot be priced.
            if (role != Attribute) return false;
            if (defer_) {
                // The placeholder and the index are both taken first: the next line moves the
                // objects and makes deferred one longer.
                c = f.objects->unconverted();
                deferred_of[i] = deferred.size();
                deferred.push_back(DeferredColumn::of_objects(std::move(*f.objects)));
            } else {
                if (!f.objects->read_whole()) return false;
                c = std::move(*f.objects->column);
            }
        } else if (!from_array_interface(f.array.get(), c, held)) {
            return false;
        } else if (f.categories) {
            std::unique_ptr<std::uint8_t[]> validity;
            // Categorical codes must be integers. They are tested against the number of categories
            // before those are moved into the column's children below.
            if (!columns::is_integer(c.storage) ||
                !columns::validity_of_codes(c, f.categories->column->length, validity))
                return false;
            c.type_name = "category";
            // The width of the codes has to be saved before storage is overwritten with
            // Dictionary.
            c.index_storage = c.storage;
            c.storage = Storage::Dictionary;
            c.meaning = Meaning::Text;
            // A raw pointer into the bitmap, which stays valid as its unique_ptr moves to
            // `bitmaps` and later to bitmaps_. It is null when no bitmap was made.
            c.validity = validity.get();
            c.children.push_back(std::move(*f.categories->column));
            c.resolve_dictionary();
            if (validity) bitmaps.push_back(std::move(validity));
        } else {
            c.nan_is_null = f.floats;
            // As in an Arrow batch, only the values of a column read must be in range.
            if (std::find(s.positions.begin(), s.positions.end(), p) != s.positions.end()) c.check_values();
        }
        // Returns false where check_field would throw, so the Arrow path decides about the type.
        if (role != Attribute && !fits_field(c, role)) return false;
        if (length >= 0 && c.length != length) return false;
        length = c.length;
        made[i] = std::move(c);
    }
    // From here on nothing returns false, so the locals can be moved into the table.
    column_names_ = std::move(names);
    for (py::Ref& h : held) held_.push_back(std::move(h));
    for (auto& b : bitmaps) bitmaps_.push_back(std::move(b));
    // Must precede add_one_batch, which writes slots into deferred_.
    deferred_ = std::move(deferred);
    add_one_batch(s.positions, s.names, std::move(made), deferred_of, length);
    return true;
}

void Table::read_arrow_array(PyObject* source, const ColumnChoice& choice) {
    py::Ref pair = py::Ref::steal(PyObject_CallMethod(source, "__arrow_c_array__", nullptr));
    if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2)
        py::raise(PyExc_TypeError, "__arrow_c_array__ must return a (schema, array) pair of capsules");
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(pair.get(), 0), "arrow_schema"));
    if (schema == nullptr) py::raise();
    auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(pair.get(), 1), "arrow_array"));
    if (array == nullptr) py::raise();
    // Both parts are tested before either is taken over.
    if (schema->release == nullptr || array->release == nullptr) value_error("the Arrow data was already consumed");
    schema_ = arrow::OwnedSchema(schema);
    // Owned by the table before choose_columns runs, so a refused schema still leaves the array to
    // be released.
    arrays_.push_back(std::make_unique<arrow::OwnedArray>(array));
    choose_columns(*schema_, choice);
    add_arrow_batch(**arrays_.back());
}

void Table::read_dict(PyObject* source, const ColumnChoice& choice) {
    // The entries are held first: reading a column may run Python code.
    std::vector<std::string> names;
    std::vector<py::Ref> values;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(source, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "column names must be str, got %.200s", Py_TYPE(key)->tp_name);
            py::raise();
        }
        // The dict gives borrowed references; holding each value keeps it alive if Python code run
        // later changes the dict.
        values.push_back(py::Ref::borrow(value));
        names.push_back(convert::to_text(key));
    }
    const Selection s = select(names, choice);
    column_names_ = names;
    std::vector<Column> made(names.size());
    std::vector<std::size_t> deferred_of(names.size(), SIZE_MAX);
    std::int64_t length = -1;
    std::string first;
    for (std::int64_t p : s.checked) {
        const auto i = static_cast<std::size_t>(p);
        const int role = role_of(s, p);
        Column c;
        c.name = names[i];
        // Reading in place is tried first, through the array interface and then the buffer
        // protocol. Anything else is treated as a sequence of Python values.
        if (!from_array_interface(values[i].get(), c, held_) && !from_buffer(values[i].get(), c, views_)) {
            const PythonValues kind = role == Quantity    ? PythonValues::Numbers
                                      : role == Attribute ? PythonValues::Attributes
                                                          : PythonValues::DateTimes;
            if (defer_) {
                DeferredColumn d;
                d.items.emplace(values[i].get());
                d.name = names[i];
                d.values = kind;
                // The size is needed now for the length comparison below, and has to be read
                // before `d` is moved.
                c = unconverted_column(names[i], kind, d.items->size());
                deferred_of[i] = deferred_.size();
                deferred_.push_back(std::move(d));
            } else {
                c = column_of_python_values(values[i].get(), names[i], kind);
            }
        }
        if (role != Attribute) check_field(c, role);
        // The first column checked sets the length, and its name is kept for the message about one
        // that differs.
        if (length < 0) {
            length = c.length;
            first = names[i];
        } else if (c.length != length) {
            value_error("column '" + names[i] + "' has " + std::to_string(c.length) + " rows but column '" + first +
                        "' has " + std::to_string(length));
        }
        c.check_values();
        made[i] = std::move(c);
    }
    add_one_batch(s.positions, s.names, std::move(made), deferred_of, length);
}

void Table::add_one_batch(std::vector<std::int64_t> positions, std::vector<Name> names, std::vector<Column> made,
                          const std::vector<std::size_t>& deferred_of, std::int64_t length) {
    positions_ = std::move(positions);
    names_ = std::move(names);
    // A deferred column collects every slot that it fills: one used as both date and start_date
    // gets slots 0 and 2.
    for (std::size_t k = 0; k < positions_.size(); ++k)
        if (positions_[k] >= 0 && deferred_of[static_cast<std::size_t>(positions_[k])] != SIZE_MAX)
            deferred_[deferred_of[static_cast<std::size_t>(positions_[k])]].slots.push_back(k);
    // A column is moved to its one use, copied only when it has several
    // (a column that gives two fields): a boxed column holds a value per row.
    std::vector<int> uses(made.size(), 0);
    for (std::int64_t p : positions_)
        if (p >= 0) ++uses[static_cast<std::size_t>(p)];
    const auto take = [&](std::int64_t p) {
        if (p < 0) return Column();  // no such field
        const auto i = static_cast<std::size_t>(p);
        // With two uses the first call copies (2 to 1) and the second moves (1 to 0). Each
        // position must therefore be taken exactly once, as below, or a column would be read after
        // its move.
        return --uses[i] == 0 ? std::move(made[i]) : Column(made[i]);
    };
    columns::TableBatch batch;
    // -1 means that no column was read, as from an empty dict.
    batch.length = length < 0 ? 0 : length;
    batch.date = take(positions_[0]);
    batch.quantity = take(positions_[1]);
    batch.start_date = take(positions_[2]);
    for (std::size_t k = 3; k < positions_.size(); ++k) batch.attributes.push_back(take(positions_[k]));
    batches_.push_back(std::move(batch));
}

// starts_ gets one entry more than there are batches, the last being the total: batches of 3 and 4
// rows give 0, 3, 7. Batch b thus covers rows starts_[b] up to, but not including, starts_[b + 1].
void Table::finish() {
    starts_.clear();
    rows_ = 0;
    for (const columns::TableBatch& b : batches_) {
        starts_.push_back(rows_);
        rows_ += b.length;
    }
    starts_.push_back(rows_);
}

}  // namespace quorvel
