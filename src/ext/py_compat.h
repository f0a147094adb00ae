// What the module uses of newer CPythons, for the older ones.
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

#if PY_VERSION_HEX < 0x030D0000
// Public from 3.13; the same function under its older name.
inline int Py_IsFinalizing() { return _Py_IsFinalizing(); }
#endif
