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
    return o == Py_None || (PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o)));
}

bool same_key(PyObject* a, PyObject* b) noexcept { return a == b || PyUnicode_Compare(a, b) == 0; }

// The two entries of an exact dict of two exact-str keys; false for another.
// PyDict_Next runs no Python code.
bool two_entries(PyObject* record, PyObject* key[2], PyObject* value[2]) noexcept {
    if (!PyDict_CheckExact(record) || PyDict_GET_SIZE(record) != 2) return false;
    Py_ssize_t pos = 0;
    for (int k = 0; k < 2; ++k)
        if (!PyDict_Next(record, &pos, &key[k], &value[k]) || !PyUnicode_CheckExact(key[k])) return false;
    return true;
}

bool may_be_attribute(const std::string& label, const ColumnChoice& choice) {
    if (choice.demand_fields)
        for (const std::string& field : choice.fields)
            if (label == field) return false;
    if (!choice.attributes) return true;
    for (const std::string& listed : *choice.attributes)
        if (label == listed) return true;
    return false;
}

bool is_object_dtype(PyObject* series) {
    py::Ref dtype = py::Ref::steal(PyObject_GetAttrString(series, "dtype"));
    py::Ref text = py::Ref::steal(PyObject_Str(dtype.get()));
    return convert::to_text(text.get()) == "object";
}

}  // namespace

std::optional<ObjectColumn> ObjectColumn::of(const PythonItems& items) {
    // Mostly the first row tells.
    constexpr std::int64_t kLook = 1024;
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
            const int name_at = PyUnicode_CheckExact(value[0]) ? 0 : 1;
            kind.records_ = true;
            kind.name_key_ = py::Ref::borrow(key[name_at]);
            kind.id_key_ = py::Ref::borrow(key[1 - name_at]);
            return kind;
        }
    }
    return ObjectColumn();  // nothing but nulls
}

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
    const int name_at = same_key(key[0], name_key_.get()) ? 0 : 1;
    if (!same_key(key[name_at], name_key_.get()) || !same_key(key[1 - name_at], id_key_.get())) return false;
    PyObject* id = value[1 - name_at];
    if (!PyLong_CheckExact(id)) return false;
    // Arrow holds the ids as int64.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(id, &overflow);
    if (overflow != 0 || v < 0) return false;
    return entries.reference(value[name_at], id, entry);
}

columns::Column ObjectItems::unconverted() const {
    columns::Column c = unconverted_column(label, PythonValues::Attributes, items.size());
    c.type_name = "object";
    return c;
}

bool read_object_rows(const ObjectItems& column, std::int64_t from, std::int64_t to, PythonEntries& entries,
                      columns::Column& c) {
    return convert_rows(column.items, from, to, entries, c, [&](PyObject* item, std::int64_t, std::uint32_t& entry) {
        return column.kind.entry(item, entries, entry);
    });
}

bool is_pandas_frame(PyObject* o) {
    // By its type's name and module: pandas need not be imported here.
    PyObject* mro = Py_TYPE(o)->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* type = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (std::string_view(type->tp_name) != "DataFrame" || type->tp_dict == nullptr) continue;
        // "pandas" (pandas 3) or "pandas.core.frame".
        PyObject* module = PyDict_GetItemString(type->tp_dict, "__module__");
        const char* text = module != nullptr && PyUnicode_Check(module) ? PyUnicode_AsUTF8(module) : nullptr;
        if (text == nullptr) {
            PyErr_Clear();
            continue;
        }
        const std::string_view m(text);
        if (m == "pandas" || m.substr(0, 7) == "pandas.") return true;
    }
    return false;
}

PandasSplit split_pandas_frame(PyObject* frame, const ColumnChoice& choice, bool whole_columns) {
    PandasSplit split;
    split.rest = py::Ref::borrow(frame);
    py::Ref index = py::Ref::steal(PyObject_GetAttrString(frame, "columns"));
    py::Ref labels = py::Ref::steal(PySequence_List(index.get()));
    std::unordered_set<std::string> seen;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.get()); ++i) {
        PyObject* label = PyList_GET_ITEM(labels.get(), i);
        if (!PyUnicode_CheckExact(label)) return split;
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(label, &size);
        if (text == nullptr || !seen.emplace(text, static_cast<std::size_t>(size)).second) {
            PyErr_Clear();
            return split;
        }
    }
    py::Ref dropped = py::Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.get()); ++i) {
        PyObject* label = PyList_GET_ITEM(labels.get(), i);
        std::string name = convert::to_text(label);
        if (!may_be_attribute(name, choice)) continue;
        py::Ref series = py::Ref::steal(PyObject_GetItem(frame, label));
        if (!is_object_dtype(series.get())) continue;
        py::Ref array = py::Ref::steal(PyObject_CallMethod(series.get(), "to_numpy", nullptr));
        PythonItems items(array.get());
        std::optional<ObjectColumn> kind = ObjectColumn::of(items);
        if (!kind) continue;
        ObjectItems column{std::move(name), std::move(items), std::move(*kind), std::nullopt};
        if (whole_columns) {
            columns::Column c = column.unconverted();
            PythonEntries entries(c, PythonValues::Attributes);
            if (!read_object_rows(column, 0, column.items.size(), entries, c)) continue;
            column.column = std::move(c);
        }
        split.read.push_back(std::move(column));
        if (PyList_Append(dropped.get(), label) < 0) py::raise();
    }
    if (split.read.empty()) return split;
    py::Ref drop = py::Ref::steal(PyObject_GetAttrString(frame, "drop"));
    py::Ref args = py::Ref::steal(PyTuple_New(0));
    py::Ref kwargs = py::Ref::steal(Py_BuildValue("{s:O}", "columns", dropped.get()));
    split.rest = py::Ref::steal(PyObject_Call(drop.get(), args.get(), kwargs.get()));
    return split;
}

}  // namespace quorvel
