// A column handed to Arrow consumers through __arrow_c_array__: the pair of
// PyCapsules "arrow_schema" and "arrow_array", each struct released with its
// capsule when no consumer takes it. What a column exports (its format, its
// buffers and who owns them) is the column's own.
#pragma once

#include "core/columns/arrow_abi.h"
#include "ext/args.h"
#include "ext/py.h"

namespace quorvel {

// Writes a column's schema and array into blank structs; should it raise,
// what it wrote whole is released.
using ArrowExporter = void (*)(PyObject* column, ArrowSchema* schema, ArrowArray* array);

// The capsule pair of what `exporter` writes.
PyObject* arrow_c_array(PyObject* column, ArrowExporter exporter);

template <ArrowExporter Export>
PyObject* arrow_c_array_body(PyObject* column, const py::Bound<1>&) {
    return arrow_c_array(column, Export);
}

// The record of a column's __arrow_c_array__(requested_schema=None), `doc`
// saying what the array holds. The requested schema is a hint a producer
// may ignore: a column is offered only as it is.
template <ArrowExporter Export>
constexpr py::Method<1> arrow_c_array_method(const char* doc) {
    return {"__arrow_c_array__", py::params(py::optional("requested_schema")), "($self, requested_schema=None)", doc,
            arrow_c_array_body<Export>};
}

// The release of a struct that owns nothing of its own (static texts, or
// buffers its parent owns).
template <class Struct>
void release_nothing(Struct* s) {
    s->release = nullptr;
}

}  // namespace quorvel
