/*
 * Exposes a finished block of prices to Python as a read-only sequence, a buffer and an Arrow
 * array, the last two without copying the values. The column and each exported Arrow array hold a
 * shared_ptr to the same constant Prices, while a buffer view holds a reference to the column
 * instead. The type object starts blank, so `init_price_column_type` must run before
 * `new_price_column` makes the first column.
 */
#include "ext/price_column.h"

#include <new>

#include "ext/arrow_export.h"
#include "ext/types.h"

namespace quorvel {

PyTypeObject PriceColumnType = blank_type();

namespace {

struct PriceColumnObject {
    PyObject_HEAD
    std::shared_ptr<const Prices> prices;
    // Buffer views point at these two fields instead of copying them, so they must not change once
    // the column is made.
    Py_ssize_t shape;
    Py_ssize_t stride;
};

PriceColumnObject* as_column(PyObject* o) { return reinterpret_cast<PriceColumnObject*>(o); }

// tp_free only returns the memory, so the shared_ptr that placement new made has to be destroyed
// by hand first.
void column_dealloc(PyObject* self) {
    as_column(self)->prices.~shared_ptr();
    Py_TYPE(self)->tp_free(self);
}

Py_ssize_t column_length(PyObject* self) { return as_column(self)->shape; }

// Python adds the length to a negative index before calling this: with 3 prices, -1 arrives as 2,
// while -4 arrives as -1 and is refused. The IndexError also ends a `for` loop over the column,
// which has no iterator slot of its own.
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
        // The buffer protocol requires a null `obj` when a request fails.
        view->obj = nullptr;
        return -1;
    }
    view->buf = c->prices->values.get();
    // This reference keeps the column, and through it the prices, alive until the consumer
    // releases the view.
    Py_INCREF(self);
    view->obj = self;
    // The length is in bytes: 3 prices give 24.
    view->len = c->shape * static_cast<Py_ssize_t>(sizeof(double));
    view->readonly = 1;
    view->itemsize = sizeof(double);
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("d") : nullptr;
    view->ndim = 1;
    view->shape = (flags & PyBUF_ND) ? &c->shape : nullptr;
    // PyBUF_STRIDES contains the PyBUF_ND bit, so a plain non-zero test would mistake a shape-only
    // request for one that wants strides.
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &c->stride : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

// --- Arrow export -----------------------------------------------------------

// The array's own reference to the prices: it may outlive the column.
struct ExportedArray {
    std::shared_ptr<const Prices> prices;
    // The ArrowArray points at this table, so it lives in the heap object that `release_array`
    // deletes.
    const void* buffers[2];
};

void release_array(ArrowArray* array) {
    delete static_cast<ExportedArray*>(array->private_data);
    // A null `release` is how the Arrow C data interface marks an array as released.
    array->release = nullptr;
}

void export_schema(ArrowSchema* out) {
    *out = ArrowSchema{"g", "", nullptr, ARROW_FLAG_NULLABLE, 0, nullptr, nullptr, release_nothing<ArrowSchema>,
                       nullptr};
}

void export_array(const std::shared_ptr<const Prices>& prices, ArrowArray* out) {
    auto* exported = new ExportedArray{prices, {}};
    // Arrow allows the validity bitmap to be absent when there are no nulls.
    exported->buffers[0] = prices->null_count > 0 ? prices->validity.get() : nullptr;
    exported->buffers[1] = prices->values.get();
    *out = ArrowArray{prices->length, prices->null_count, 0, 2, 0, exported->buffers, nullptr, nullptr, release_array,
                      exported};
}

void export_column(PyObject* self, ArrowSchema* schema, ArrowArray* array) {
    export_schema(schema);
    export_array(as_column(self)->prices, array);
}

constexpr py::Method kArrowCArray = arrow_c_array_method<export_column>(
    "The prices as an Arrow float64 array (schema and array PyCapsules),\n"
    "null where the row has no price.");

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

// The type keeps pointers to these two tables, so they need static storage.
PySequenceMethods column_sequence = {};
PyBufferProcs column_buffer = {};

}  // namespace

py::Ref new_price_column(std::shared_ptr<const Prices> prices) {
    auto* o = allocate<PriceColumnObject>(&PriceColumnType);
    new (&o->prices) std::shared_ptr<const Prices>(std::move(prices));
    // Reads the length through the member because the parameter was emptied by the move above.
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
    // Comes last because PyType_Ready builds the type's attributes, such as `__len__`, from the
    // slots filled in above.
    if (PyType_Ready(&t) < 0) py::raise();
}

}  // namespace quorvel
