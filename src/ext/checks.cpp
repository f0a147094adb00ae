#include "ext/checks.h"

#include "ext/py.h"

namespace quorvel {

formulae::Formula parse_formula(const std::string& code) {
    formulae::ParseOutcome parsed = formulae::from_code(code);
    if (!parsed.formula) py::raise(PyExc_ValueError, parsed.error.c_str());
    return std::move(*parsed.formula);
}

formulae::Formula parse_matrix_formula(const std::string& code) {
    formulae::Formula formula = parse_formula(code);
    if (const std::uint64_t found = formula.highest_sub_procedure) {
        PyErr_Format(PyExc_ValueError, "Unexpected sub-procedures in Matrix result specification, found %llu",
                     static_cast<unsigned long long>(found));
        py::raise();
    }
    return formula;
}

RoundingMethod parse_rounding_method(const std::string& name) {
    std::optional<RoundingMethod> method = parse_method(name);
    if (!method) {
        PyErr_Format(PyExc_ValueError, "Invalid rounding method %U",
                     py::Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))).get());
        py::raise();
    }
    return *method;
}

}  // namespace quorvel
