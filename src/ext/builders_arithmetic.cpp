// The builders of the procedures that compute with numbers: formula, round,
// ceil and floor.
#include "ext/builders.h"
#include "ext/checks.h"
#include "ext/program.h"

namespace quorvel {

namespace {

using py::Bound;
using py::params;

// Converts `code`, then `procedures`, and parses the formula last. Parsing sits outside
// convert_arg, so an error from it passes through without the "argument 'code'" prefix, while a
// bad item in the list is reported under `procedures`.
PyObject* add_formula(PyObject* self, const Bound<3>& a) {
    return add_procedure(self, a, [](const auto& a) -> Procedure {
        const std::string code = py::convert_arg("code", [&] { return convert::to_text(a[1]); });
        std::vector<SubProcedure> sub_procedures = py::convert_arg("procedures", [&] {
            return convert::to_list<SubProcedure>(a[2], [](PyObject* item) { return SubProcedure{convert::to_index(item)}; });
        });
        return kinds::Formula{parse_formula(code), std::move(sub_procedures)};
    });
}

// The signature has no "/" and shows no defaults, which is what three required parameters open to
// keywords need, so no quirk is passed.
constexpr py::Method kAddFormula{
    "add_formula_procedure", params("index", "code", "procedures"),
    "(index: ProcedureIndex, code: str, procedures: List[ProcedureIndex])",
    "Adds a formula procedure with the given index.\n\n"
    "All the sub-procedures must have been added to the program before;\n"
    "otherwise a ValueError is raised.",
    add_formula};

// One body serves both ceil and floor. A further Kind can use it if a single sub-procedure in
// braces initializes it.
template <class Kind>
PyObject* add_rounding_to_integer(PyObject* self, const Bound<2>& a) {
    return add_procedure(self, a, [](const auto& a) -> Procedure { return Kind{to_sub_procedure("proc", a[1])}; });
}

// Signatures ending in "/" that also accept keywords: deliberate, see
// builders_basic.cpp.
constexpr py::Method kAddCeil{"add_ceil_procedure", params("index", "proc"),
                              "(index: ProcedureIndex, proc: ProcedureIndex, /)",
                              "Adds a ceiling-rounding procedure with the given index.",
                              add_rounding_to_integer<kinds::Ceil>, 0, py::kKeywordsDespiteSlash};

// When the signature check meets "/", it has counted two parameters, so both lie before the slash
// although neither is positional-only. Without the quirk, signature_agrees returns false and the
// static_assert in method_def stops the build.
constexpr py::Method kAddFloor{"add_floor_procedure", params("index", "proc"),
                               "(index: ProcedureIndex, proc: ProcedureIndex, /)",
                               "Adds a floor-rounding procedure with the given index.",
                               add_rounding_to_integer<kinds::Floor>, 0, py::kKeywordsDespiteSlash};

// The indices into `a` follow the parameter table of kAddRound, so reordering one means reordering
// the other. The method text is parsed after `proc` is converted: when both are bad, the error for
// `proc` comes first.
PyObject* add_round(PyObject* self, const Bound<4>& a) {
    return add_procedure(self, a, [](const auto& a) -> Procedure {
        const std::uint8_t digits = py::convert_arg("digits", [&] { return convert::to_small_count(a[1]); });
        const std::string method = py::convert_arg("method", [&] { return convert::to_text(a[2]); });
        const SubProcedure sub = to_sub_procedure("proc", a[3]);
        return kinds::Round{digits, parse_rounding_method(method), sub};
    });
}

constexpr py::Method kAddRound{"add_round_procedure", params("index", "digits", "method", "proc"),
                               "(index: ProcedureIndex, digits: int, method: str, proc: ProcedureIndex, /)",
                               "Adds a rounding procedure with the given index.", add_round, 0,
                               py::kKeywordsDespiteSlash};

}  // namespace

// Each method_def call also checks its record's signature at compile time. The entries can be
// copied into the vector because their docstrings last as long as the process.
void append_arithmetic_builders(std::vector<PyMethodDef>& methods) {
    methods.insert(methods.end(), {py::method_def<kAddFormula>(), py::method_def<kAddCeil>(),
                                   py::method_def<kAddFloor>(), py::method_def<kAddRound>()});
}

}  // namespace quorvel
