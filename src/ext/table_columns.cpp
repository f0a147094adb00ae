// encode_table_columns: chosen columns of a table, each as a buffer of one
// code per row and the list of its distinct values, the form in which
// MatrixProcedure.add_encoded_rows takes them. The table is read by the
// importer of Program.execute_table (any Arrow PyCapsule exporter, or a dict
// of arrays and sequences), so its values follow the same typing rules; each
// distinct value becomes a Python object once, not once per row.
#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/columns/distinct_values.h"
#include "core/columns/key_codes.h"
#include "ext/args.h"
#include "ext/convert.h"
#include "ext/table_columns.h"
#include "ext/table_input.h"

namespace quorvel {
namespace {

using columns::Column;
using columns::KeyCodes;
using columns::Storage;

// A buffer of one signed code per row, 32 bits wide when the row count allows.
class CodeBuffer {
public:
    explicit CodeBuffer(std::int64_t rows)
        : width_(rows <= std::numeric_limits<std::int32_t>::max() ? 4 : 8),
          bytes_(py::Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(rows * width_)))),
          data_(PyByteArray_AS_STRING(bytes_.get())) {}

    void set(std::int64_t row, std::int64_t code) noexcept {
        if (width_ == 4) {
            const auto narrow = static_cast<std::int32_t>(code);
            std::memcpy(data_ + row * 4, &narrow, 4);
        } else {
            std::memcpy(data_ + row * 8, &code, 8);
        }
    }

    // A memoryview of format 'i' or 'q' over the codes.
    py::Ref release() {
        py::Ref view = py::Ref::steal(PyMemoryView_FromObject(bytes_.get()));
        return py::Ref::steal(PyObject_CallMethod(view.get(), "cast", "s", width_ == 4 ? "i" : "q"));
    }

private:
    std::int64_t width_;
    py::Ref bytes_;
    char* data_;
};

// A Python object of each typed value: a reference is the (name, id) tuple
// that the builders take.
py::Ref python_value(const TypedValue& v) {
    if (v.kind != TypedValue::Kind::Reference) return convert::from_typed_value(v);
    py::Ref name = py::Ref::steal(PyUnicode_FromStringAndSize(v.text.data(), static_cast<Py_ssize_t>(v.text.size())));
    py::Ref id = py::Ref::steal(PyLong_FromUnsignedLongLong(v.id));
    return py::Ref::steal(PyTuple_Pack(2, name.get(), id.get()));
}

// One column's codes and distinct values, batch after batch.
class ColumnEncoder {
public:
    ColumnEncoder(std::int64_t rows, bool exact_integers) : codes_(rows), exact_integers_(exact_integers) {}

    void add_batch(const columns::TableBatch& batch, const Column& c, std::int64_t first_row) {
        const auto batch_null = [&](std::int64_t r) { return batch.validity != nullptr && !columns::detail::bit(batch.validity, r); };
        if (c.storage == Storage::Dictionary || c.storage == Storage::Boxed) {
            // Each entry is looked up once; a row takes its entry's code.
            const bool exact = exact_integers_ && !c.entry_integers.empty();
            if (exact) kind_ = c.entry_storage == Storage::UInt64 ? Keys::Unsigned : Keys::Signed;
            std::vector<std::int64_t> code_of_entry(c.entries.size(), -1);
            for (std::size_t e = 0; e < c.entries.size(); ++e)
                if (c.entry_valid[e])
                    code_of_entry[e] = exact ? keys_.add(static_cast<std::uint64_t>(c.entry_integers[e])) : distinct_.add(c.entries[e]);
            for (std::int64_t row = 0; row < batch.length; ++row) {
                const std::int64_t r = batch.offset + row;
                std::int64_t code = -1;
                if (!batch_null(r) && c.valid(r)) code = code_of_entry[static_cast<std::size_t>(c.entry_at(r))];
                codes_.set(first_row + row, code);
            }
            return;
        }
        if (exact_integers_ && columns::is_integer(c.storage)) {
            kind_ = c.storage == Storage::UInt64 ? Keys::Unsigned : Keys::Signed;
            for (std::int64_t row = 0; row < batch.length; ++row) {
                const std::int64_t r = batch.offset + row;
                std::int64_t code = -1;
                if (!batch_null(r) && c.valid(r))
                    code = keys_.add(static_cast<std::uint64_t>(columns::integer_at(c.storage, c.values, c.offset + r)));
                codes_.set(first_row + row, code);
            }
            return;
        }
        if (c.meaning == columns::Meaning::Number) {
            kind_ = Keys::Numbers;
            for (std::int64_t row = 0; row < batch.length; ++row) {
                const std::int64_t r = batch.offset + row;
                std::int64_t code = -1;
                if (!batch_null(r) && c.read(r, value_)) {
                    std::uint64_t bits;  // 0.0 and -0.0, and NaNs of other bits, stay apart
                    std::memcpy(&bits, &value_.number, sizeof bits);
                    code = keys_.add(bits);
                }
                codes_.set(first_row + row, code);
            }
            return;
        }
        for (std::int64_t row = 0; row < batch.length; ++row) {
            const std::int64_t r = batch.offset + row;
            std::int64_t code = -1;
            if (!batch_null(r) && c.read(r, value_)) code = distinct_.add(value_);
            codes_.set(first_row + row, code);
        }
    }

