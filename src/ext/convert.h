// Conversions of Python objects to native values and back. Every converter
// raises through py::Error; the binder adds the argument name to TypeErrors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/demand.h"
#include "core/frame.h"
#include "core/values.h"
#include "ext/py.h"

namespace quorvel::convert {

// An int or an object with __index__, from 0 to 2**64 - 1.
std::uint64_t to_index(PyObject* o);
// The same, from 0 to 255.
std::uint8_t to_small_count(PyObject* o);
// Python's float conversion (float, int, bool, __float__, __index__).
double to_double(PyObject* o);
// A str (subclasses included), as UTF-8.
std::string to_text(PyObject* o);
// Exactly True or False.
bool to_flag(PyObject* o);
// A dict (subclasses included) of str to float.
Bindings to_environment(PyObject* o);

BareDateTime to_datetime(PyObject* o);
BareTimeDelta to_timedelta(PyObject* o);
TypedValue to_typed_value(PyObject* o);
// An exact datetime or timedelta, whose conversion reads its fields and runs no Python code.
bool is_exact_datetime_or_timedelta(PyObject* o) noexcept;
// The tuple rule of external references: (str name, int id).
ExternalObject reference_from_tuple(PyObject* o);

// A sequence other than a str: the items it holds when this is made, in
// iteration order, each held by this for as long as it lives. Converting an
// item may run Python code that changes the sequence; what this holds stays.
class Sequence {
public:
    explicit Sequence(PyObject* o);
    Py_ssize_t size() const noexcept { return PyTuple_GET_SIZE(items_.get()); }
    PyObject* operator[](Py_ssize_t i) const noexcept { return PyTuple_GET_ITEM(items_.get(), i); }
    PyObject* const* items() const noexcept { return &PyTuple_GET_ITEM(items_.get(), 0); }
    // The tuple of the items, to hold them beyond this object.
    const py::Ref& tuple() const noexcept { return items_; }

private:
    py::Ref items_;  // a tuple: the caller's own, or a copy of the items
};

// A tuple (subclasses included) of exactly `n` items; ValueError for another length.
void check_tuple(PyObject* o, Py_ssize_t n, const char* length_message);

template <class T, class ConvertItem>
std::vector<T> to_list(PyObject* o, ConvertItem&& convert_item) {
    Sequence seq(o);
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(seq.size()));
    for (Py_ssize_t i = 0; i < seq.size(); ++i) out.push_back(convert_item(seq[i]));
    return out;
}

// Back to Python: new objects each time.
py::Ref from_datetime(const BareDateTime& d);
py::Ref from_typed_value(const TypedValue& v);

void init_datetime_api();

}  // namespace quorvel::convert
