#include "ext/pandas_frame.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include "ext/convert.h"
#include "ext/python_column.h"

namespace quorvel {
namespace {

using columns::Column;

// pandas' own missing markers that Arrow's conversion makes nulls; pd.NA
// and NaT are left to the conversion itself.
bool missing(PyObject* o) noexcept {
    return o == Py_None || (PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o)));
}

bool same_key(PyObject* a, PyObject* b) noexcept { return a == b || PyUnicode_Compare(a, b) == 0; }

// The keys of the column's records: Arrow makes a struct of one field per
// key, so every record must have the same two, one holding a text (the name)
// and the other an integer (the id).
class RecordShape {
public:
    // The name and id of `record` (an exact dict of two entries); false when
    // it does not have the shape of the first record. Runs no Python code:
    // the keys are exact str, compared as such.
    bool read(PyObject* record, PyObject*& name, PyObject*& id) {
        Py_ssize_t pos = 0;
        PyObject *key[2], *value[2];
        for (int k = 0; k < 2; ++k) {
            if (!PyDict_Next(record, &pos, &key[k], &value[k]) || !PyUnicode_CheckExact(key[k])) return false;
        }
        const int name_at = PyUnicode_CheckExact(value[0]) ? 0 : 1;
        if (!name_key_) {
            name_key_ = py::Ref::borrow(key[name_at]);
            id_key_ = py::Ref::borrow(key[1 - name_at]);
        }
        if (!same_key(key[name_at], name_key_.get()) || !same_key(key[1 - name_at], id_key_.get())) return false;
        name = value[name_at];
        id = value[1 - name_at];
        return true;
    }

private:
    py::Ref name_key_, id_key_;
};

// An object column of texts, or of {name: str, id: int} records, each value
// exactly as Arrow's conversion gives it (a text; a struct of a string and an
// int64, which is a reference), None and NaN null; nothing for a column
// holding anything else, whose conversion is then left to Arrow.
std::optional<Column> column_of_objects(PyObject* list, const std::string& name) {
    convert::Sequence items(list);
    const auto n = static_cast<std::size_t>(items.size());
    Column c;
    c.name = name;
    c.storage = columns::Storage::Boxed;
    c.type_name = "object";
    c.length = static_cast<std::int64_t>(n);
    c.entry_of_row.assign(n, 0);
    PythonEntries entries(c, PythonValues::Attributes);
    RecordShape shape;
    bool texts = false, records = false;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* item = items[static_cast<Py_ssize_t>(i)];
        if (missing(item)) continue;
        if (PyUnicode_CheckExact(item) && !records) {
            texts = true;
            try {
                c.entry_of_row[i] = entries.of(item);
            } catch (const py::Error&) {
                PyErr_Clear();  // not a text Arrow can hold either: its conversion will say so
                return std::nullopt;
            }
            continue;
        }
        if (!PyDict_CheckExact(item) || PyDict_GET_SIZE(item) != 2 || texts) return std::nullopt;
        records = true;
        PyObject *name_value, *id;
        if (!shape.read(item, name_value, id) || !PyLong_CheckExact(id)) return std::nullopt;
        // Arrow holds the ids as int64.
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(id, &overflow);
        if (overflow != 0 || v < 0) return std::nullopt;
        if (!entries.reference(name_value, id, c.entry_of_row[i])) return std::nullopt;
    }
    return c;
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

PandasSplit split_pandas_frame(PyObject* frame, const ColumnChoice& choice) {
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
        const std::string name = convert::to_text(label);
        if (!may_be_attribute(name, choice)) continue;
        py::Ref series = py::Ref::steal(PyObject_GetItem(frame, label));
        if (!is_object_dtype(series.get())) continue;
        py::Ref array = py::Ref::steal(PyObject_CallMethod(series.get(), "to_numpy", nullptr));
        py::Ref values = py::Ref::steal(PyObject_CallMethod(array.get(), "tolist", nullptr));
        std::optional<Column> column = column_of_objects(values.get(), name);
        if (!column) continue;
        split.read.push_back(std::move(*column));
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
