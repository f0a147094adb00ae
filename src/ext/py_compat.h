// The one CPython 3.10 function the module uses, for Python 3.9.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030A0000
// Like PyModule_AddObject, but never steals the reference.
inline int PyModule_AddObjectRef(PyObject* module, const char* name, PyObject* value) {
    Py_XINCREF(value);
    if (PyModule_AddObject(module, name, value) == 0) return 0;
    Py_XDECREF(value);
    return -1;
}
#endif
