// The builders of the procedures that need nothing but the engine core:
// identity, undefined, constant, attribute, variable, set-environment and
// set-fallback.
#include "ext/builders.h"
#include "ext/program.h"

namespace quorvel {
namespace {

using py::Param;

PyObject* add_identity(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<Param, 2> params{{{"index"}, {"proc"}}};
    return add_procedure(self, "add_identity_procedure", params, args, nargs, kwnames,
                         [](const auto& a) -> Procedure { return kinds::Identity{to_sub_procedure("proc", a[1])}; });
}

PyObject* add_undefined(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<Param, 2> params{{{"index"}, {"title", false, false}}};
    return add_procedure(self, "add_undefined_procedure", params, args, nargs, kwnames, [](const auto& a) -> Procedure {
        kinds::ReturnUndefined p;
        if (a[1] != nullptr && a[1] != Py_None) p.title = py::convert_arg("title", [&] { return convert::to_text(a[1]); });
        return p;
    });
}

PyObject* add_constant(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<Param, 2> params{{{"index"}, {"value"}}};
    return add_procedure(self, "add_constant_procedure", params, args, nargs, kwnames, [](const auto& a) -> Procedure {
        return kinds::ReturnConstant{py::convert_arg("value", [&] { return convert::to_double(a[1]); })};
    });
}

PyObject* add_getattr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<Param, 2> params{{{"index"}, {"attr"}}};
    return add_procedure(self, "add_getattr_procedure", params, args, nargs, kwnames, [](const auto& a) -> Procedure {
        return kinds::GetAttribute{Name(py::convert_arg("attr", [&] { return convert::to_text(a[1]); }))};
    });
}

PyObject* add_varname(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<Param, 3> params{{{"index"}, {"varname"}, {"default"}}};
    return add_procedure(self, "add_varname_procedure", params, args, nargs, kwnames, [](const auto& a) -> Procedure {
        Name variable(py::convert_arg("varname", [&] { return convert::to_text(a[1]); }));
        const double default_value = py::convert_arg("default", [&] { return convert::to_double(a[2]); });
        return kinds::GetVariable{std::move(variable), default_value};
    });
}

template <class Kind>
Procedure environment_procedure(const py::Bound<3>& a) {
    Bindings environment = py::convert_arg("environment", [&] { return convert::to_environment(a[1]); });
    return Kind{std::move(environment), to_sub_procedure("proc", a[2])};
}

PyObject* add_setenv(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<Param, 3> params{{{"index"}, {"environment"}, {"proc"}}};
    return add_procedure(self, "add_setenv_procedure", params, args, nargs, kwnames,
                         environment_procedure<kinds::SetEnv>);
}

PyObject* add_setfallback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<Param, 3> params{{{"index"}, {"environment"}, {"proc"}}};
    return add_procedure(self, "add_setfallback_procedure", params, args, nargs, kwnames,
                         environment_procedure<kinds::SetFallback>);
}

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

// The text signatures of add_identity_procedure, add_varname_procedure,
// add_setenv_procedure and add_setfallback_procedure (like those of
// add_ceil_procedure and add_floor_procedure) end in "/", as the system has
// always shown them, yet the methods also take their arguments by keyword,
// under the names of their parameter tables. This is deliberate: both the
// signatures and the keyword calls are what callers know.
void append_basic_builders(std::vector<PyMethodDef>& methods) {
    methods.insert(
        methods.end(),
        {
            {"add_identity_procedure", py::as_cfunction(add_identity), kFastcall,
             "add_identity_procedure(index: ProcedureIndex, proc: ProcedureIndex, /)\n--\n\n"
             "Adds an identity procedure with the given index."},
            {"add_undefined_procedure", py::as_cfunction(add_undefined), kFastcall,
             "add_undefined_procedure(index: int, title: str = None)\n--\n\n"
             "Adds an undefined procedure with the given index."},
            {"add_constant_procedure", py::as_cfunction(add_constant), kFastcall,
             "add_constant_procedure(index: int, value: float)\n--\n\n"
             "Adds a constant procedure with the given index."},
            {"add_getattr_procedure", py::as_cfunction(add_getattr), kFastcall,
             "add_getattr_procedure(index: int, attr: str)\n--\n\n"
             "Adds a get-attribute procedure with the given index."},
            {"add_varname_procedure", py::as_cfunction(add_varname), kFastcall,
             "add_varname_procedure(index: ProcedureIndex, varname: str, default: float, /)\n--\n\n"
             "Adds a get-variable procedure with the given index."},
            {"add_setenv_procedure", py::as_cfunction(add_setenv), kFastcall,
             "add_setenv_procedure(index: ProcedureIndex, env: Mapping[str, float],  proc: ProcedureIndex, /)\n--\n\n"
             "Adds a set-environment procedure with the given index."},
            {"add_setfallback_procedure", py::as_cfunction(add_setfallback), kFastcall,
             "add_setfallback_procedure(index: ProcedureIndex, env: Mapping[str, float],  proc: ProcedureIndex, /)\n"
             "--\n\n"
             "Adds a set-fallback-environment procedure with the given index."},
        });
}

}  // namespace quorvel
