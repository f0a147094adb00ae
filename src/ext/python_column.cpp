#include "ext/python_column.h"

#include <cstring>

#include "ext/convert.h"
#include "ext/types.h"

namespace quorvel {
namespace {

using columns::Column;
using columns::Meaning;
using columns::Storage;

// Whether meeting `o` again gives the same value: an exact type whose value
// cannot change and whose conversion runs no Python code.
bool immutable(PyObject* o) noexcept {
    if (PyTuple_CheckExact(o))
        return PyTuple_GET_SIZE(o) == 2 && PyUnicode_CheckExact(PyTuple_GET_ITEM(o, 0)) &&
               PyLong_CheckExact(PyTuple_GET_ITEM(o, 1));
    return PyUnicode_CheckExact(o) || PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o) ||
           Py_IS_TYPE(o, &ExternalObjectType);
}

std::vector<TypedValue>& emptied(Column& c) {
    c.entries.assign(1, TypedValue());
    c.entry_valid.assign(1, 0);
    return c.entries;
}

[[noreturn]] void raise_at_row(const std::string& name, std::size_t row) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    py::Ref t = py::Ref::adopt(type), v = py::Ref::adopt(value), tb = py::Ref::adopt(traceback);
    py::Ref text = py::Ref::adopt(v ? PyObject_Str(v.get()) : nullptr);
    if (!text) PyErr_Clear();
    PyErr_Format(t.get(), "column '%s', row %zu: %U", name.c_str(), row, text ? text.get() : Py_None);
    py::raise();
}

}  // namespace

PythonEntries::PythonEntries(Column& c, PythonValues values) : c_(c), values_(values), distinct_(emptied(c), 1) {}

std::uint32_t PythonEntries::first_met(PyObject* item, Seen& seen) {
    std::uint32_t entry;
    if (!by_key(item, entry)) entry = add(converted(item));
    if (immutable(item)) seen = {item, entry};
    return entry;
}

bool PythonEntries::reference(PyObject* name, PyObject* id, std::uint32_t& entry) {
    if (!PyUnicode_CheckExact(name) || !PyLong_CheckExact(id)) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(id);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    // Rows mostly repeat the name object of the row before.
    if (name != last_name_) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(name, &size);
        if (text == nullptr) {
            PyErr_Clear();
            return false;
        }
        last_name_ = name;
        last_name_index_ = name_index({text, static_cast<std::size_t>(size)});
    }
    entry = reference_entry(last_name_index_, v);
    return true;
}

TypedValue PythonEntries::converted(PyObject* item) const {
    switch (values_) {
        case PythonValues::Numbers: return TypedValue::of_number(convert::to_double(item));
        case PythonValues::DateTimes: return TypedValue::of_datetime(convert::to_datetime(item));
        case PythonValues::Attributes: break;
    }
    return convert::to_typed_value(item);
}

std::uint32_t PythonEntries::add(TypedValue v) {
    const std::uint32_t entry = distinct_.add(std::move(v));
    if (c_.entry_valid.size() < c_.entries.size()) c_.entry_valid.push_back(1);
    return entry;
}

// False when the item has no cheap key: the general conversion then gives
// its value, or raises its error with its own message.
bool PythonEntries::by_key(PyObject* item, std::uint32_t& entry) {
    if (values_ == PythonValues::DateTimes) return false;
    if (PyFloat_CheckExact(item)) {
        entry = number_entry(PyFloat_AS_DOUBLE(item));
        return true;
    }
    if (PyLong_CheckExact(item)) {
        // Up to 2**53 an integer is its float exactly.
        constexpr long long kExact = 1LL << 53;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow != 0 || v < -kExact || v > kExact) return false;
        entry = number_entry(static_cast<double>(v));
        return true;
    }
    if (values_ != PythonValues::Attributes) return false;
    if (Py_IS_TYPE(item, &ExternalObjectType)) {
        const ExternalObject& r = reinterpret_cast<ExternalObjectObject*>(item)->value;
        entry = reference_entry(name_index(r.name), r.id);
        return true;
    }
    return PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2 &&
           reference(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1), entry);
}

std::uint32_t PythonEntries::number_entry(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const auto code = static_cast<std::size_t>(numbers_.add(bits));
    if (code == number_entries_.size()) number_entries_.push_back(add(TypedValue::of_number(v)));
    return number_entries_[code];
}

std::size_t PythonEntries::name_index(std::string_view name) {
    auto it = names_.find(name);
    if (it == names_.end()) {
        it = names_.emplace(std::string(name), by_name_.size()).first;
        by_name_.push_back({it->first, {}, {}});
    }
    return it->second;
}

std::uint32_t PythonEntries::reference_entry(std::size_t name, std::uint64_t id) {
    NameIds& ids = by_name_[name];
    const auto code = static_cast<std::size_t>(ids.ids.add(id));
    if (code == ids.entries.size()) ids.entries.push_back(add(TypedValue::of_reference({ids.name, id})));
    return ids.entries[code];
}

py::Ref python_items(PyObject* o) {
    // An array the workers cannot read in place (strided, of objects, ...)
    // is read through its Python values.
    py::Ref listed;
    if (PyObject_HasAttrString(o, "__array_interface__") && PyObject_HasAttrString(o, "tolist")) {
        listed = py::Ref::steal(PyObject_CallMethod(o, "tolist", nullptr));
        o = listed.get();
    }
    return py::Ref::borrow(convert::Sequence(o).tuple().get());
}

Column unconverted_column(const std::string& name, PythonValues values, std::int64_t length) {
    Column c;
    c.name = name;
    c.storage = Storage::Boxed;
    c.meaning = values == PythonValues::Numbers     ? Meaning::Number
                : values == PythonValues::DateTimes ? Meaning::DateTime
                                                    : Meaning::Nothing;
    c.type_name = "a sequence of Python objects";
    c.length = length;
    return c;
}

bool convert_python_rows(PyObject* items, std::int64_t from, std::int64_t to, PythonEntries& entries, Column& c,
                         bool only_plain_items) {
    c.entry_of_row.assign(static_cast<std::size_t>(to - from), 0);
    for (std::int64_t i = from; i < to; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items, i);
        if (item == Py_None) continue;
        if (only_plain_items && !immutable(item) && !convert::is_exact_datetime_or_timedelta(item))
            return false;
        try {
            c.entry_of_row[static_cast<std::size_t>(i - from)] = entries.of(item);
        } catch (const py::Error&) {
            raise_at_row(c.name, static_cast<std::size_t>(i));
        }
    }
    return true;
}

Column column_of_python_values(PyObject* o, const std::string& name, PythonValues values) {
    const py::Ref items = python_items(o);
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    Column c = unconverted_column(name, values, n);
    PythonEntries entries(c, values);
    convert_python_rows(items.get(), 0, n, entries, c);
    return c;
}

}  // namespace quorvel
