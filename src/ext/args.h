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

    constexpr Param(const char* name, bool positional_only = false, bool required = true, bool keyword_only = false)
        : name(name), positional_only(positional_only), required(required), keyword_only(keyword_only) {}
};

// The parameter kinds of a method's table, in declaration order:
// params("demand", optional("undefined"), keyword_only("columns")).
constexpr Param optional(const char* name) { return Param(name, false, false); }
constexpr Param keyword_only(const char* name) { return Param(name, false, false, true); }
constexpr Param positional_only(const char* name) { return Param(name, true); }
template <class... P>
constexpr std::array<Param, sizeof...(P)> params(P... p) {
    return {Param(p)...};
}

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

// One Python method (or constructor) declared once: the name the binder's
// messages use, the parameters it matches, the rest of the signature line
// and the docstring Python shows, and the body, which gets the arguments
// bound. method_def<kRecord>() makes its method table entry, and
// constructor<kRecord> its tp_new; both bind before the body runs.
template <std::size_t N>
struct Method {
    using Body = PyObject* (*)(PyObject* self, const Bound<N>& args);

    const char* name;
    std::array<Param, N> parameters;
    const char* signature;  // follows the name: "($self, demand, undefined)"
    const char* doc;        // follows the "--" line
    Body body;
    int flags = 0;  // METH_CLASS for a class method

    constexpr Method(const char* name, std::array<Param, N> parameters, const char* signature, const char* doc,
                     Body body, int flags = 0)
        : name(name), parameters(parameters), signature(signature), doc(doc), body(body), flags(flags) {}
};

// NAME + signature + "\n--\n\n" + doc: the docstring whose first line
// Python reads as the text signature. Kept for the life of the process.
const char* docstring(const char* name, const char* signature, const char* doc);

template <const auto& M>
PyObject* call_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* { return M.body(self, bind(M.name, M.parameters, args, nargs, kwnames)); });
}

template <const auto& M>
PyMethodDef method_def() {
    return {M.name, as_cfunction(&call_method<M>), METH_FASTCALL | METH_KEYWORDS | M.flags,
            docstring(M.name, M.signature, M.doc)};
}

// The body gets the type as `self`.
template <const auto& M>
PyObject* constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        return M.body(reinterpret_cast<PyObject*>(type), bind(M.name, M.parameters, args, kwargs));
    });
}

// The entry of a method the binder does not serve (METH_NOARGS, METH_O).
inline PyMethodDef plain_method_def(const char* name, PyCFunction function, int flags, const char* signature,
                                    const char* doc) {
    return {name, function, flags, docstring(name, signature, doc)};
}

inline constexpr PyMethodDef kEndOfMethods = {nullptr, nullptr, 0, nullptr};

}  // namespace quorvel::py
