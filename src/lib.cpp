// Module initialisation of quorvel._lowlevel: one module object per
// process, its names registered in a fixed order and listed in __all__.
#include "ext/convert.h"
#include "ext/reason_column.h"
#include "ext/table_columns.h"
#include "ext/types.h"

namespace quorvel {
void init_program_type();
void init_demand_types();
void init_external_object_type();
void init_matrix_types();
void init_price_column_type();
}  // namespace quorvel

namespace {

using namespace quorvel;

const char kModuleDoc[] =
    "Fast native runtime for computing price tables.\n\n"
    "The hot spot of building a price table is computing many prices, so this\n"
    "module offers a simple interface to compute several demands in a row.\n"
    "The Python side remains in charge of creating the demands.";

// m_size 0 (not -1): the interpreter then calls the init function again in
// a sub-interpreter instead of copying the module, so that it can refuse.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_lowlevel", kModuleDoc, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* the_module = nullptr;

void add_name(PyObject* module, PyObject* all, const char* name, PyObject* value) {
    py::Ref owned = py::Ref::steal(value);
    py::Ref text = py::Ref::steal(PyUnicode_FromString(name));
    if (PyList_Append(all, text.get()) < 0) py::raise();
    if (PyModule_AddObjectRef(module, name, owned.get()) < 0) py::raise();
}

PyObject* ready(PyTypeObject& type) {
    if (PyType_Ready(&type) < 0) py::raise();
    Py_INCREF(&type);
    return reinterpret_cast<PyObject*>(&type);
}

PyObject* make_module() {
    init_program_type();
    init_demand_types();
    init_external_object_type();
    init_matrix_types();
    init_price_column_type();
    init_reason_column_type();
    convert::init_datetime_api();

    py::Ref module = py::Ref::steal(PyModule_Create(&module_def));
    py::Ref all = py::Ref::steal(PyList_New(0));
    if (PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) py::raise();
    add_name(module.get(), all.get(), "Program", ready(ProgramType));
    add_name(module.get(), all.get(), "NullDemand", ready(NullDemandType));
    add_name(module.get(), all.get(), "ExternalObject", ready(ExternalObjectType));
    add_name(module.get(), all.get(), "UnitaryDemand", ready(UnitaryDemandType));
    add_name(module.get(), all.get(), "MatrixProcedure", ready(MatrixProcedureType));
    add_name(module.get(), all.get(), "MatrixRow", ready(MatrixRowType));
    add_name(module.get(), all.get(), "float_round", PyCFunction_NewEx(&float_round_def, nullptr, module.get()));
    // For the package's own Python layer: not in __all__.
    py::Ref encode = py::Ref::steal(PyCFunction_NewEx(&encode_table_columns_def, nullptr, module.get()));
    if (PyModule_AddObjectRef(module.get(), "encode_table_columns", encode.get()) < 0) py::raise();
    return module.release();
}

}  // namespace

PyMODINIT_FUNC PyInit__lowlevel() {
    // Only the main interpreter: the module's types and worker pool belong to
    // the process, and whichever interpreter imports first, the main one
    // must never be locked out.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "quorvel._lowlevel does not support sub-interpreters");
        return nullptr;
    }
    if (the_module != nullptr) {
        Py_INCREF(the_module);
        return the_module;
    }
    PyObject* module = py::guarded([]() -> PyObject* { return make_module(); });
    if (module == nullptr) return nullptr;
    the_module = module;
    Py_INCREF(the_module);  // kept for the life of the process
    return module;
}
