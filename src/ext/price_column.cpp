#include "ext/price_column.h"

#include <cstdlib>
#include <new>

#include "core/columns/arrow_abi.h"
#include "ext/args.h"
#include "ext/types.h"

namespace quorvel {

PyTypeObject PriceColumnType = blank_type();

namespace {

struct PriceColumnObject {
    PyObject_HEAD
    std::shared_ptr<const Prices> prices;
    Py_ssize_t shape;
    Py_ssize_t stride;
};

PriceColumnObject* as_column(PyObject* o) { return reinterpret_cast<PriceColumnObject*>(o); }

void column_dealloc(PyObject* self) {
    as_column(self)->prices.~shared_ptr();
    Py_TYPE(self)->tp_free(self);
}

Py_ssize_t column_length(PyObject* self) { return as_column(self)->shape; }

PyObject* column_item(PyObject* self, Py_ssize_t i) {
    const PriceColumnObject* c = as_column(self);
    if (i < 0 || i >= c->shape) {
        PyErr_SetString(PyExc_IndexError, "price index out of range");
        return nullptr;
    }
    return PyFloat_FromDouble(c->prices->values[i]);
}

int column_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    PriceColumnObject* c = as_column(self);
    if (flags & PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "prices are read-only");
        view->obj = nullptr;
        return -1;
    }
    view->buf = c->prices->values.get();
    Py_INCREF(self);
    view->obj = self;
    view->len = c->shape * static_cast<Py_ssize_t>(sizeof(double));
    view->readonly = 1;
    view->itemsize = sizeof(double);
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("d") : nullptr;
    view->ndim = 1;
    view->shape = (flags & PyBUF_ND) ? &c->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &c->stride : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

// --- Arrow export -----------------------------------------------------------

void release_schema(ArrowSchema* schema) { schema->release = nullptr; }

struct ExportedArray {
    std::shared_ptr<const Prices> prices;
    const void* buffers[2];
};

void release_array(ArrowArray* array) {
    delete static_cast<ExportedArray*>(array->private_data);
    array->release = nullptr;
}

void schema_capsule_destructor(PyObject* capsule) {
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
    if (schema == nullptr) {
        PyErr_Clear();
        return;
    }
    if (schema->release != nullptr) schema->release(schema);
    delete schema;
}

void array_capsule_destructor(PyObject* capsule) {
    auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, "arrow_array"));
    if (array == nullptr) {
        PyErr_Clear();
        return;
    }
    if (array->release != nullptr) array->release(array);
    delete array;
}

py::Ref schema_capsule() {
    auto* schema = new ArrowSchema{};
    schema->format = "g";
    schema->name = "";
    schema->flags = ARROW_FLAG_NULLABLE;
    schema->release = release_schema;
    py::Ref capsule = py::Ref::adopt(PyCapsule_New(schema, "arrow_schema", schema_capsule_destructor));
    if (!capsule) {
        delete schema;
        py::raise();
    }
    return capsule;
}

py::Ref array_capsule(const std::shared_ptr<const Prices>& prices) {
    auto exported = std::make_unique<ExportedArray>();
    exported->prices = prices;
    exported->buffers[0] = prices->null_count > 0 ? prices->validity.get() : nullptr;
    exported->buffers[1] = prices->values.get();
    auto* array = new ArrowArray{};
    array->length = prices->length;
    array->null_count = prices->null_count;
    array->n_buffers = 2;
    array->buffers = exported->buffers;
    array->release = release_array;
    array->private_data = exported.release();
    py::Ref capsule = py::Ref::adopt(PyCapsule_New(array, "arrow_array", array_capsule_destructor));
    if (!capsule) {
        release_array(array);
        delete array;
        py::raise();
    }
    return capsule;
}

PyObject* column_arrow_c_array(PyObject* self, const py::Bound<1>&) {
    // A requested schema is a hint the producer may ignore: float64 is all there is.
    py::Ref schema = schema_capsule();
    py::Ref array = array_capsule(as_column(self)->prices);
    return PyTuple_Pack(2, schema.get(), array.get());
}

constexpr py::Method kArrowCArray{"__arrow_c_array__", py::params(py::optional("requested_schema")),
                                  "($self, requested_schema=None)",
                                  "The prices as an Arrow float64 array (schema and array PyCapsules),\n"
                                  "null where the row has no price.",
                                  column_arrow_c_array};

PyObject* column_null_count(PyObject* self, void*) { return PyLong_FromLongLong(as_column(self)->prices->null_count); }

PyObject* column_repr(PyObject* self) {
    return PyUnicode_FromFormat("<quorvel.PriceColumn of %zd prices, %lld undefined>", as_column(self)->shape,
                                static_cast<long long>(as_column(self)->prices->null_count));
}

PyMethodDef column_methods[] = {
    py::method_def<kArrowCArray>(),
    py::kEndOfMethods,
};

PyGetSetDef column_getset[] = {
    {"null_count", column_null_count, nullptr, "The number of rows without a price.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PySequenceMethods column_sequence = {};
PyBufferProcs column_buffer = {};

}  // namespace

py::Ref new_price_column(std::shared_ptr<const Prices> prices) {
    auto* o = allocate<PriceColumnObject>(&PriceColumnType);
    new (&o->prices) std::shared_ptr<const Prices>(std::move(prices));
    o->shape = static_cast<Py_ssize_t>(o->prices->length);
    o->stride = sizeof(double);
    return py::Ref::adopt(reinterpret_cast<PyObject*>(o));
}

void init_price_column_type() {
    PyTypeObject& t = PriceColumnType;
    t.tp_name = "quorvel.PriceColumn";
    t.tp_basicsize = sizeof(PriceColumnObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "The prices of a table's rows, in row order, as float64.\n\n"
        "numpy.asarray(prices) views them without a copy; the rows without a\n"
        "price hold the `undefined` float. Arrow consumers (pyarrow.array,\n"
        "polars.Series) import them through __arrow_c_array__, with nulls at\n"
        "the rows without a price.";
    t.tp_dealloc = column_dealloc;
    t.tp_repr = column_repr;
    column_sequence.sq_length = column_length;
    column_sequence.sq_item = column_item;
    t.tp_as_sequence = &column_sequence;
    column_buffer.bf_getbuffer = column_getbuffer;
    t.tp_as_buffer = &column_buffer;
    t.tp_methods = column_methods;
    t.tp_getset = column_getset;
    if (PyType_Ready(&t) < 0) py::raise();
}

}  // namespace quorvel
