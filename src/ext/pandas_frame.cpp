/*
 * Decides which columns of a pandas frame can be read straight from their numpy arrays or Python
 * objects, and leaves the others to Arrow's conversion. pandas_columns is all or nothing: a single
 * column it cannot read makes it return nothing for the frame. split_pandas_frame works column by
 * column, taking out the object columns it can read and returning the frame without them as the
 * rest. Both rely on ObjectColumn, which fixes a column's kind (texts, or records of a name and an
 * id) from its first item that is not missing and then holds the other items to that kind. An item
 * that does not fit is answered with false or an empty optional, so that the caller can fall back,
 * while a failing Python call may still raise py::Error.
 */
#include "ext/pandas_frame.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "ext/convert.h"
#include "ext/table_input.h"

namespace quorvel {
namespace {

// pandas' own missing markers that Arrow's conversion makes nulls; pd.NA
// and NaT are left to the conversion itself.
bool missing(PyObject* o) noexcept {
    // Exact floats only: a NaN in a subclass such as numpy.float64 is not missing here, and
    // ObjectColumn::entry then refuses it.
    return o == Py_None || (PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o)));
}

bool same_key(PyObject* a, PyObject* b) noexcept { return a == b || PyUnicode_Compare(a, b) == 0; }

// The two entries of an exact dict of two exact-str keys; false for another.
// PyDict_Next runs no Python code.
bool two_entries(PyObject* record, PyObject* key[2], PyObject* value[2]) noexcept {
    // The keys and values handed out are borrowed from the record, so they are good only while it
    // lives unchanged.
    if (!PyDict_CheckExact(record) || PyDict_GET_SIZE(record) != 2) return false;
    Py_ssize_t pos = 0;
    for (int k = 0; k < 2; ++k)
        if (!PyDict_Next(record, &pos, &key[k], &value[k]) || !PyUnicode_CheckExact(key[k])) return false;
    return true;
}

bool may_be_attribute(const std::string& label, const ColumnChoice& choice) {
    // A demand field is never an attribute here, even when the caller lists it among the
    // attributes.
    if (choice.demand_fields)
        for (const std::string& field : choice.fields)
            if (label == field) return false;
    if (!choice.attributes) return true;
    for (const std::string& listed : *choice.attributes)
        if (label == listed) return true;
    return false;
}

// Whether `type` is defined by pandas: its module "pandas" (pandas 3) or "pandas.*".
bool of_pandas(PyTypeObject* type) {
    if (type->tp_dict == nullptr) return false;
    PyObject* module = PyDict_GetItemString(type->tp_dict, "__module__");
    const char* text = module != nullptr && PyUnicode_Check(module) ? PyUnicode_AsUTF8(module) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    const std::string_view m(text);
    // The dot is part of the prefix: "pandas.core.frame" passes, while "pandas_extra" does not.
    return m == "pandas" || m.substr(0, 7) == "pandas.";
}

// Tests the object's own type, not its ancestors, so an instance of a subclass is refused. A class
// written in Python has a bare tp_name, without its module, which is why of_pandas has to tell the
// module.
bool is_pandas_type(PyObject* o, std::string_view name) {
    return std::string_view(Py_TYPE(o)->tp_name) == name && of_pandas(Py_TYPE(o));
}

// pandas' own DataFrame class among the ancestors of `o`'s type, or null.
PyTypeObject* pandas_frame_class(PyObject* o) {
    PyObject* mro = Py_TYPE(o)->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return nullptr;
    // The order starts with the type itself, so a plain frame matches at once. A user's subclass
    // that is also called DataFrame is passed over by of_pandas, and the walk goes on to the
    // pandas class.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* type = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (std::string_view(type->tp_name) == "DataFrame" && of_pandas(type)) return type;
    }
    return nullptr;
}

