/*
 * Converts between Python objects and the program's own values, in both directions. The `to_`
 * functions check an object's type and raise a Python error on a mismatch, while the `from_`
 * functions build new Python objects. `to_typed_value` and `from_typed_value` choose by type or
 * kind and leave most of the work to the narrower converters. `init_datetime_api` has to run
 * before any date-time or duration is checked, read or built, since the datetime macros go through
 * the pointer it imports.
 */
#include "ext/convert.h"

// The datetime C API lives in a capsule imported once at module start.
#include <datetime.h>

#include "ext/types.h"

namespace quorvel::convert {
namespace {

[[noreturn]] void wrong_type(const char* expected, PyObject* o) { py::raise_wrong_type(expected, o); }

// The __qualname__ of the object's type, or "" when it cannot be read as text.
std::string type_qualname(PyObject* o) {
    py::Ref name = py::Ref::adopt(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__qualname__"));
    if (!name || !PyUnicode_Check(name.get())) {
        // The caller is about to raise its own TypeError, so a failure to read the name must not
        // stay pending.
        PyErr_Clear();
        return {};
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (text == nullptr) {
        PyErr_Clear();
        return {};
    }
    return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace

// The attribute names read from date-times, made once and kept interned for
// the life of the process rather than made anew for each conversion.
static PyObject* tzinfo_name = nullptr;
static PyObject* fold_name = nullptr;

void init_datetime_api() {
    PyDateTime_IMPORT;
    // The import macro returns nothing; a null pointer with the error set is its only sign of
    // failure.
    if (PyDateTimeAPI == nullptr) py::raise();
    // The null tests let a repeated call keep the names already made instead of leaking a
    // reference to each.
    if (tzinfo_name == nullptr) tzinfo_name = py::Ref::steal(PyUnicode_InternFromString("tzinfo")).release();
    if (fold_name == nullptr) fold_name = py::Ref::steal(PyUnicode_InternFromString("fold")).release();
}

// Takes ints and objects with `__index__`, so a float is refused rather than truncated. Negative
// values and those of 2**64 or more raise OverflowError.
std::uint64_t to_index(PyObject* o) {
    py::Ref index = py::Ref::steal(PyNumber_Index(o));
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // The error value is also the largest valid index: 18446744073709551615 passes because no
    // error is pending.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) py::raise();
    return value;
}

std::uint8_t to_small_count(PyObject* o) {
    const std::uint64_t value = to_index(o);
    // Tested before the cast, which would wrap 256 to 0. A negative number has already raised in
    // `to_index`.
    if (value > 255) py::raise(PyExc_OverflowError, "value must be between 0 and 255");
    return static_cast<std::uint8_t>(value);
}

double to_double(PyObject* o) {
    const double value = PyFloat_AsDouble(o);
    // -1.0 is an ordinary result too, so the pending error decides.
    if (value == -1.0 && PyErr_Occurred()) py::raise();
    return value;
}

std::string to_text(PyObject* o) {
    if (!PyUnicode_Check(o)) wrong_type("str", o);
    Py_ssize_t size = 0;
    // The size is taken so that a text with an embedded NUL is copied whole. A lone surrogate has
    // no UTF-8 form and raises here.
    const char* text = PyUnicode_AsUTF8AndSize(o, &size);
    if (text == nullptr) py::raise();
    return std::string(text, static_cast<std::size_t>(size));
}

// Compares identity, not truth: 1, 0 and None are refused.
bool to_flag(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    wrong_type("True or False", o);
}

// The (key, value) pairs of a dict, taken out first so that conversions
// that run Python code cannot disturb the iteration.
static py::Ref dict_items(PyObject* o) {
    if (!PyDict_Check(o)) wrong_type("dict", o);
    return py::Ref::steal(PyDict_Items(o));
}

Bindings to_environment(PyObject* o) {
    py::Ref items = dict_items(o);
    std::vector<std::pair<Name, double>> pairs;
    pairs.reserve(static_cast<std::size_t>(PyList_GET_SIZE(items.get())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        // The key is copied out before the value is converted, as `to_double` may run a
        // `__float__` written in Python. The items list keeps the pair itself alive meanwhile.
        Name name(to_text(PyTuple_GET_ITEM(item, 0)));
        pairs.emplace_back(std::move(name), to_double(PyTuple_GET_ITEM(item, 1)));
    }
    return Bindings(std::move(pairs));
}

// A subclass may override `tzinfo` and `fold`: read them as attributes; a
// failure to read one only skips its check.
static void check_naive_by_attributes(PyObject* o) {
    if (py::Ref tzinfo = py::Ref::adopt(PyObject_GetAttr(o, tzinfo_name))) {
        if (tzinfo.get() != Py_None) py::raise(PyExc_ValueError, "Cannot pass a tz-aware datetime");
    } else {
        PyErr_Clear();
    }
    if (py::Ref fold = py::Ref::adopt(PyObject_GetAttr(o, fold_name))) {
        py::Ref zero = py::Ref::steal(PyLong_FromLong(0));
        // Compared by equality, so a `fold` of False passes as 0. The result has three cases: 1
        // accepts, 0 raises, and -1 (the comparison itself failed) is cleared and accepted.
        const int equal = PyObject_RichCompareBool(fold.get(), zero.get(), Py_EQ);
        if (equal == 0) py::raise(PyExc_ValueError, "Cannot pass a folded datetime");
        if (equal < 0) PyErr_Clear();
    } else {
        PyErr_Clear();
    }
}

BareDateTime to_datetime(PyObject* o) {
    if (!PyDateTime_Check(o)) wrong_type("datetime", o);
    py::Ref held;
    if (PyDateTime_CheckExact(o)) {
        // A datetime's own attributes are its fields: read them directly.
        const auto* fields = reinterpret_cast<const PyDateTime_DateTime*>(o);
        // `hastzinfo` must be tested first: a naive datetime is allocated without room for the
        // `tzinfo` field.
        if (fields->hastzinfo && fields->tzinfo != Py_None) py::raise(PyExc_ValueError, "Cannot pass a tz-aware datetime");
        if (PyDateTime_DATE_GET_FOLD(o) != 0) py::raise(PyExc_ValueError, "Cannot pass a folded datetime");
    } else {
        // A subclass's code may drop the caller's last reference to the
        // datetime, whose fields are read afterwards.
        held = py::Ref::borrow(o);
        check_naive_by_attributes(o);
    }
    // Read from the C fields even for a subclass, whose overridden properties count only in the
    // checks above. Microseconds become nanoseconds: 250000 gives 250000000, and the largest,
    // 999999000, fits 32 bits.
    BareDateTime::Parts parts{PyDateTime_GET_YEAR(o),
                              PyDateTime_GET_MONTH(o),
                              PyDateTime_GET_DAY(o),
                              PyDateTime_DATE_GET_HOUR(o),
                              PyDateTime_DATE_GET_MINUTE(o),
                              PyDateTime_DATE_GET_SECOND(o),
                              static_cast<std::uint32_t>(PyDateTime_DATE_GET_MICROSECOND(o)) * 1000u};
    return BareDateTime::from_parts(parts);
}

// Subclasses are left out because `to_datetime` looks up their attributes, which may run Python
// code; for the exact types it and `to_timedelta` read only C fields.
bool is_exact_datetime_or_timedelta(PyObject* o) noexcept { return PyDateTime_CheckExact(o) || PyDelta_CheckExact(o); }

BareTimeDelta to_timedelta(PyObject* o) {
    if (!PyDelta_Check(o)) wrong_type("timedelta", o);
    // Python keeps seconds and microseconds non-negative and puts the sign in the days: minus one
    // second arrives as -1 days, 86399 seconds, 0 microseconds.
    return BareTimeDelta::from_dsu(PyDateTime_DELTA_GET_DAYS(o), PyDateTime_DELTA_GET_SECONDS(o),
                                   PyDateTime_DELTA_GET_MICROSECONDS(o));
}

ExternalObject reference_from_tuple(PyObject* o) {
    static const char kMessage[] = "Expected a tuple with exactly two items";
    if (!PyTuple_Check(o)) py::raise(PyExc_TypeError, kMessage);
    // Same message as above but another exception type: TypeError for a non-tuple, ValueError for
    // a wrong length.
    if (PyTuple_GET_SIZE(o) != 2) py::raise(PyExc_ValueError, kMessage);
    ExternalObject ref;
    ref.name = to_text(PyTuple_GET_ITEM(o, 0));
    ref.id = to_index(PyTuple_GET_ITEM(o, 1));
    return ref;
}

TypedValue to_typed_value(PyObject* o) {
    if (PyTuple_Check(o)) return TypedValue::of_reference(reference_from_tuple(o));
    if (PyObject_TypeCheck(o, &ExternalObjectType))
        return TypedValue::of_reference(reinterpret_cast<ExternalObjectObject*>(o)->value);
    // A bool is an int to Python, so True becomes the number 1.0. An object that merely has
    // `__float__` is not taken here, although `to_double` alone would accept it.
    if (PyFloat_Check(o) || PyLong_Check(o)) return TypedValue::of_number(to_double(o));
    if (PyDelta_Check(o)) return TypedValue::of_duration(to_timedelta(o));
    if (PyDateTime_Check(o)) return TypedValue::of_datetime(to_datetime(o));
    if (PyUnicode_Check(o)) return TypedValue::of_str(to_text(o));
    const std::string qualname = type_qualname(o);
    PyErr_Format(PyExc_TypeError, "Invalid type as typed value in programs '%s'", qualname.c_str());
    py::raise();
}

Sequence::Sequence(PyObject* o) {
    // A str passes the sequence check, so it is refused by name; otherwise "ab" would be read as
    // the items "a" and "b".
    if (PyUnicode_Check(o) || !PySequence_Check(o)) wrong_type("a sequence", o);
    if (PyTuple_Check(o)) {
        // A tuple cannot change, so it is shared; anything else is copied, so that later changes
        // to the caller's list do not reach `items_`.
        items_ = py::Ref::borrow(o);
        return;
    }
    // A list (the sequence itself, or its items gathered by iterating it) is
    // copied without running Python code.
    py::Ref list = py::Ref::steal(PySequence_Fast(o, "expected a sequence"));
    // Tuples returned above, so `PySequence_Fast` gives a list here, as `PyList_AsTuple` requires.
    items_ = py::Ref::steal(PyList_AsTuple(list.get()));
}

void check_tuple(PyObject* o, Py_ssize_t n, const char* length_message) {
    if (!PyTuple_Check(o)) wrong_type("a tuple", o);
    if (PyTuple_GET_SIZE(o) != n) py::raise(PyExc_ValueError, length_message);
}

py::Ref from_datetime(const BareDateTime& d) {
    const BareDateTime::Parts p = d.parts();
    // Python has no finer unit than the microsecond, so the rest is dropped: 1999 nanoseconds give
    // 1 microsecond.
    return py::Ref::steal(PyDateTime_FromDateAndTime(p.year, p.month, p.day, p.hour, p.minute, p.second,
                                                     static_cast<int>(p.nanosecond / 1000)));
}

static py::Ref from_timedelta(const BareTimeDelta& d) {
    // Split into whole days, seconds and microseconds; Python normalises.
    std::int64_t seconds = d.seconds;
    std::int64_t micros = d.nanos / 1000;
    // Division truncates toward zero, so both parts keep the sign: -90000 seconds split into -1
    // day and -3600 seconds, which Python stores as -2 days and 82800 seconds.
    std::int64_t days = seconds / 86400;
    seconds -= days * 86400;
    return py::Ref::steal(PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(seconds), static_cast<int>(micros)));
}

py::Ref from_typed_value(const TypedValue& v) {
    switch (v.kind) {
        case TypedValue::Kind::Number: return py::Ref::steal(PyFloat_FromDouble(v.number));
        case TypedValue::Kind::Str:
            return py::Ref::steal(PyUnicode_FromStringAndSize(v.text.data(), static_cast<Py_ssize_t>(v.text.size())));
        case TypedValue::Kind::Duration: return from_timedelta(v.duration);
        case TypedValue::Kind::DateTime: return from_datetime(v.datetime);
        case TypedValue::Kind::Reference: return new_external_object(v.reference());
    }
    // Reached only by a kind outside the cases above, each of which returns.
    py::raise(PyExc_SystemError, "unknown typed value");
}

}  // namespace quorvel::convert
