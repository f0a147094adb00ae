// ExternalObject: a reference to a record that lives in an external
// namespace, made from (name, id), a tuple or a "(name, id)" text.
#include <array>

#include "core/reference_text.h"
#include "ext/args.h"
#include "ext/convert.h"
#include "ext/pickling.h"
#include "ext/types.h"

namespace quorvel {

// Wraps a C++ ExternalObject value in a Python object. The constructor, the tuple class method and
// the text class method turn their input into an ExternalObject first, then hand it to
// new_external_object, which allocates the instance and moves the value in. Equality compares the
// wrapped values, ordering raises an error and hashing is switched off. init_external_object_type
// fills in the static type and has to run before an instance is allocated from it.
PyTypeObject ExternalObjectType = blank_type();

namespace {

ExternalObjectObject* as_external(PyObject* self) { return reinterpret_cast<ExternalObjectObject*>(self); }

PyObject* external_new(PyObject*, const py::Bound<2>& a) {
    ExternalObject value;
    // The name is converted before the id, so when both are bad the error is about the name.
    value.name = py::convert_arg("name", [&] { return convert::to_text(a[0]); });
    value.id = py::convert_arg("id", [&] { return convert::to_index(a[1]); });
    return new_external_object(std::move(value)).release();
}

constexpr py::Method kExternalObject{"ExternalObject", py::params("name", "id"), "(name, id)",
                                     "External objects represent values which live in an external namespace\n"
                                     "(like an external model namespace) and have identifiers of unsigned\n"
                                     "64-bit type.",
                                     external_new};

// new_external_object builds the value by placement new, so its destructor has to be called by
// hand. It must run before tp_free, which releases the memory the value sits in.
void external_dealloc(PyObject* self) {
    as_external(self)->value.~ExternalObject();
    Py_TYPE(self)->tp_free(self);
}

PyObject* external_from_tuple(PyObject*, const py::Bound<1>& a) {
    return new_external_object(convert::reference_from_tuple(a[0])).release();
}

constexpr py::Method kFromTuple{"from_tuple", py::params("ob"), "($cls, ob)",
                                "Create an external object from a tuple of `(name, id)`.", external_from_tuple,
                                METH_CLASS};

[[noreturn]] void not_a_reference(PyObject* ob) {
    PyErr_Format(PyExc_ValueError, "Expected a string with the format `(name, id)`, got '%S'", ob);
    py::raise();
}

PyObject* external_from_reference_string(PyObject*, const py::Bound<1>& a) {
    // A non-string gets the same ValueError as a badly formed string, not a TypeError.
    if (!PyUnicode_Check(a[0])) not_a_reference(a[0]);
    // Lone surrogates pass as bytes that match nothing, rather than failing to encode.
    py::Ref bytes = py::Ref::steal(PyUnicode_AsEncodedString(a[0], "utf-8", "surrogatepass"));
    // The view borrows from `bytes`, which lives until the function returns. The explicit length
    // keeps text after an embedded zero byte.
    std::optional<ReferenceParts> parts = parse_reference_text(
        std::string_view(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))));
    if (!parts) not_a_reference(a[0]);
    return new_external_object(ExternalObject{std::move(parts->name), parts->id}).release();
}

constexpr py::Method kFromReferenceString{
    "from_reference_string", py::params("ob"), "($cls, ob)",
    "Create an external object from a string with format `(name, id)` -- the\n"
    "parenthesis are optional, but they MUST match if present.",
    external_from_reference_string, METH_CLASS};

PyObject* external_richcompare(PyObject* self, PyObject* other, int op) {
    // This test comes first, so ordering against a foreign type is left to Python, and the message
    // below is for two ExternalObjects.
    if (!PyObject_TypeCheck(other, &ExternalObjectType)) Py_RETURN_NOTIMPLEMENTED;
    static const char* const kOperatorNames[] = {"Lt", "Le", "Eq", "Ne", "Gt", "Ge"};
    if (op != Py_EQ && op != Py_NE) {
        PyErr_Format(PyExc_TypeError, "Invalid cmp operator %s", kOperatorNames[op]);
        return nullptr;
    }
    const bool equal = as_external(self)->value == as_external(other)->value;
    // For unequal values under `!=`, both sides are false, so the result is True.
    return PyBool_FromLong(equal == (op == Py_EQ));
}

PyMethodDef external_methods[] = {
    py::method_def<kFromTuple>(),
    py::method_def<kFromReferenceString>(),
    QUORVEL_IMMUTABLE_PICKLING_METHODS(external_object_reduce)
    py::kEndOfMethods,
};

}  // namespace

py::Ref new_external_object(ExternalObject value) {
    auto* o = allocate<ExternalObjectObject>(&ExternalObjectType);
    // The allocated storage holds no constructed value yet, so assigning to it would be wrong.
    new (&o->value) ExternalObject(std::move(value));
    return py::Ref::adopt(reinterpret_cast<PyObject*>(o));
}

void init_external_object_type() {
    PyTypeObject& t = ExternalObjectType;
    init_closed_type<ExternalObjectObject, kExternalObject>(t, "quorvel.ExternalObject");
    t.tp_dealloc = external_dealloc;
    t.tp_richcompare = external_richcompare;
    // hash() raises TypeError, so instances cannot be dict keys or set members.
    t.tp_hash = PyObject_HashNotImplemented;
    t.tp_methods = external_methods;
}

}  // namespace quorvel