// Whether the frame's __arrow_c_stream__ is pandas' own, not one of a subclass.
bool exports_as_pandas_does(PyObject* frame) {
    PyTypeObject* pandas_class = pandas_frame_class(frame);
    if (pandas_class == nullptr) return false;
    // Looked up on the class, a method is the plain function; looked up on the frame, it is a
    // bound method wrapping that function. Comparing the two by identity therefore shows an
    // override in a subclass or on the instance.
    py::Ref own = py::Ref::adopt(PyObject_GetAttrString(reinterpret_cast<PyObject*>(pandas_class), "__arrow_c_stream__"));
    // A failed lookup on the class makes this null too, so the one test below covers both failures
    // and clears the error of either.
    py::Ref bound = py::Ref::adopt(own ? PyObject_GetAttrString(frame, "__arrow_c_stream__") : nullptr);
    if (!bound) {
        PyErr_Clear();
        return false;
    }
    return PyMethod_Check(bound.get()) && PyMethod_GET_FUNCTION(bound.get()) == own.get() &&
           PyMethod_GET_SELF(bound.get()) == frame;
}

// The frame's column labels when they are distinct exact texts; nothing otherwise.
py::Ref distinct_text_labels(PyObject* frame) {
    py::Ref index = py::Ref::steal(PyObject_GetAttrString(frame, "columns"));
    py::Ref labels = py::Ref::steal(PySequence_List(index.get()));
    // Labels must be distinct because indexing a pandas frame by a repeated label gives a frame of
    // all its matches, not one series.
    std::unordered_set<std::string> seen;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.get()); ++i) {
        PyObject* label = PyList_GET_ITEM(labels.get(), i);
        if (!PyUnicode_CheckExact(label)) return py::Ref();
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(label, &size);
        // A null text is a label with no UTF-8 form, such as a lone surrogate, and leaves an error
        // to clear; a repeated label leaves none.
        if (text == nullptr || !seen.emplace(text, static_cast<std::size_t>(size)).second) {
            PyErr_Clear();
            return py::Ref();
        }
    }
    return labels;
}

py::Ref attribute(PyObject* o, const char* name) { return py::Ref::steal(PyObject_GetAttrString(o, name)); }

// A numpy dtype's kind and size, for numpy's own dtypes only.
bool numpy_kind(PyObject* dtype, char& kind, long& size) {
    // pandas' extension dtypes have a `kind` as well, so the attribute alone would not tell them
    // from numpy's. The class of the dtype's class does.
    if (std::string_view(Py_TYPE(Py_TYPE(dtype))->tp_name) != "numpy._DTypeMeta") return false;
    py::Ref k = attribute(dtype, "kind");
    py::Ref itemsize = attribute(dtype, "itemsize");
    if (!PyUnicode_Check(k.get()) || PyUnicode_GET_LENGTH(k.get()) != 1 || !PyLong_Check(itemsize.get())) return false;
    kind = static_cast<char>(PyUnicode_READ_CHAR(k.get(), 0));
    size = PyLong_AsLong(itemsize.get());
    // -1 is also what PyLong_AsLong returns on failure, so only the pending error tells the two
    // apart.
    if (size == -1 && PyErr_Occurred()) py::raise();
    return true;
}

// One column of the frame as pandas_columns reads it; nothing when it cannot be.
std::optional<PandasColumn> pandas_column(PyObject* frame, PyObject* label) {
    PandasColumn column;
    column.label = convert::to_text(label);
    py::Ref series = py::Ref::steal(PyObject_GetItem(frame, label));
    py::Ref dtype = attribute(series.get(), "dtype");
    char kind = 0;
    long size = 0;
    if (numpy_kind(dtype.get(), kind, size)) {
        const bool fixed = std::string_view("biuMm").find(kind) != std::string_view::npos;
        // Floats of other sizes, such as the 2 bytes of float16, are neither fixed nor floats and
        // give up the column on the next line.
        column.floats = kind == 'f' && (size == 4 || size == 8);
        if (kind != 'O' && !fixed && !column.floats) return std::nullopt;
        column.array = py::Ref::steal(PyObject_CallMethod(series.get(), "to_numpy", nullptr));
        if (kind != 'O') return column;
        column.objects = ObjectItems::of(column.label, column.array.get());
        if (!column.objects) return std::nullopt;
        return column;
    }
    if (!is_pandas_type(dtype.get(), "CategoricalDtype")) return std::nullopt;
    // Arrow's conversion makes a dictionary of its categories; pandas keeps
    // them apart from the codes, each once.
    py::Ref values = attribute(series.get(), "array");
    // pandas marks a missing row with code -1, so missing rows need no category of their own.
    column.array = attribute(values.get(), "codes");
    // Texts, of object or of pandas' string dtype: their Python values tell.
    py::Ref categories = attribute(values.get(), "categories");
    py::Ref texts = py::Ref::steal(PyObject_CallMethod(categories.get(), "to_numpy", nullptr));
    // A default ObjectColumn is of the text kind, so read_whole fails here on a category that is
    // neither an exact str nor missing.
    ObjectItems read{column.label, PythonItems(texts.get()), ObjectColumn(), std::nullopt};
    if (!read.read_whole()) return std::nullopt;
    const std::vector<std::uint32_t>& entry_of_row = read.column->entry_of_row;
    // Entry 0 is what ObjectColumn::entry gives a missing item, so this refuses categories with a
    // null among them.
    if (std::find(entry_of_row.begin(), entry_of_row.end(), 0) != entry_of_row.end()) return std::nullopt;
    column.categories = std::move(read);
    return column;
}

}  // namespace

