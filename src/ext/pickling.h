// The pickling and copying methods of the classes other than Program (whose
// own live in program_snapshot.cpp), for their method tables.
#pragma once

#include "ext/args.h"

namespace quorvel {

// __copy__ and __deepcopy__ of objects that never change: the object itself.
PyObject* copy_of_immutable(PyObject* self, PyObject* unused);

// These two return the type with its constructor's arguments and no state, so unpickling calls the
// type and needs no `__setstate__`.
PyObject* unitary_demand_reduce(PyObject* self, PyObject* unused);
PyObject* external_object_reduce(PyObject* self, PyObject* unused);

// The reduce and setstate functions are a pair: the bytes that one puts in the state are what the
// other loads, so their format must change together.
PyObject* matrix_row_reduce(PyObject* self, PyObject* unused);
PyObject* matrix_row_setstate(PyObject* self, PyObject* state);
PyObject* matrix_row_copy(PyObject* self, PyObject* unused);

PyObject* matrix_reduce(PyObject* self, PyObject* unused);
PyObject* matrix_setstate(PyObject* self, PyObject* state);
PyObject* matrix_copy(PyObject* self, PyObject* unused);

// Expands to four method table entries and ends in a comma, so use it inside a PyMethodDef
// initializer, before the end marker and with no comma after it. `copy` is entered as both
// METH_NOARGS and METH_O, so it must accept a null or a memo as its second argument.
#define QUORVEL_PICKLING_METHODS(reduce, setstate, copy)                                                 \
    py::plain_method_def("__reduce__", reduce, METH_NOARGS, "($self, /)", ""),                           \
        py::plain_method_def("__setstate__", setstate, METH_O, "($self, state, /)", "Restores a pickled state."), \
        py::plain_method_def("__copy__", copy, METH_NOARGS, "($self, /)", ""),                           \
        py::plain_method_def("__deepcopy__", copy, METH_O, "($self, memo, /)", ""),

// Also ends in a comma. Leaves out `__setstate__`, since the tuple from `reduce` must carry
// everything the constructor needs.
#define QUORVEL_IMMUTABLE_PICKLING_METHODS(reduce)                                                          \
    py::plain_method_def("__reduce__", reduce, METH_NOARGS, "($self, /)", ""),                             \
        py::plain_method_def("__copy__", copy_of_immutable, METH_NOARGS, "($self, /)",                     \
                             "The object itself: it never changes."),                                      \
        py::plain_method_def("__deepcopy__", copy_of_immutable, METH_O, "($self, memo, /)",                \
                             "The object itself: it never changes."),

}  // namespace quorvel
