// UnitaryDemand, the demand Python code builds and the engine prices, and
// NullDemand, which stands for no demand at all.
#include <array>
#include <vector>

#include "ext/args.h"
#include "ext/convert.h"
#include "ext/pickling.h"
#include "ext/types.h"

namespace quorvel {

PyTypeObject UnitaryDemandType = blank_type();
PyTypeObject NullDemandType = blank_type();

namespace {

UnitaryDemandObject* as_demand(PyObject* self) { return reinterpret_cast<UnitaryDemandObject*>(self); }

AttributeMap to_attributes(PyObject* o) {
    if (!PyDict_Check(o)) py::raise_wrong_type("dict", o);
    // The entries are held first (walking a dict runs no Python code):
    // converting a value may run Python code, which may change the dict.
    std::vector<py::Ref> entries;
    // Keys sit at even positions and their values right after them, so two dict items take four
    // entries and the loop below steps by 2.
    entries.reserve(2 * static_cast<std::size_t>(PyDict_GET_SIZE(o)));
    Py_ssize_t position = 0;
    PyObject *key, *value;
    // PyDict_Next lends its references, so each key and value gets a reference of its own before
    // any conversion starts.
    while (PyDict_Next(o, &position, &key, &value)) {
        entries.push_back(py::Ref::borrow(key));
        entries.push_back(py::Ref::borrow(value));
    }
    AttributeMap attrs;
    attrs.reserve(entries.size() / 2);
    for (std::size_t i = 0; i < entries.size(); i += 2) {
        Name name(convert::to_text(entries[i].get()));
        attrs.set(std::move(name), convert::to_typed_value(entries[i + 1].get()));
    }
    return attrs;
}

PyObject* demand_new(PyObject*, const py::Bound<4>& a) {
    // The demand is filled as a native value, and the Python object is made only once all four
    // arguments have converted, so a bad argument leaves no half-built object.
    UnitaryDemand demand;
    demand.date = py::convert_arg("date", [&] { return convert::to_datetime(a[0]); });
    demand.quantity = py::convert_arg("quantity", [&] { return convert::to_double(a[1]); });
    demand.start_date = py::convert_arg("start_date", [&] { return convert::to_datetime(a[2]); });
    demand.attrs = py::convert_arg("attrs", [&] { return to_attributes(a[3]); });
    return new_unitary_demand(std::move(demand)).release();
}

constexpr py::Method kUnitaryDemand{"UnitaryDemand", py::params("date", "quantity", "start_date", "attrs"),
                                    "(date, quantity, start_date, attrs)", "", demand_new};

void demand_dealloc(PyObject* self) {
    // The demand was built by placement new, so its destructor has to be called by hand, and
    // before tp_free gives the memory back.
    as_demand(self)->demand.~UnitaryDemand();
    Py_TYPE(self)->tp_free(self);
}

PyObject* demand_default(PyObject*, PyObject*) {
    // Python calls this directly as a plain C function, so the guard stands where a C++ exception
    // must not pass into the interpreter.
    return py::guarded([&]() -> PyObject* { return new_unitary_demand(UnitaryDemand{}).release(); });
}

PyObject* demand_attr(PyObject* self, const py::Bound<1>& a) {
    const Name name(convert::to_text(a[0]));
    const TypedValue* value = as_demand(self)->demand.attr(name);
    // An absent attribute is answered with None, not with an error.
    if (value == nullptr) Py_RETURN_NONE;
    return convert::from_typed_value(*value).release();
}

constexpr py::Method kAttr{"attr", py::params("attr"), "($self, attr)", "", demand_attr};

PyObject* demand_replace_attr(PyObject* self, const py::Bound<2>& a) {
    Name name(py::convert_arg("attr", [&] { return convert::to_text(a[0]); }));
    TypedValue value = py::convert_arg("value", [&] { return convert::to_typed_value(a[1]); });
    // The change goes into a copy and self stays as it was, so other holders of this demand see no
    // difference. Both arguments are converted before the copy is made.
    UnitaryDemand copy = as_demand(self)->demand;
    copy.attrs.set(std::move(name), std::move(value));
    return new_unitary_demand(std::move(copy)).release();
}

constexpr py::Method kReplaceAttr{"replace_attr", py::params("attr", "value"), "($self, attr, value)", "",
                                  demand_replace_attr};

PyObject* demand_date(PyObject* self, void*) {
    return py::guarded([&]() -> PyObject* { return convert::from_datetime(as_demand(self)->demand.date).release(); });
}

// The pickling macro supplies its own commas, which is why none follows it. Python stops reading
// at kEndOfMethods, so new entries belong above it.
PyMethodDef demand_methods[] = {
    py::plain_method_def("default", demand_default, METH_CLASS | METH_NOARGS, "($cls)", ""),
    py::method_def<kAttr>(),
    py::method_def<kReplaceAttr>(),
    QUORVEL_IMMUTABLE_PICKLING_METHODS(unitary_demand_reduce)
    py::kEndOfMethods,
};

// The null setter makes date read-only from Python.
PyGetSetDef demand_getset[] = {
    {"date", demand_date, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* null_demand_new(PyObject* type, const py::Bound<0>&) {
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    // Each call allocates a fresh object, so two null demands are not the same object. A failed
    // allocation comes back as null with the error set.
    return t->tp_alloc(t, 0);
}

constexpr py::Method kNullDemand{"NullDemand", py::params(), "()",
                                 "The null demand.\n\n"
                                 "It mostly serves to test procedures which are invariant to the demand.",
                                 null_demand_new};

}  // namespace

py::Ref new_unitary_demand(UnitaryDemand demand) {
    auto* o = allocate<UnitaryDemandObject>(&UnitaryDemandType);
    // Constructs the demand in the object's raw memory; assigning instead would treat
    // unconstructed bytes as a live demand.
    new (&o->demand) UnitaryDemand(std::move(demand));
    return py::Ref::adopt(reinterpret_cast<PyObject*>(o));
}

void init_demand_types() {
    PyTypeObject& t = UnitaryDemandType;
    init_closed_type<UnitaryDemandObject, kUnitaryDemand>(t, "quorvel.UnitaryDemand");
    // Pairs with the placement new in new_unitary_demand: a plain free would skip the demand's
    // destructor.
    t.tp_dealloc = demand_dealloc;
    t.tp_methods = demand_methods;
    t.tp_getset = demand_getset;

    PyTypeObject& n = NullDemandType;
    init_closed_type<NullDemandObject, kNullDemand>(n, "quorvel.NullDemand");
}

}  // namespace quorvel
