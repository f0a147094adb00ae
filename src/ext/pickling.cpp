// Pickling and copying of demands, external objects and the matrix
// builders. Demands and external objects never change, so they pickle as
// their constructor's arguments and a copy is the object itself; the matrix
// builders pickle their entries as a snapshot and copy them.
#include "ext/pickling.h"

#include "ext/convert.h"
#include "ext/snapshot_io.h"
#include "ext/types.h"

namespace quorvel {
namespace {

MatrixRowObject* as_row(PyObject* self) { return reinterpret_cast<MatrixRowObject*>(self); }
MatrixProcedureObject* as_matrix(PyObject* self) { return reinterpret_cast<MatrixProcedureObject*>(self); }

// Placement new starts the lifetime of each member in the allocated storage; assigning to them
// instead would use vectors that no constructor had run on. The guard is built fresh, so a copy
// never starts out with an access held on its source.
PyObject* new_row(snapshot::RowEntries entries) {
    auto* o = allocate<MatrixRowObject>(&MatrixRowType);
    new (&o->conditions) std::vector<Condition>(std::move(entries.conditions));
    new (&o->variables) std::vector<std::pair<Name, double>>(std::move(entries.variables));
    new (&o->defaults) std::vector<std::pair<Name, double>>(std::move(entries.defaults));
    new (&o->guard) AccessGuard();
    return reinterpret_cast<PyObject*>(o);
}

PyObject* new_matrix(MatrixRows rows) {
    auto* o = allocate<MatrixProcedureObject>(&MatrixProcedureType);
    new (&o->rows) MatrixRows(std::move(rows));
    new (&o->guard) AccessGuard();
    return reinterpret_cast<PyObject*>(o);
}

// The returned entries are copied from the row before `access` is destroyed, so the caller gets a
// consistent set of all three vectors and can work on it with no guard held.
snapshot::RowEntries entries_of(MatrixRowObject& row) {
    SharedAccess access(row.guard, "MatrixRow");
    return {row.conditions, row.variables, row.defaults};
}

// Returning a member copies it rather than moving it, and the copy is complete before the shared
// access ends.
MatrixRows rows_of(MatrixProcedureObject& matrix) {
    SharedAccess access(matrix.guard, "MatrixProcedure");
    return matrix.rows;
}

// (type, (), state): pickle makes an empty object and hands it the state.
PyObject* reduce_with_state(PyTypeObject* type, const std::string& state) {
    // The "O" format takes its own reference to the bytes, so `data` can drop its reference on
    // return and the tuple keeps them alive.
    py::Ref data = bytes_of(state);
    return Py_BuildValue("(O()O)", reinterpret_cast<PyObject*>(type), data.get());
}

}  // namespace

// Serves both `__copy__` and `__deepcopy__`, so the second argument may be null or the memo and is
// ignored. The caller owns what a method returns, hence the new reference.
PyObject* copy_of_immutable(PyObject* self, PyObject*) {
    Py_INCREF(self);
    return self;
}

// Gives (type, (date, quantity, start_date, attrs)), with the attributes gathered into a new dict.
// Unpickling passes these by position, so their order must stay that of the constructor's
// parameters.
PyObject* unitary_demand_reduce(PyObject* self, PyObject*) {
    return py::guarded([&]() -> PyObject* {
        const UnitaryDemand& demand = reinterpret_cast<UnitaryDemandObject*>(self)->demand;
        py::Ref attrs = py::Ref::steal(PyDict_New());
        for (const AttributeMap::Entry& e : demand.attrs.entries()) {
            py::Ref name = py::Ref::steal(
                PyUnicode_FromStringAndSize(e.name.text.data(), static_cast<Py_ssize_t>(e.name.text.size())));
            py::Ref value = convert::from_typed_value(e.value);
            // The dict takes its own references to key and value, so both Refs can release theirs
            // at the end of each pass.
            if (PyDict_SetItem(attrs.get(), name.get(), value.get()) != 0) py::raise();
        }
        py::Ref date = convert::from_datetime(demand.date);
        py::Ref start_date = convert::from_datetime(demand.start_date);
        return Py_BuildValue("(O(OdOO))", reinterpret_cast<PyObject*>(&UnitaryDemandType), date.get(), demand.quantity,
                             start_date.get(), attrs.get());
    });
}

PyObject* external_object_reduce(PyObject* self, PyObject*) {
    return py::guarded([&]() -> PyObject* {
        const ExternalObject& value = reinterpret_cast<ExternalObjectObject*>(self)->value;
        // The arguments are variadic, so nothing converts them to what the format reads: "s#"
        // needs a Py_ssize_t length and "K" an unsigned long long, hence the casts.
        return Py_BuildValue("(O(s#K))", reinterpret_cast<PyObject*>(&ExternalObjectType), value.name.data(),
                             static_cast<Py_ssize_t>(value.name.size()), static_cast<unsigned long long>(value.id));
    });
}

PyObject* matrix_row_reduce(PyObject* self, PyObject*) {
    return py::guarded([&]() -> PyObject* {
        // The shared access ends inside `entries_of`, so the snapshot is written from the copy and
        // not from the live row.
        return reduce_with_state(&MatrixRowType, snapshot::row_bytes(entries_of(*as_row(self))));
    });
}

// Replaces the row's contents rather than merging into them. The result is checked before the
// first assignment, so a state that doesn't load leaves the row as it was.
PyObject* matrix_row_setstate(PyObject* self, PyObject* state) {
    return py::guarded([&]() -> PyObject* {
        MatrixRowObject* row = as_row(self);
        ExclusiveAccess access(row->guard, "MatrixRow");
        // The temporary ReadBuffer lives until the end of this statement, which covers the whole
        // of `load_row`; its view must not be used after that.
        snapshot::Loaded<snapshot::RowEntries> loaded = snapshot::load_row(ReadBuffer(state).view());
        if (!loaded.value) raise_invalid_snapshot(loaded.error);
        row->conditions = std::move(loaded.value->conditions);
        row->variables = std::move(loaded.value->variables);
        row->defaults = std::move(loaded.value->defaults);
        Py_RETURN_NONE;
    });
}

PyObject* matrix_row_copy(PyObject* self, PyObject*) {
    return py::guarded([&]() -> PyObject* { return new_row(entries_of(*as_row(self))); });
}

PyObject* matrix_reduce(PyObject* self, PyObject*) {
    return py::guarded([&]() -> PyObject* {
        MatrixProcedureObject* matrix = as_matrix(self);
        // Unlike the row's version, this writes the snapshot straight from the live rows, without
        // copying them first, so the shared access has to last until the bytes are made.
        SharedAccess access(matrix->guard, "MatrixProcedure");
        return reduce_with_state(&MatrixProcedureType, snapshot::matrix_bytes(matrix->rows));
    });
}

PyObject* matrix_setstate(PyObject* self, PyObject* state) {
    return py::guarded([&]() -> PyObject* {
        MatrixProcedureObject* matrix = as_matrix(self);
        ExclusiveAccess access(matrix->guard, "MatrixProcedure");
        snapshot::Loaded<MatrixRows> loaded = snapshot::load_matrix(ReadBuffer(state).view());
        if (!loaded.value) raise_invalid_snapshot(loaded.error);
        // Reached only with a loaded value, so a failed load keeps the old rows. The exclusive
        // access is still held while they are replaced.
        matrix->rows = std::move(*loaded.value);
        Py_RETURN_NONE;
    });
}

PyObject* matrix_copy(PyObject* self, PyObject*) {
    // `rows_of` has released the shared access by the time `new_matrix` allocates the copy and
    // moves the rows into it.
    return py::guarded([&]() -> PyObject* { return new_matrix(rows_of(*as_matrix(self))); });
}

}  // namespace quorvel