// Tells the kind from the first item that is not missing; later items are not looked at, so each
// must still pass through entry.
std::optional<ObjectColumn> ObjectColumn::of(const PythonItems& items) {
    // Mostly the first row tells.
    constexpr std::int64_t kLook = 1024;
    // Rows are fetched in steps so that an early answer spares the rest: 2500 items would be
    // looked at as 0 to 1024, 1024 to 2048 and 2048 to 2500.
    for (std::int64_t from = 0; from < items.size(); from += kLook) {
        const std::int64_t to = std::min(items.size(), from + kLook);
        std::int64_t base = 0;
        const py::Ref rows = items.rows(from, to, base);
        if (!rows) return std::nullopt;
        for (std::int64_t i = from; i < to; ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(rows.get(), i - base);
            if (missing(item)) continue;
            ObjectColumn kind;
            if (PyUnicode_CheckExact(item)) return kind;
            PyObject *key[2], *value[2];
            if (!two_entries(item, key, value)) return std::nullopt;
            // The text value marks the name. For {"id": 7, "name": "x"} the first value is no str,
            // so name_at is 1, the name key is "name" and the id key is "id".
            const int name_at = PyUnicode_CheckExact(value[0]) ? 0 : 1;
            kind.records_ = true;
            kind.name_key_ = py::Ref::borrow(key[name_at]);
            kind.id_key_ = py::Ref::borrow(key[1 - name_at]);
            return kind;
        }
    }
    return ObjectColumn();  // nothing but nulls
}

// Returns false for an item that does not fit the column's kind; a missing item fits either kind
// and gets entry 0.
bool ObjectColumn::entry(PyObject* item, PythonEntries& entries, std::uint32_t& entry) const {
    if (missing(item)) {
        entry = 0;
        return true;
    }
    if (!records_) {
        if (!PyUnicode_CheckExact(item)) return false;
        try {
            entry = entries.of(item);
        } catch (const py::Error&) {
            PyErr_Clear();  // not a text Arrow can hold either: its conversion will say so
            return false;
        }
        return true;
    }
    PyObject *key[2], *value[2];
    if (!two_entries(item, key, value)) return false;
    // Records may hold their two keys in either order. When the first key is not the name key the
    // second is assumed to be, and the next line checks both.
    const int name_at = same_key(key[0], name_key_.get()) ? 0 : 1;
    if (!same_key(key[name_at], name_key_.get()) || !same_key(key[1 - name_at], id_key_.get())) return false;
    PyObject* id = value[1 - name_at];
    // bool is a subclass of int, so an id of True is refused.
    if (!PyLong_CheckExact(id)) return false;
    // Arrow holds the ids as int64.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(id, &overflow);
    // Ids run from 0 to 2**63 - 1: 2**63 sets `overflow`, and a negative id would turn into a huge
    // one in the cast below.
    if (overflow != 0 || v < 0) return false;
    return entries.reference(value[name_at], static_cast<std::uint64_t>(v), entry);
}

