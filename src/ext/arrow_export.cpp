/*
 * Wraps the Arrow schema and array that an exporter writes into two capsules and returns them as a
 * tuple, schema first. Both capsules own their structs before the exporter runs, so an exception
 * from it frees them through the destructors.
 */
#include "ext/arrow_export.h"

namespace quorvel {
namespace {

template <class Struct>
void destroy_capsule(PyObject* capsule, const char* name) {
    auto* s = static_cast<Struct*>(PyCapsule_GetPointer(capsule, name));
    if (s == nullptr) {
        PyErr_Clear();
        return;
    }
    // A consumer that moves the struct out nulls its release, leaving just the memory from
    // blank_capsule to delete.
    if (s->release != nullptr) s->release(s);  // not taken by a consumer
    delete s;
}

void destroy_schema_capsule(PyObject* capsule) { destroy_capsule<ArrowSchema>(capsule, "arrow_schema"); }
void destroy_array_capsule(PyObject* capsule) { destroy_capsule<ArrowArray>(capsule, "arrow_array"); }

// A capsule holding a blank (released) struct, for `out` to fill.
template <class Struct>
py::Ref blank_capsule(const char* name, PyCapsule_Destructor destroy, Struct*& out) {
    auto* s = new Struct{};
    s->release = nullptr;
    py::Ref capsule = py::Ref::adopt(PyCapsule_New(s, name, destroy));
    if (!capsule) {
        delete s;
        py::raise();
    }
    out = s;
    return capsule;
}

}  // namespace

PyObject* arrow_c_array(PyObject* column, ArrowExporter exporter) {
    ArrowSchema* schema = nullptr;
    ArrowArray* array = nullptr;
    const py::Ref schema_capsule = blank_capsule("arrow_schema", destroy_schema_capsule, schema);
    const py::Ref array_capsule = blank_capsule("arrow_array", destroy_array_capsule, array);
    exporter(column, schema, array);
    // The tuple takes its own references, so the local ones can drop on return.
    return PyTuple_Pack(2, schema_capsule.get(), array_capsule.get());
}

}  // namespace quorvel
