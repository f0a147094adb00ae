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
    entries.reserve(2 * static_cast<std::size_t>(PyDict_GET_SIZE(o)));
    Py_ssize_t position = 0;
    PyObject *key, *value;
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

PyObject* demand_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return py::guarded([&]() -> PyObject* {
        static constexpr std::array<py::Param, 4> params{{{"date"}, {"quantity"}, {"start_date"}, {"attrs"}}};
        auto a = py::bind("UnitaryDemand", params, args, kwargs);
        UnitaryDemand demand;
        demand.date = py::convert_arg("date", [&] { return convert::to_datetime(a[0]); });
        demand.quantity = py::convert_arg("quantity", [&] { return convert::to_double(a[1]); });
        demand.start_date = py::convert_arg("start_date", [&] { return convert::to_datetime(a[2]); });
        demand.attrs = py::convert_arg("attrs", [&] { return to_attributes(a[3]); });
        return new_unitary_demand(std::move(demand)).release();
    });
}

void demand_dealloc(PyObject* self) {
    as_demand(self)->demand.~UnitaryDemand();
    Py_TYPE(self)->tp_free(self);
}

PyObject* demand_default(PyObject*, PyObject*) {
    return py::guarded([&]() -> PyObject* { return new_unitary_demand(UnitaryDemand{}).release(); });
}

PyObject* demand_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        static constexpr std::array<py::Param, 1> params{{{"attr"}}};
        auto a = py::bind("attr", params, args, nargs, kwnames);
        const Name name(convert::to_text(a[0]));
        const TypedValue* value = as_demand(self)->demand.attr(name);
        if (value == nullptr) Py_RETURN_NONE;
        return convert::from_typed_value(*value).release();
    });
}

PyObject* demand_replace_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        static constexpr std::array<py::Param, 2> params{{{"attr"}, {"value"}}};
        auto a = py::bind("replace_attr", params, args, nargs, kwnames);
        Name name(py::convert_arg("attr", [&] { return convert::to_text(a[0]); }));
        TypedValue value = py::convert_arg("value", [&] { return convert::to_typed_value(a[1]); });
        UnitaryDemand copy = as_demand(self)->demand;
        copy.attrs.set(std::move(name), std::move(value));
        return new_unitary_demand(std::move(copy)).release();
    });
}

PyObject* demand_date(PyObject* self, void*) {
    return py::guarded([&]() -> PyObject* { return convert::from_datetime(as_demand(self)->demand.date).release(); });
}

PyMethodDef demand_methods[] = {
    {"default", demand_default, METH_CLASS | METH_NOARGS, "default($cls)\n--\n\n"},
    {"attr", py::as_cfunction(demand_attr), METH_FASTCALL | METH_KEYWORDS,
     "attr($self, attr)\n--\n\n"},
    {"replace_attr", py::as_cfunction(demand_replace_attr), METH_FASTCALL | METH_KEYWORDS, "replace_attr($self, attr, value)\n--\n\n"},
    QUORVEL_IMMUTABLE_PICKLING_METHODS(unitary_demand_reduce)
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef demand_getset[] = {
    {"date", demand_date, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* null_demand_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guarded([&]() -> PyObject* {
        static constexpr std::array<py::Param, 0> params{};
        py::bind("NullDemand", params, args, kwargs);
        return type->tp_alloc(type, 0);
    });
}

}  // namespace

py::Ref new_unitary_demand(UnitaryDemand demand) {
    auto* o = allocate<UnitaryDemandObject>(&UnitaryDemandType);
    new (&o->demand) UnitaryDemand(std::move(demand));
    return py::Ref::adopt(reinterpret_cast<PyObject*>(o));
}

void init_demand_types() {
    PyTypeObject& t = UnitaryDemandType;
    init_closed_type<UnitaryDemandObject>(
        t, "quorvel.UnitaryDemand",
        "UnitaryDemand(date, quantity, start_date, attrs)\n--\n\n",
        demand_new);
    t.tp_dealloc = demand_dealloc;
    t.tp_methods = demand_methods;
    t.tp_getset = demand_getset;

    PyTypeObject& n = NullDemandType;
    init_closed_type<NullDemandObject>(
        n, "quorvel.NullDemand",
        "NullDemand()\n--\n\n"
        "The null demand.\n\n"
        "It mostly serves to test procedures which are invariant to the demand.",
        null_demand_new);
}

}  // namespace quorvel
