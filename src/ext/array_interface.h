// What numpy's __array_interface__ tells of a one-dimensional array: the
// one reading of that protocol, for arrays of numbers read in place and
// arrays of objects read a chunk at a time.
#pragma once

#include <optional>
#include <string_view>

#include "ext/py.h"

namespace quorvel {

class ArrayInterface {
public:
    // False (no error set) when `o` has no interface, or one of another
    // shape or with a mask; raises when its type text cannot be read.
    bool read(PyObject* o);

    // Ends where a NUL follows it, as a C text.
    std::string_view typestr() const noexcept { return typestr_; }
    Py_ssize_t length() const noexcept { return length_; }
    // In bytes; none when the array is contiguous (no strides given).
    std::optional<Py_ssize_t> stride() const noexcept { return stride_; }
    // The address of its first item; false (the error set) when the
    // interface gives none.
    bool address(const char*& data) const;

private:
    py::Ref interface_;  // holds the texts and numbers read from it
    std::string_view typestr_;
    Py_ssize_t length_ = 0;
    std::optional<Py_ssize_t> stride_;
    PyObject* data_ = nullptr;
};

}  // namespace quorvel
