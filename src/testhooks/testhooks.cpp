// quorvel._testhooks: a test-only window on engine internals that the public
// API does not show (annotations of undefined results, formula trees, the
// rounding self-check). Built only with -DQUORVEL_TEST_HOOKS=ON.
#include <cstring>

#include "core/formulae/formula.h"
#include "core/rounding.h"
#include "testhooks/formula_tree_text.h"
#include "testhooks/rounding_cases.h"
#include "ext/py.h"
#include "ext/types.h"

namespace {

using namespace quorvel;

// The objects come from quorvel._lowlevel, built from the same headers; they
// are recognised by their type's name, since the type objects live there.
template <class Object>
Object* expect(PyObject* o, const char* type_name) {
    if (std::strcmp(Py_TYPE(o)->tp_name, type_name) != 0) {
        PyErr_Format(PyExc_TypeError, "expected %s", type_name);
        py::raise();
    }
    return reinterpret_cast<Object*>(o);
}

PyObject* text(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// evaluate(program, demand) -> float, or the annotation text of the undefined result
PyObject* evaluate(PyObject*, PyObject* args) {
    return py::guarded([&]() -> PyObject* {
        PyObject *program, *demand;
        if (!PyArg_ParseTuple(args, "OO", &program, &demand)) py::raise();
        auto* p = expect<ProgramObject>(program, "quorvel.Program");
        auto* d = expect<UnitaryDemandObject>(demand, "quorvel.UnitaryDemand");
        const ProcessResult r = VM::result_of(p->vm.execute(d->demand, p->entry));
        if (r.defined) return PyFloat_FromDouble(r.value);
        return text(r.annotation_text());
    });
}

// formula_tree(code) -> the tree text, or ValueError with the syntax error
PyObject* formula_tree(PyObject*, PyObject* arg) {
    return py::guarded([&]() -> PyObject* {
        Py_ssize_t size = 0;
        const char* code = PyUnicode_AsUTF8AndSize(arg, &size);
        if (code == nullptr) py::raise();
        formulae::ParseOutcome parsed = formulae::from_code(std::string_view(code, static_cast<std::size_t>(size)));
        if (!parsed.formula) {
            PyErr_SetObject(PyExc_ValueError, py::Ref::steal(text(parsed.error)).get());
            py::raise();
        }
        return Py_BuildValue("(NK)", text(testhooks::tree_text(*parsed.formula)),
                             static_cast<unsigned long long>(parsed.formula->highest_sub_procedure));
    });
}

std::optional<RoundingMethod> method_of(PyObject* name) {
    const char* s = PyUnicode_AsUTF8(name);
    if (s == nullptr) py::raise();
    return parse_method(s);
}

// round_literal(value, precision, method) -> the step-by-step rounding
PyObject* round_literal(PyObject*, PyObject* args) {
    return py::guarded([&]() -> PyObject* {
        double value;
        unsigned char precision;
        PyObject* name;
        if (!PyArg_ParseTuple(args, "dbU", &value, &precision, &name)) py::raise();
        auto method = method_of(name);
        if (!method) py::raise(PyExc_ValueError, "unknown method");
        return PyFloat_FromDouble(round_decimal_literal(value, precision, *method));
    });
}

// rounding_self_check(seed, count) -> mismatches between the fast and the literal rounding
PyObject* rounding_self_check(PyObject*, PyObject* args) {
    unsigned long long seed, count;
    if (!PyArg_ParseTuple(args, "KK", &seed, &count)) return nullptr;
    std::uint64_t mismatches;
    Py_BEGIN_ALLOW_THREADS
    mismatches = testhooks::rounding_self_check(seed, count);
    Py_END_ALLOW_THREADS
    return PyLong_FromUnsignedLongLong(mismatches);
}

PyMethodDef methods[] = {
    {"evaluate", evaluate, METH_VARARGS, nullptr},
    {"formula_tree", formula_tree, METH_O, nullptr},
    {"round_literal", round_literal, METH_VARARGS, nullptr},
    {"rounding_self_check", rounding_self_check, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_testhooks", "Test-only access to engine internals.", -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__testhooks() { return PyModule_Create(&module_def); }
