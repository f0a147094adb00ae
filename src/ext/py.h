// The few tools every Python-facing file uses: an owned reference, the C++
// exception that says "a Python exception is set", and the boundary that
// turns it back into a NULL return.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "py_compat.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

namespace quorvel::py {

// Thrown after a Python exception has been set; caught at the boundary.
struct Error {};

[[noreturn]] inline void raise() { throw Error{}; }
[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw Error{};
}
// TypeError "expected EXPECTED, got TYPE" for an object of the wrong type.
[[noreturn]] inline void raise_wrong_type(const char* expected, PyObject* o) {
    PyErr_Format(PyExc_TypeError, "expected %s, got %.200s", expected, Py_TYPE(o)->tp_name);
    raise();
}

// A strong reference, released when it goes out of scope.
class Ref {
public:
    Ref() = default;
    // Takes over a new reference; a null one means a Python exception is set.
    static Ref steal(PyObject* o) {
        if (o == nullptr) raise();
        Ref r;
        r.p_ = o;
        return r;
    }
    // Takes over a reference that may be null.
    static Ref adopt(PyObject* o) noexcept {
        Ref r;
        r.p_ = o;
        return r;
    }
    static Ref borrow(PyObject* o) noexcept {
        Ref r;
        Py_XINCREF(o);
        r.p_ = o;
        return r;
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        Ref tmp(std::move(o));
        std::swap(p_, tmp.p_);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// A method table entry for a METH_FASTCALL | METH_KEYWORDS function.
template <class F>
PyCFunction as_cfunction(F* f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Runs `body` and maps a C++ failure to a Python exception and a null result.
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const Error&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected native exception");
    }
    return {};
}

// Runs native code that touches no Python object with the interpreter lock
// released; what it throws is rethrown once the lock is held again.
template <class Fn>
void without_interpreter_lock(Fn&& fn) {
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        fn();
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quorvel::py