    // The pair (codes, distinct values).
    py::Ref release() {
        const std::vector<std::uint64_t>& keys = keys_.keys();
        const std::size_t count = kind_ == Keys::None ? values_.size() : keys.size();
        py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
        for (std::size_t i = 0; i < count; ++i) {
            PyObject* item = nullptr;
            switch (kind_) {
                case Keys::None: item = python_value(values_[i]).release(); break;
                case Keys::Numbers: {
                    double number;
                    std::memcpy(&number, &keys[i], sizeof number);
                    item = PyFloat_FromDouble(number);
                    break;
                }
                case Keys::Signed: item = PyLong_FromLongLong(static_cast<long long>(keys[i])); break;
                case Keys::Unsigned: item = PyLong_FromUnsignedLongLong(keys[i]); break;
            }
            if (item == nullptr) py::raise();
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        py::Ref codes = codes_.release();
        return py::Ref::steal(PyTuple_Pack(2, codes.get(), list.get()));
    }

private:
    // What the keys of a column of numbers or integers are (None: the column
    // is of other values, in `values_`); a column's storage is the same in
    // every batch.
    enum class Keys { None, Numbers, Signed, Unsigned };

    CodeBuffer codes_;
    bool exact_integers_;
    Keys kind_ = Keys::None;
    KeyCodes keys_;
    std::vector<TypedValue> values_;
    columns::DistinctValues distinct_{values_};
    TypedValue value_;  // the row read, its text storage reused
};

std::vector<std::string> texts(const char* argument, PyObject* o) {
    return py::convert_arg(argument, [&] {
        return convert::to_list<std::string>(o, [](PyObject* item) { return convert::to_text(item); });
    });
}

PyObject* encode_table_columns(PyObject*, const py::Bound<3>& a) {
    const std::vector<std::string> wanted = texts("columns", a[1]);
    const std::vector<std::string> exact_list = a[2] == nullptr ? std::vector<std::string>() : texts("exact_integers", a[2]);
    const std::unordered_set<std::string> exact(exact_list.begin(), exact_list.end());

    ColumnChoice choice;
    choice.demand_fields = false;
    std::unordered_set<std::string> listed;
    choice.attributes.emplace();
    for (const std::string& name : wanted) {
        if (!listed.insert(name).second) continue;
        choice.attributes->push_back(name);
        choice.read.emplace_back(name);
    }
    const std::unique_ptr<Table> table = py::convert_arg("table", [&] { return Table::read(a[0], choice); });

    // The position of each column read among the table's attributes.
    std::unordered_map<std::string, std::size_t> read;
    for (std::size_t k = 0; k < table->attribute_names().size(); ++k) read.emplace(table->attribute_names()[k].text, k);
    const std::int64_t rows = table->rows();
    py::Ref encoded = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(wanted.size())));
    std::unordered_map<std::string, py::Ref> done;  // a column named twice is encoded once
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const auto it = read.find(wanted[i]);
        py::Ref& pair = done[wanted[i]];
        if (!pair && it == read.end()) {
            pair = py::Ref::borrow(Py_None);
        } else if (!pair) {
            ColumnEncoder encoder(rows, exact.count(wanted[i]) != 0);
            for (std::size_t b = 0; b < table->batches().size(); ++b)
                encoder.add_batch(table->batches()[b], table->batches()[b].attributes[it->second], table->starts()[b]);
            pair = encoder.release();
        }
        PyList_SET_ITEM(encoded.get(), static_cast<Py_ssize_t>(i), py::Ref::borrow(pair.get()).release());
    }
    py::Ref names = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(table->column_names().size())));
    for (std::size_t i = 0; i < table->column_names().size(); ++i) {
        const std::string& name = table->column_names()[i];
        PyObject* text = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
        if (text == nullptr) py::raise();
        PyList_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), text);
    }
    py::Ref count = py::Ref::steal(PyLong_FromLongLong(rows));
    return PyTuple_Pack(3, count.get(), names.get(), encoded.get());
}

constexpr py::Method kEncodeTableColumns{
    "encode_table_columns", py::params("table", "columns", py::keyword_only("exact_integers")),
    "(table, columns, *, exact_integers=())",
    "Reads columns of a table, each dictionary-encoded, for add_encoded_rows.\n\n"
    "`table` is what Program.execute_table takes: an Arrow PyCapsule exporter\n"
    "(a stream, or a struct array) or a dict of arrays and sequences; its\n"
    "values follow the same rules (numbers as float, texts as str,\n"
    "timestamps and dates as datetime, durations as timedelta, a struct of a\n"
    "string and an integer as a (name, id) tuple).\n\n"
    "Returns (rows, names, encoded): the row count, the names of every column\n"
    "of the table, and for each name in `columns` the pair (codes, values), or\n"
    "None where the table has no such column. codes is a buffer of one int32\n"
    "(int64 past 2**31 rows) per row, -1 for a null cell, indexing values, the\n"
    "column's distinct values. The integer columns named in\n"
    "`exact_integers`, dictionary-encoded or not, give ints instead of floats\n"
    "(ids, which a float rounds above 2**53).\n\n"
    "Raises ValueError naming the column for a type that has no value here\n"
    "(a timestamp with a time zone among them) or malformed Arrow data.",
    encode_table_columns};

}  // namespace

PyMethodDef encode_table_columns_def = py::method_def<kEncodeTableColumns>();

}  // namespace quorvel
