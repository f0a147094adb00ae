/*
 * Reads an object's `__array_interface__` dict into the members the accessors return. `read` holds
 * the dict in `interface_` because `data_` is a reference borrowed from it, and `address` later
 * takes the pointer out of `data_`, so it needs a `read` that returned true.
 */
#include "ext/array_interface.h"

namespace quorvel {

bool ArrayInterface::read(PyObject* o) {
    interface_ = py::Ref::adopt(PyObject_GetAttrString(o, "__array_interface__"));
    if (!interface_ || !PyDict_Check(interface_.get())) {
        PyErr_Clear();
        return false;
    }
    PyObject* d = interface_.get();
    PyObject* typestr = PyDict_GetItemString(d, "typestr");
    PyObject* shape = PyDict_GetItemString(d, "shape");
    PyObject* strides = PyDict_GetItemString(d, "strides");
    data_ = PyDict_GetItemString(d, "data");
    if (PyDict_GetItemString(d, "mask") != nullptr) return false;
    if (!typestr || !PyUnicode_Check(typestr) || !shape || !PyTuple_Check(shape) || PyTuple_GET_SIZE(shape) != 1 ||
        !data_ || !PyTuple_Check(data_) || PyTuple_GET_SIZE(data_) < 1)
        return false;
    Py_ssize_t size = 0;
    const char* type = PyUnicode_AsUTF8AndSize(typestr, &size);
    if (type == nullptr) py::raise();
    typestr_ = std::string_view(type, static_cast<std::size_t>(size));
    length_ = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape, 0));
    // Covers a length that is negative and one that failed to convert, which comes back as -1 with
    // an error set.
    if (length_ < 0) {
        PyErr_Clear();
        return false;
    }
    stride_.reset();
    if (strides != nullptr && strides != Py_None) {
        if (!PyTuple_Check(strides) || PyTuple_GET_SIZE(strides) != 1) return false;
        const Py_ssize_t stride = PyLong_AsSsize_t(PyTuple_GET_ITEM(strides, 0));
        // -1 is also a legal stride (one-byte items walked backwards), so only a pending error
        // marks failure.
        if (stride == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        stride_ = stride;
    }
    return true;
}

bool ArrayInterface::address(const char*& data) const {
    data = static_cast<const char*>(PyLong_AsVoidPtr(PyTuple_GET_ITEM(data_, 0)));
    // A null address counts as given unless converting it set an error.
    return data != nullptr || !PyErr_Occurred();
}

}  // namespace quorvel
