// The names of a program's procedures: given once the procedures are added
// (create_program names them after the document), read back as a dict, kept
// by copies. Evaluation never reads them.
#include <array>

#include "ext/builders.h"
#include "ext/program.h"

namespace quorvel {
namespace {

// Edits a private copy of the name map and publishes it only after the whole dict has converted,
// so a bad entry changes nothing. With procedure 0 added but not 7, {0: "a", 7: "b"} is refused at
// 7 and "a" is not kept either.
PyObject* name_procedures(PyObject* self, const py::Bound<1>& a) {
    ProgramObject* program = as_program(self);
    ExclusiveAccess access(program->guard, "Program");
    auto names = program->names ? std::make_shared<ProcedureNames>(*program->names)
                                : std::make_shared<ProcedureNames>();
    py::convert_arg("names", [&] {
        if (!PyDict_Check(a[0])) py::raise_wrong_type("dict", a[0]);
        // The items are copied first: converting them may run Python code.
        py::Ref items = py::Ref::steal(PyDict_Items(a[0]));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* item = PyList_GET_ITEM(items.get(), i);
            const ProcedureIndex index = convert::to_index(PyTuple_GET_ITEM(item, 0));
            std::string name = convert::to_text(PyTuple_GET_ITEM(item, 1));
            if (!program->vm.has_procedure(index)) raise_vm_error(VMError{VMError::Kind::MissingProcedure, index});
            (*names)[index] = std::move(name);
        }
        return 0;
    });
    // Replaces the pointer rather than editing the map in place: copies made by program_copy share
    // the old map and must keep their names.
    program->names = std::move(names);
    // Naming leaves sources.count as it was, so the count check in program_dask_tokenize would not
    // notice the change by itself.
    Py_CLEAR(program->token);  // the names are part of the content token
    Py_RETURN_NONE;
}

constexpr py::Method kNameProcedures{
    "name_procedures", py::params("names"), "($self, names)",
    "Names procedures of the program: `names` is a dict from the index of a\n"
    "procedure already added to its name (a str). Names given before are kept\n"
    "unless renamed. Pricing never reads the names.",
    name_procedures};

PyObject* procedure_names(PyObject* self, void*) {
    return py::guarded([&]() -> PyObject* {
        ProgramObject* program = as_program(self);
        SharedAccess access(program->guard, "Program");
        py::Ref dict = py::Ref::steal(PyDict_New());
        if (program->names) {
            for (const auto& [index, name] : *program->names) {
                py::Ref key = py::Ref::steal(PyLong_FromUnsignedLongLong(index));
                py::Ref value = py::Ref::steal(
                    PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict"));
                // PyDict_SetItem takes its own references, so key and value still release theirs
                // at the end of each pass.
                if (PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) py::raise();
            }
        }
        return dict.release();
    });
}

}  // namespace

// The null setter makes the attribute read-only, which leaves name_procedures as the way to change
// names from Python.
PyGetSetDef procedure_names_getter = {
    "procedure_names", procedure_names, nullptr,
    "The names given to the program's procedures, by index: a new dict (empty\n"
    "when none were given). create_program names them after the document.",
    nullptr};

// Has to run before init_program_type takes methods.data(), because growing the vector can move
// the entries.
void append_naming_methods(std::vector<PyMethodDef>& methods) { methods.push_back(py::method_def<kNameProcedures>()); }

}  // namespace quorvel
