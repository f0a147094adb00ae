// The one argument binder every method uses: it matches positional and
// keyword arguments against a fixed parameter table the way a Python
// function would, and names the parameter in every TypeError a converter
// raises ("argument 'NAME': ...").
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "ext/py.h"

namespace quorvel::py {

struct Param {
    const char* name;
    bool positional_only = false;
    bool required = true;
    bool keyword_only = false;  // these come last
};

// The arguments of one call, borrowed from the caller. Absent optional
// arguments are nullptr.
template <std::size_t N>
using Bound = std::array<PyObject*, N>;

void bind_arguments(const char* function, const Param* params, std::size_t count, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

template <std::size_t N>
Bound<N> bind(const char* function, const std::array<Param, N>& params, PyObject* const* args, Py_ssize_t nargs,
              PyObject* kwnames) {
    Bound<N> out{};
    bind_arguments(function, params.data(), N, args, nargs, kwnames, out.data());
    return out;
}

// The same for a constructor called with a tuple and a dict.
template <std::size_t N>
Bound<N> bind(const char* function, const std::array<Param, N>& params, PyObject* args, PyObject* kwargs);

// Prefixes a pending TypeError with "argument 'NAME': ".
void prefix_type_error(const char* name);

// Converts one argument, naming it in a TypeError however deep the failure.
template <class Convert>
auto convert_arg(const char* name, Convert&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (const Error&) {
        prefix_type_error(name);
        throw;
    }
}

// Adapts a tuple-and-dict call to the vectorcall form.
class TupleDictArgs {
public:
    TupleDictArgs(PyObject* args, PyObject* kwargs);
    PyObject* const* args() const noexcept { return items_.data(); }
    Py_ssize_t nargs() const noexcept { return nargs_; }
    PyObject* kwnames() const noexcept { return kwnames_.get(); }

private:
    std::vector<PyObject*> items_;
    Py_ssize_t nargs_ = 0;
    Ref kwnames_;
    // The keyword values, held: converting one may run code that changes the dict.
    std::vector<Ref> keyword_values_;
};

template <std::size_t N>
Bound<N> bind(const char* function, const std::array<Param, N>& params, PyObject* args, PyObject* kwargs) {
    TupleDictArgs adapted(args, kwargs);
    return bind(function, params, adapted.args(), adapted.nargs(), adapted.kwnames());
}

}  // namespace quorvel::py
