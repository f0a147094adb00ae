// What the pickling methods share: snapshot bytes read from any bytes-like
// object, written as bytes, and the ValueError for bytes that are refused.
#pragma once

#include <string>
#include <string_view>

#include "ext/py.h"

namespace quorvel {

// A bytes-like object's contents, held (and so kept alive and unresizable)
// for as long as this lives.
class ReadBuffer {
public:
    explicit ReadBuffer(PyObject* o) {
        if (PyObject_GetBuffer(o, &buffer_, PyBUF_SIMPLE) != 0) py::raise();
    }
    ReadBuffer(ReadBuffer&& o) noexcept : buffer_(o.buffer_) { o.buffer_.obj = nullptr; }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    ReadBuffer& operator=(ReadBuffer&&) = delete;
    ~ReadBuffer() {
        if (buffer_.obj != nullptr) PyBuffer_Release(&buffer_);
    }

    std::string_view view() const noexcept {
        return {static_cast<const char*>(buffer_.buf), static_cast<std::size_t>(buffer_.len)};
    }

private:
    Py_buffer buffer_{};
};

inline py::Ref bytes_of(const std::string& data) {
    return py::Ref::steal(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

[[noreturn]] inline void raise_invalid_snapshot(const std::string& why) {
    const std::string message = "Invalid snapshot: " + why;
    py::raise(PyExc_ValueError, message.c_str());
}

}  // namespace quorvel
