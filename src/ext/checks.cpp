/*
 * Parses formula texts and rounding names for the builders and turns a refusal into a Python
 * ValueError thrown through py::raise; the matrix check starts from the plain one, so a syntax
 * error is told before any sub-procedure is looked at.
 */
#include "ext/checks.h"

#include "ext/py.h"

namespace quorvel {

namespace {

// Bytes that are not valid UTF-8 become replacement characters, so a message quoting a broken text
// does not fail to decode and hide the ValueError.
py::Ref text(const std::string& s) {
    return py::Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// ValueError(message), with the note added where exceptions take notes
// (Python 3.11 and newer).
[[noreturn]] void raise_with_note(const std::string& message, const std::string& note) {
    const py::Ref error = py::Ref::steal(PyObject_CallOneArg(PyExc_ValueError, text(message).get()));
    if (PyObject_HasAttrString(error.get(), "add_note")) {
        py::Ref::steal(PyObject_CallMethod(error.get(), "add_note", "O", text(note).get()));
    }
    PyErr_SetObject(PyExc_ValueError, error.get());
    py::raise();
}

}  // namespace

formulae::Formula parse_formula(const std::string& code) {
    formulae::ParseOutcome parsed = formulae::from_code(code);
    if (!parsed.formula) raise_with_note(parsed.error, parsed.note);
    return std::move(*parsed.formula);
}

formulae::Formula parse_matrix_formula(const std::string& code) {
    formulae::Formula formula = parse_formula(code);
    // Zero means the formula names none. The message gives the highest number named, not how many
    // there are: a formula naming only number 3 reports 3.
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
