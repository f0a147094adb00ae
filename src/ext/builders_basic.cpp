// The builders of the procedures that need nothing but the engine core:
// identity, undefined, constant, attribute, variable, set-environment and
// set-fallback.
#include "ext/builders.h"
#include "ext/program.h"

namespace quorvel {
namespace {

using py::Bound;
using py::params;

// The text signatures of add_identity_procedure, add_varname_procedure,
// add_setenv_procedure and add_setfallback_procedure (like those of
// add_ceil_procedure, add_floor_procedure and add_round_procedure) end in
// "/", as the system has always shown them, yet the methods also take their
// arguments by keyword, under the names of their parameter tables
// (kKeywordsDespiteSlash). This is deliberate: both the signatures and the
// keyword calls are what callers know.

PyObject* add_identity(PyObject* self, const Bound<2>& a) {
    // to_sub_procedure gets the argument name itself, so there is no convert_arg around it here.
    return add_procedure(self, a, [](const auto& a) -> Procedure { return kinds::Identity{to_sub_procedure("proc", a[1])}; });
}

// Both parameters stand before "/" yet accept keywords, so the signature check passes just because
// the quirk is given.
constexpr py::Method kAddIdentity{"add_identity_procedure", params("index", "proc"),
                                  "(index: ProcedureIndex, proc: ProcedureIndex, /)",
                                  "Adds an identity procedure with the given index.", add_identity, 0,
                                  py::kKeywordsDespiteSlash};

// a[1] may be nullptr here, because `title` is the one optional parameter among these builders.
PyObject* add_undefined(PyObject* self, const Bound<2>& a) {
    return add_procedure(self, a, [](const auto& a) -> Procedure {
        kinds::ReturnUndefined p;
        // A title left out arrives as nullptr and an explicit None as Py_None; both keep the
        // default of the `title` field. The null test has to come before the conversion. An empty
        // text is neither, so it is converted and stored like any other title.
        if (a[1] != nullptr && a[1] != Py_None) p.title = py::convert_arg("title", [&] { return convert::to_text(a[1]); });
        return p;
    });
}

// The check reads the entry "title: str = None" up to the colon for its name and looks for "=" to
// tell that it is optional. Dropping either the default or py::optional alone would break the
// build.
constexpr py::Method kAddUndefined{"add_undefined_procedure", params("index", py::optional("title")),
                                   "(index: int, title: str = None)",
                                   "Adds an undefined procedure with the given index.", add_undefined};

// The conversion runs inside convert_arg, so a TypeError names `value` rather than just the
// failing type.
PyObject* add_constant(PyObject* self, const Bound<2>& a) {
    return add_procedure(self, a, [](const auto& a) -> Procedure {
        return kinds::ReturnConstant{py::convert_arg("value", [&] { return convert::to_double(a[1]); })};
    });
}

constexpr py::Method kAddConstant{"add_constant_procedure", params("index", "value"), "(index: int, value: float)",
                                  "Adds a constant procedure with the given index.", add_constant};

// The text is converted under the name `attr`, but the Name is built from it outside convert_arg,
// so an error raised while building it would carry no argument prefix.
PyObject* add_getattr(PyObject* self, const Bound<2>& a) {
    return add_procedure(self, a, [](const auto& a) -> Procedure {
        return kinds::GetAttribute{Name(py::convert_arg("attr", [&] { return convert::to_text(a[1]); }))};
    });
}

constexpr py::Method kAddGetattr{"add_getattr_procedure", params("index", "attr"), "(index: int, attr: str)",
                                 "Adds a get-attribute procedure with the given index.", add_getattr};

// The parameter called `default` is itself required: it is the number stored with the variable,
// not an argument that may be left out. a[2] is therefore read without a null test.
PyObject* add_varname(PyObject* self, const Bound<3>& a) {
    return add_procedure(self, a, [](const auto& a) -> Procedure {
        Name variable(py::convert_arg("varname", [&] { return convert::to_text(a[1]); }));
        const double default_value = py::convert_arg("default", [&] { return convert::to_double(a[2]); });
        return kinds::GetVariable{std::move(variable), default_value};
    });
}

// No "=" may appear after `default: float`, since the parameter is required and
// kDefaultsNotApplied is not among the quirks.
constexpr py::Method kAddVarname{"add_varname_procedure", params("index", "varname", "default"),
                                 "(index: ProcedureIndex, varname: str, default: float, /)",
                                 "Adds a get-variable procedure with the given index.", add_varname, 0,
                                 py::kKeywordsDespiteSlash};

// Shared by the set-environment and set-fallback builders, which differ just in Kind. The mapping
// is converted before the sub-procedure, so with both arguments bad the error names `environment`.
template <class Kind>
PyObject* add_environment(PyObject* self, const Bound<3>& a) {
    return add_procedure(self, a, [](const auto& a) -> Procedure {
        Bindings environment = py::convert_arg("environment", [&] { return convert::to_environment(a[1]); });
        return Kind{std::move(environment), to_sub_procedure("proc", a[2])};
    });
}

// The signatures say `env`; the binder has always named it `environment`.
constexpr py::Method kAddSetenv{"add_setenv_procedure", params("index", py::shown_as("environment", "env"), "proc"),
                                "(index: ProcedureIndex, env: Mapping[str, float],  proc: ProcedureIndex, /)",
                                "Adds a set-environment procedure with the given index.",
                                add_environment<kinds::SetEnv>, 0, py::kKeywordsDespiteSlash};

// The check compares the signature with `env`, the shown_as text, while the binder's table holds
// `environment`. The double space before `proc` does no harm, because the check trims spaces
// around each entry.
constexpr py::Method kAddSetfallback{"add_setfallback_procedure",
                                     params("index", py::shown_as("environment", "env"), "proc"),
                                     "(index: ProcedureIndex, env: Mapping[str, float],  proc: ProcedureIndex, /)",
                                     "Adds a set-fallback-environment procedure with the given index.",
                                     add_environment<kinds::SetFallback>, 0, py::kKeywordsDespiteSlash};

}  // namespace

// A builder declared above becomes a Python method just by being listed here; that is also what
// makes its signature be checked.
void append_basic_builders(std::vector<PyMethodDef>& methods) {
    methods.insert(methods.end(),
                   {py::method_def<kAddIdentity>(), py::method_def<kAddUndefined>(), py::method_def<kAddConstant>(),
                    py::method_def<kAddGetattr>(), py::method_def<kAddVarname>(), py::method_def<kAddSetenv>(),
                    py::method_def<kAddSetfallback>()});
}

}  // namespace quorvel
