// Shared pieces of the Program type's methods: the steps every add_ method
// follows, the mapping of registry errors and of results to Python.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "ext/args.h"
#include "ext/convert.h"
#include "ext/shared_floats.h"
#include "ext/types.h"

namespace quorvel {

inline ProgramObject* as_program(PyObject* self) { return reinterpret_cast<ProgramObject*>(self); }

// Program.execute_table, in its own file.
void append_table_methods(std::vector<PyMethodDef>& methods);
// The native demand of a UnitaryDemand object, else TypeError.
const UnitaryDemand& to_demand(PyObject* o);

// Program.explain, in explain.cpp.
void append_explain_method(std::vector<PyMethodDef>& methods);

// Registry errors as the ValueErrors callers see.
[[noreturn]] void raise_vm_error(const VMError& error);

// A result as a Python object: a float (a new one, or one shared through
// `floats`), or `undefined` itself.
PyObject* map_result(bool defined, double value, PyObject* undefined, SharedFloats* floats = nullptr);
inline PyObject* map_result(const ProcessResult& result, PyObject* undefined) {
    return map_result(result.defined, result.value, undefined);
}

// A new Program object owning the registry and the sources it was built from.
PyObject* new_program(VM vm, ProcedureIndex entry, snapshot::ProgramSources sources,
                      std::shared_ptr<const ProcedureNames> names = nullptr);

// Program.copy: a deep copy, sources included.
PyObject* program_copy(PyObject* self, PyObject* unused);
// to_bytes, from_bytes, pickling, copying and the Dask token.
void append_snapshot_methods(std::vector<PyMethodDef>& methods);

// A matrix compiled from its builder's rows, with its source: the rows.
struct BuiltMatrix {
    MatrixTable table;
    std::string source;
};

// A procedure as a builder makes it, with its source for the program's
// snapshot.
inline Procedure with_source(Procedure procedure, std::string& source) {
    source = snapshot::source_of(procedure);
    return procedure;
}
inline Procedure with_source(BuiltMatrix built, std::string& source) {
    source = std::move(built.source);
    return kinds::Matrix{std::move(built.table)};
}

// The steps of every add_ method, its arguments bound: take exclusive
// access, convert the index (then `build` converts the rest, makes its own
// checks and returns the procedure, or a built matrix), add it to the
// registry with its source and make it the entry point. Nothing changes on
// any failure.
template <std::size_t N, class Build>
PyObject* add_procedure(PyObject* self, const py::Bound<N>& a, Build&& build) {
    ProgramObject* program = as_program(self);
    ExclusiveAccess access(program->guard, "Program");
    const ProcedureIndex index = py::convert_arg("index", [&] { return convert::to_index(a[0]); });
    std::string source;
    Procedure procedure = with_source(build(a), source);
    if (auto error = snapshot::add_recorded(program->vm, program->sources, index, std::move(procedure), source))
        raise_vm_error(*error);
    program->entry = index;
    Py_RETURN_NONE;
}

// A sub-procedure reference argument.
inline SubProcedure to_sub_procedure(const char* name, PyObject* o) {
    return SubProcedure{py::convert_arg(name, [&] { return convert::to_index(o); })};
}

}  // namespace quorvel
