#include "ext/checks.h"

#include "ext/py.h"

namespace quorvel {

formulae::Formula parse_formula(const std::string& code) {
    formulae::ParseOutcome parsed = formulae::from_code(code);
    if (!parsed.formula) py::raise(PyExc_ValueError, parsed.error.c_str());
    return std::move(*parsed.formula);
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