std::optional<ObjectItems> ObjectItems::of(std::string label, PyObject* array) {
    PythonItems items(array);
    std::optional<ObjectColumn> kind = ObjectColumn::of(items);
    if (!kind) return std::nullopt;
    // `column` stays empty until read_whole fills it.
    return ObjectItems{std::move(label), std::move(items), std::move(*kind), std::nullopt};
}

columns::Column ObjectItems::unconverted() const {
    columns::Column c = unconverted_column(label, PythonValues::Attributes, items.size());
    c.type_name = "object";
    return c;
}

// `column` is set only once every row has converted; after a failure the partly filled one is
// dropped and this object is unchanged.
bool ObjectItems::read_whole() {
    columns::Column c = unconverted();
    PythonEntries entries(c, PythonValues::Attributes);
    if (!read_object_rows(*this, 0, items.size(), entries, c)) return false;
    column = std::move(c);
    return true;
}

bool read_object_rows(const ObjectItems& column, std::int64_t from, std::int64_t to, PythonEntries& entries,
                      columns::Column& c) {
    return convert_rows(column.items, from, to, entries, c, [&](PyObject* item, std::int64_t, std::uint32_t& entry) {
        return column.kind.entry(item, entries, entry);
    });
}

bool is_pandas_frame(PyObject* o) { return pandas_frame_class(o) != nullptr; }

std::optional<std::vector<PandasColumn>> pandas_columns(PyObject* frame) {
    if (!exports_as_pandas_does(frame)) return std::nullopt;
    py::Ref index = attribute(frame, "index");
    // Arrow's conversion keeps a RangeIndex as metadata but writes other indexes out as columns,
    // which the labels read below would not include.
    if (!is_pandas_type(index.get(), "RangeIndex")) return std::nullopt;
    py::Ref labels = distinct_text_labels(frame);
    if (!labels || PyList_GET_SIZE(labels.get()) == 0) return std::nullopt;
    std::vector<PandasColumn> read;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.get()); ++i) {
        std::optional<PandasColumn> column = pandas_column(frame, PyList_GET_ITEM(labels.get(), i));
        if (!column) return std::nullopt;
        read.push_back(std::move(*column));
    }
    return read;
}

PandasSplit split_pandas_frame(PyObject* frame, const ColumnChoice& choice, bool whole_columns) {
    PandasSplit split;
    // The rest starts as the whole frame, so the early returns below still account for every
    // column.
    split.rest = py::Ref::borrow(frame);
    py::Ref labels = distinct_text_labels(frame);
    if (!labels) return split;
    py::Ref dropped = py::Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.get()); ++i) {
        PyObject* label = PyList_GET_ITEM(labels.get(), i);
        std::string name = convert::to_text(label);
        // A column skipped anywhere in this loop stays in the rest, because only the labels
        // appended to `dropped` are taken out.
        if (!may_be_attribute(name, choice)) continue;
        py::Ref series = py::Ref::steal(PyObject_GetItem(frame, label));
        char kind = 0;
        long size = 0;
        if (!numpy_kind(attribute(series.get(), "dtype").get(), kind, size) || kind != 'O') continue;
        py::Ref array = py::Ref::steal(PyObject_CallMethod(series.get(), "to_numpy", nullptr));
        std::optional<ObjectItems> column = ObjectItems::of(std::move(name), array.get());
        // With whole_columns each item is converted now, so a column with one that does not fit
        // stays in the rest. Without it only the first item that is not missing has been checked,
        // and a later conversion can still fail.
        if (!column || (whole_columns && !column->read_whole())) continue;
        split.read.push_back(std::move(*column));
        if (PyList_Append(dropped.get(), label) < 0) py::raise();
    }
    if (split.read.empty()) return split;
    py::Ref drop = py::Ref::steal(PyObject_GetAttrString(frame, "drop"));
    py::Ref args = py::Ref::steal(PyTuple_New(0));
    py::Ref kwargs = py::Ref::steal(Py_BuildValue("{s:O}", "columns", dropped.get()));
    // pandas' drop returns a new frame and leaves the caller's as it was.
    split.rest = py::Ref::steal(PyObject_Call(drop.get(), args.get(), kwargs.get()));
    return split;
}

}  // namespace quorvel
