// The builders of the procedures that compute with numbers: formula, round,
// ceil and floor.
#include "ext/builders.h"
#include "ext/checks.h"
#include "ext/program.h"

namespace quorvel {

namespace {

using py::Param;

PyObject* add_formula(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<Param, 3> params{{{"index"}, {"code"}, {"procedures"}}};
    return add_procedure(self, "add_formula_procedure", params, args, nargs, kwnames, [](const auto& a) -> Procedure {
        const std::string code = py::convert_arg("code", [&] { return convert::to_text(a[1]); });
        std::vector<SubProcedure> sub_procedures = py::convert_arg("procedures", [&] {
            return convert::to_list<SubProcedure>(a[2], [](PyObject* item) { return SubProcedure{convert::to_index(item)}; });
        });
        return kinds::Formula{parse_formula(code), std::move(sub_procedures)};
    });
}

template <class Kind>
PyObject* add_rounding_to_integer(const char* name, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    static constexpr std::array<Param, 2> params{{{"index"}, {"proc"}}};
    return add_procedure(self, name, params, args, nargs, kwnames,
                         [](const auto& a) -> Procedure { return Kind{to_sub_procedure("proc", a[1])}; });
}

PyObject* add_ceil(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return add_rounding_to_integer<kinds::Ceil>("add_ceil_procedure", self, args, nargs, kwnames);
}

PyObject* add_floor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return add_rounding_to_integer<kinds::Floor>("add_floor_procedure", self, args, nargs, kwnames);
}

PyObject* add_round(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<Param, 4> params{{{"index"}, {"digits"}, {"method"}, {"proc"}}};
    return add_procedure(self, "add_round_procedure", params, args, nargs, kwnames, [](const auto& a) -> Procedure {
        const std::uint8_t digits = py::convert_arg("digits", [&] { return convert::to_small_count(a[1]); });
        const std::string method = py::convert_arg("method", [&] { return convert::to_text(a[2]); });
        const SubProcedure sub = to_sub_procedure("proc", a[3]);
        return kinds::Round{digits, parse_rounding_method(method), sub};
    });
}

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

void append_arithmetic_builders(std::vector<PyMethodDef>& methods) {
    methods.insert(methods.end(),
                   {
                       {"add_formula_procedure", py::as_cfunction(add_formula), kFastcall,
                        "add_formula_procedure(index: ProcedureIndex, code: str, procedures: List[ProcedureIndex])\n"
                        "--\n\n"
                        "Adds a formula procedure with the given index.\n\n"
                        "All the sub-procedures must have been added to the program before;\n"
                        "otherwise a ValueError is raised."},
                       // Signatures ending in "/" that also accept keywords: deliberate, see
                       // append_basic_builders.
                       {"add_ceil_procedure", py::as_cfunction(add_ceil), kFastcall,
                        "add_ceil_procedure(index: ProcedureIndex, proc: ProcedureIndex, /)\n--\n\n"
                        "Adds a ceiling-rounding procedure with the given index."},
                       {"add_floor_procedure", py::as_cfunction(add_floor), kFastcall,
                        "add_floor_procedure(index: ProcedureIndex, proc: ProcedureIndex, /)\n--\n\n"
                        "Adds a floor-rounding procedure with the given index."},
                       {"add_round_procedure", py::as_cfunction(add_round), kFastcall,
                        "add_round_procedure(index: ProcedureIndex, digits: int, method: str, proc: ProcedureIndex, "
                        "/)\n--\n\n"
                        "Adds a rounding procedure with the given index."},
                   });
}

}  // namespace quorvel
