// The Python objects of the module and their type objects.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/demand.h"
#include "core/matrix.h"
#include "core/snapshot.h"
#include "core/values.h"
#include "core/vm.h"
#include "ext/access.h"
#include "ext/args.h"
#include "ext/py.h"

namespace quorvel {

// Names given to a program's procedures (by create_program, from the
// document), shared by the copies of the program: they never change once set.
using ProcedureNames = snapshot::ProcedureNames;  // by index

struct ProgramObject {
    PyObject_HEAD
    VM vm;
    ProcedureIndex entry;
    AccessGuard guard;
    std::shared_ptr<const ProcedureNames> names;  // null when none were given
    // What its snapshot holds: the source of every procedure added.
    snapshot::ProgramSources sources;
    // The content token handed to Dask, made once for `token_count` procedures
    // (a program only grows, so the count tells whether it is still valid).
    PyObject* token;
    std::uint64_t token_count;
};

struct UnitaryDemandObject {
    PyObject_HEAD
    UnitaryDemand demand;
};

struct NullDemandObject {
    PyObject_HEAD
};

struct ExternalObjectObject {
    PyObject_HEAD
    ExternalObject value;
};

struct MatrixRowObject {
    PyObject_HEAD
    std::vector<Condition> conditions;
    std::vector<std::pair<Name, double>> variables;
    std::vector<std::pair<Name, double>> defaults;
    AccessGuard guard;
};

struct MatrixProcedureObject {
    PyObject_HEAD
    MatrixRows rows;
    AccessGuard guard;
};

// A zeroed static type object, filled in by the init_*_type functions
// before PyType_Ready.
inline PyTypeObject blank_type() noexcept {
    PyTypeObject t;
    std::memset(static_cast<void*>(&t), 0, sizeof t);
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    return t;
}

extern PyTypeObject ProgramType;
extern PyTypeObject NullDemandType;
extern PyTypeObject ExternalObjectType;
extern PyTypeObject UnitaryDemandType;
extern PyTypeObject MatrixProcedureType;
extern PyTypeObject MatrixRowType;
extern PyMethodDef float_round_def;

// Makes a new Python object of `type` around a native value.
py::Ref new_external_object(ExternalObject value);
py::Ref new_unitary_demand(UnitaryDemand demand);

// Allocates an object of a type whose native members are constructed by the caller.
template <class Object>
Object* allocate(PyTypeObject* type) {
    PyObject* o = type->tp_alloc(type, 0);
    if (o == nullptr) py::raise();
    return reinterpret_cast<Object*>(o);
}

// The fields every type of the module sets alike: closed to subclassing
// (Py_TPFLAGS_DEFAULT alone), made by `make`, documented by `doc`.
template <class Object>
void init_closed_type(PyTypeObject& type, const char* name, const char* doc, newfunc make) {
    type.tp_name = name;
    type.tp_basicsize = sizeof(Object);
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = doc;
    type.tp_new = make;
}

// The same for a type whose constructor is a method record: its docstring
// is the record's.
template <class Object, const auto& Constructor>
void init_closed_type(PyTypeObject& type, const char* name) {
    init_closed_type<Object>(
        type, name, py::docstring(Constructor.name, Constructor.signature, Constructor.doc),
        py::constructor<Constructor>);
}

}  // namespace quorvel
