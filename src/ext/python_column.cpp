#include "ext/python_column.h"

#include <algorithm>
#include <cstring>

#include "ext/array_interface.h"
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

// Whether converting `o` runs no Python code of its own: an immutable value,
// or an exact datetime or timedelta (whose fields are read as they are).
bool runs_no_python_code(PyObject* o) noexcept { return immutable(o) || convert::is_exact_datetime_or_timedelta(o); }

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

void PythonEntries::forget_objects() noexcept {
    std::fill(seen_.begin(), seen_.end(), Seen());
    names_met_.fill(NameMet());
}

bool PythonEntries::reference(PyObject* name, PyObject* id, std::uint32_t& entry) {
    if (!PyUnicode_CheckExact(name) || !PyLong_CheckExact(id)) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(id);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return reference(name, static_cast<std::uint64_t>(v), entry);
}

bool PythonEntries::reference(PyObject* name, std::uint64_t v, std::uint32_t& entry) {
    if (!PyUnicode_CheckExact(name)) return false;
    // Rows mostly repeat one of a few name objects.
    NameMet* met = std::find_if(names_met_.begin(), names_met_.end(), [&](const NameMet& m) { return m.object == name; });
    if (met == names_met_.end()) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(name, &size);
        if (text == nullptr) {
            PyErr_Clear();
            return false;
        }
        met = &names_met_[next_name_met_++ % names_met_.size()];
        *met = {name, name_index({text, static_cast<std::size_t>(size)})};
    }
    entry = reference_entry(met->index, v);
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
    if (id < kSmallIds) {
        if (id >= ids.small.size())
            ids.small.resize(std::min<std::size_t>(kSmallIds, std::max<std::size_t>(id + 1, 2 * ids.small.size())));
        std::uint32_t& entry = ids.small[id];
        if (entry == 0) entry = add(TypedValue::of_reference({ids.name, id})) + 1;
        return entry - 1;
    }
    const auto code = static_cast<std::size_t>(ids.ids.add(id));
    if (code == ids.entries.size()) ids.entries.push_back(add(TypedValue::of_reference({ids.name, id})));
    return ids.entries[code];
}

namespace {

// An exact numpy array of one dimension holding objects: its items are read
// from its memory, a chunk at a time.
bool is_object_array(PyObject* o) {
    if (std::strcmp(Py_TYPE(o)->tp_name, "numpy.ndarray") != 0) return false;
    ArrayInterface interface;
    return interface.read(o) && interface.typestr() == "|O";
}

// Rows [from, to) of an exact numpy array of objects as a new list holding
// them, read from the array's memory as its interface describes it now (the
// array may have been resized since the last chunk: a slot numpy left empty
// is None to it); nothing when it no longer has `size` rows.
py::Ref object_array_rows(PyObject* array, std::int64_t size, std::int64_t from, std::int64_t to) {
    ArrayInterface interface;
    const char* memory = nullptr;
    if (!interface.read(array) || interface.length() != size || !interface.address(memory) || memory == nullptr) {
        PyErr_Clear();
        return py::Ref();
    }
    const Py_ssize_t stride = interface.stride().value_or(sizeof(PyObject*));
    py::Ref list = py::Ref::steal(PyList_New(to - from));
    for (std::int64_t i = from; i < to; ++i) {
        PyObject* item;
        std::memcpy(&item, memory + i * stride, sizeof item);
        if (item == nullptr) item = Py_None;
        Py_INCREF(item);
        PyList_SET_ITEM(list.get(), i - from, item);
    }
    return list;
}

}  // namespace

PythonItems::PythonItems(PyObject* o) {
    if (PyList_CheckExact(o) || is_object_array(o)) {
        in_place_ = py::Ref::borrow(o);
        size_ = static_cast<std::int64_t>(PyObject_Length(o));
        if (size_ < 0) py::raise();
        return;
    }
    // An array the workers cannot read in place (strided, of other types,
    // ...) is read through its Python values: a list of its own, which
    // nothing else can reach, taken as it is.
    if (PyObject_HasAttrString(o, "__array_interface__") && PyObject_HasAttrString(o, "tolist")) {
        py::Ref list = py::Ref::steal(PyObject_CallMethod(o, "tolist", nullptr));
        whole_ = PyList_CheckExact(list.get()) && Py_REFCNT(list.get()) == 1
                     ? std::move(list)
                     : py::Ref::borrow(convert::Sequence(list.get()).tuple().get());
    } else {
        whole_ = py::Ref::borrow(convert::Sequence(o).tuple().get());
    }
    size_ = PySequence_Fast_GET_SIZE(whole_.get());
}

py::Ref PythonItems::rows(std::int64_t from, std::int64_t to, std::int64_t& base) const {
    if (!in_place_) {
        base = 0;
        return py::Ref::borrow(whole_.get());
    }
    base = from;
    PyObject* o = in_place_.get();
    if (PyList_CheckExact(o)) {
        if (PyList_GET_SIZE(o) != size_) return py::Ref();
        return py::Ref::steal(PyList_GetSlice(o, from, to));
    }
    return object_array_rows(o, size_, from, to);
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

bool convert_python_rows(const PythonItems& items, std::int64_t from, std::int64_t to, PythonEntries& entries,
                         Column& c, bool only_plain_items) {
    return convert_rows(items, from, to, entries, c, [&](PyObject* item, std::int64_t row, std::uint32_t& entry) {
        if (item == Py_None) return true;
        if (only_plain_items && !runs_no_python_code(item)) return false;
        try {
            entry = entries.of(item);
        } catch (const py::Error&) {
            raise_at_row(c.name, static_cast<std::size_t>(row));
        }
        return true;
    });
}

Column column_of_python_values(PyObject* o, const std::string& name, PythonValues values) {
    const PythonItems items(o);
    Column c = unconverted_column(name, values, items.size());
    PythonEntries entries(c, values);
    if (!convert_python_rows(items, 0, items.size(), entries, c))
        py::raise(PyExc_ValueError, ("column '" + name + "' changed its length while it was read").c_str());
    return c;
}

}  // namespace quorvel
