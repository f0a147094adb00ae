// The pickling and copying methods of the classes other than Program (whose
// own live in program_snapshot.cpp), for their method tables.
#pragma once

#include "ext/py.h"

namespace quorvel {

// __copy__ and __deepcopy__ of objects that never change: the object itself.
PyObject* copy_of_immutable(PyObject* self, PyObject* unused);

PyObject* unitary_demand_reduce(PyObject* self, PyObject* unused);
PyObject* external_object_reduce(PyObject* self, PyObject* unused);

PyObject* matrix_row_reduce(PyObject* self, PyObject* unused);
PyObject* matrix_row_setstate(PyObject* self, PyObject* state);
PyObject* matrix_row_copy(PyObject* self, PyObject* unused);

PyObject* matrix_reduce(PyObject* self, PyObject* unused);
PyObject* matrix_setstate(PyObject* self, PyObject* state);
PyObject* matrix_copy(PyObject* self, PyObject* unused);

#define QUORVEL_PICKLING_METHODS(reduce, setstate, copy)                                                   \
    {"__reduce__", reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\n"},                                   \
    {"__setstate__", setstate, METH_O, "__setstate__($self, state, /)\n--\n\nRestores a pickled state."}, \
    {"__copy__", copy, METH_NOARGS, "__copy__($self, /)\n--\n\n"},                                         \
    {"__deepcopy__", copy, METH_O, "__deepcopy__($self, memo, /)\n--\n\n"},

#define QUORVEL_IMMUTABLE_PICKLING_METHODS(reduce)                                                    \
    {"__reduce__", reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\n"},                              \
    {"__copy__", copy_of_immutable, METH_NOARGS, "__copy__($self, /)\n--\n\nThe object itself: it never changes."}, \
    {"__deepcopy__", copy_of_immutable, METH_O, "__deepcopy__($self, memo, /)\n--\n\nThe object itself: it never changes."},

}  // namespace quorvel
