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
// The tuple rule of external references: (str name, int id).
ExternalObject reference_from_tuple(PyObject* o);

// A sequence other than a str, its items in iteration order.
class Sequence {
public:
    explicit Sequence(PyObject* o);
    Py_ssize_t size() const noexcept { return PySequence_Fast_GET_SIZE(fast_.get()); }
    PyObject* operator[](Py_ssize_t i) const noexcept { return PySequence_Fast_GET_ITEM(fast_.get(), i); }
    // A tuple's items cannot change while it is held; a list's can.
    bool is_tuple() const noexcept { return PyTuple_Check(fast_.get()); }
    PyObject* const* items() const noexcept { return PySequence_Fast_ITEMS(fast_.get()); }

private:
    py::Ref fast_;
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
