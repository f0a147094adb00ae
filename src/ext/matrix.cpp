// MatrixRow and MatrixProcedure, which build a price matrix row by row, and
// Program.add_matrix_procedure, which stores a copy of one in a program.
#include <array>
#include <iterator>
#include <vector>

#include "ext/builders.h"
#include "ext/checks.h"
#include "ext/pickling.h"
#include "ext/program.h"

namespace quorvel {

PyTypeObject MatrixRowType = blank_type();
PyTypeObject MatrixProcedureType = blank_type();

namespace {

using py::Param;

MatrixRowObject* as_row(PyObject* self) { return reinterpret_cast<MatrixRowObject*>(self); }
MatrixProcedureObject* as_matrix(PyObject* self) { return reinterpret_cast<MatrixProcedureObject*>(self); }

// The steps of every MatrixRow method: exclusive access to the row, then the
// arguments converted in order by `append`, which appends one entry.
template <std::size_t N, class Append>
PyObject* row_method(PyObject* self, const char* name, const std::array<Param, N>& params, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, Append&& append) {
    return py::guarded([&]() -> PyObject* {
        MatrixRowObject* row = as_row(self);
        ExclusiveAccess access(row->guard, "MatrixRow");
        const py::Bound<N> a = py::bind(name, params, args, nargs, kwnames);
        append(*row, a);
        Py_RETURN_NONE;
    });
}

template <class Convert>
auto arg(const char* name, PyObject* o, Convert&& convert) {
    return py::convert_arg(name, [&] { return convert(o); });
}

Condition date_range(Condition::Subject subject, PyObject* start, PyObject* end) {
    const BareDateTime lower = arg("start", start, convert::to_datetime);
    return Condition::date_in_range(subject, lower, arg("end", end, convert::to_datetime));
}

Condition date_is(Condition::Subject subject, PyObject* date) {
    return Condition::date_is(subject, arg("date", date, convert::to_datetime));
}

constexpr std::array<Param, 2> kRangeParams{{{"start"}, {"end"}}};
constexpr std::array<Param, 1> kDateParams{{{"date"}}};
constexpr std::array<Param, 2> kVariableParams{{{"variable"}, {"value"}}};

PyObject* demand_date_in_range(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return row_method(self, "add_condition_demand_date_in_range", kRangeParams, args, nargs, kwnames,
                      [](MatrixRowObject& row, const auto& a) {
                          row.conditions.push_back(date_range(Condition::Subject::DemandDate, a[0], a[1]));
                      });
}

PyObject* demand_date_is(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return row_method(self, "add_condition_demand_date_is", kDateParams, args, nargs, kwnames,
                      [](MatrixRowObject& row, const auto& a) {
                          row.conditions.push_back(date_is(Condition::Subject::DemandDate, a[0]));
                      });
}

PyObject* start_date_in_range(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return row_method(self, "add_condition_start_date_in_range", kRangeParams, args, nargs, kwnames,
                      [](MatrixRowObject& row, const auto& a) {
                          row.conditions.push_back(date_range(Condition::Subject::StartDate, a[0], a[1]));
                      });
}

PyObject* start_date_is(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return row_method(self, "add_condition_start_date_is", kDateParams, args, nargs, kwnames,
                      [](MatrixRowObject& row, const auto& a) {
                          row.conditions.push_back(date_is(Condition::Subject::StartDate, a[0]));
                      });
}

PyObject* quantity_in_range(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<Param, 2> params{{{"min"}, {"max"}}};
    return row_method(self, "add_condition_quantity_in_range", params, args, nargs, kwnames,
                      [](MatrixRowObject& row, const auto& a) {
                          const double min = arg("min", a[0], convert::to_double);
                          row.conditions.push_back(Condition::quantity_in_range(min, arg("max", a[1], convert::to_double)));
                      });
}

PyObject* quantity_is(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<Param, 1> params{{{"quantity"}}};
    return row_method(self, "add_condition_quantity_is", params, args, nargs, kwnames,
                      [](MatrixRowObject& row, const auto& a) {
                          row.conditions.push_back(Condition::quantity_is(arg("quantity", a[0], convert::to_double)));
                      });
}

PyObject* attr_in_range(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<Param, 3> params{{{"attr"}, {"lower"}, {"upper"}}};
    return row_method(self, "add_condition_attr_in_range", params, args, nargs, kwnames,
                      [](MatrixRowObject& row, const auto& a) {
                          Name attribute(arg("attr", a[0], convert::to_text));
                          TypedValue lower = arg("lower", a[1], convert::to_typed_value);
                          TypedValue upper = arg("upper", a[2], convert::to_typed_value);
                          row.conditions.push_back(
                              Condition::attribute_in_range(std::move(attribute), std::move(lower), std::move(upper)));
                      });
}

PyObject* attr_is(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<Param, 2> params{{{"attr"}, {"value"}}};
    return row_method(self, "add_condition_attr_is", params, args, nargs, kwnames,
                      [](MatrixRowObject& row, const auto& a) {
                          Name attribute(arg("attr", a[0], convert::to_text));
                          TypedValue value = arg("value", a[1], convert::to_typed_value);
                          row.conditions.push_back(Condition::attribute_is(std::move(attribute), std::move(value)));
                      });
}

std::pair<Name, double> variable_binding(const py::Bound<2>& a) {
    Name name(arg("variable", a[0], convert::to_text));
    return {std::move(name), arg("value", a[1], convert::to_double)};
}

PyObject* add_variable(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return row_method(self, "add_variable", kVariableParams, args, nargs, kwnames,
                      [](MatrixRowObject& row, const auto& a) { row.variables.push_back(variable_binding(a)); });
}

PyObject* add_default(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return row_method(self, "add_default", kVariableParams, args, nargs, kwnames,
                      [](MatrixRowObject& row, const auto& a) { row.defaults.push_back(variable_binding(a)); });
}

PyObject* row_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 0> params{};
        py::bind("MatrixRow", params, args, kwargs);
        auto* o = allocate<MatrixRowObject>(type);
        new (&o->conditions) std::vector<Condition>();
        new (&o->variables) std::vector<std::pair<Name, double>>();
        new (&o->defaults) std::vector<std::pair<Name, double>>();
        new (&o->guard) AccessGuard();
        return reinterpret_cast<PyObject*>(o);
    });
}

void row_dealloc(PyObject* self) {
    MatrixRowObject* row = as_row(self);
    row->conditions.~vector();
    row->variables.~vector();
    row->defaults.~vector();
    Py_TYPE(self)->tp_free(self);
}

// The finished row: a copy of the MatrixRow's entries and the result.
MatrixRow finish_row(PyObject* o) {
    if (!PyObject_TypeCheck(o, &MatrixRowType)) py::raise_wrong_type("MatrixRow", o);
    MatrixRowObject* source = as_row(o);
    SharedAccess access(source->guard, "MatrixRow");
    MatrixRow row;
    row.conditions = source->conditions;
    row.variables = Bindings(source->variables);
    row.defaults = Bindings(source->defaults);
    return row;
}

PyObject* matrix_add_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        MatrixProcedureObject* matrix = as_matrix(self);
        ExclusiveAccess access(matrix->guard, "MatrixProcedure");
        static constexpr std::array<Param, 2> params{{{"row"}, {"code"}}};
        auto a = py::bind("add_row", params, args, nargs, kwnames);
        MatrixRow row = py::convert_arg("row", [&] { return finish_row(a[0]); });
        if (PyUnicode_Check(a[1])) {
            row.formula = parse_matrix_formula(convert::to_text(a[1]));
        } else {
            row.constant = arg("code", a[1], convert::to_double);
        }
        matrix->rows.push_back(std::move(row));
        Py_RETURN_NONE;
    });
}

PyObject* matrix_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 0> params{};
        py::bind("MatrixProcedure", params, args, kwargs);
        auto* o = allocate<MatrixProcedureObject>(type);
        new (&o->rows) std::vector<MatrixRow>();
        new (&o->guard) AccessGuard();
        return reinterpret_cast<PyObject*>(o);
    });
}

void matrix_dealloc(PyObject* self) {
    as_matrix(self)->rows.~vector();
    Py_TYPE(self)->tp_free(self);
}

// A copy of the rows: the procedure's source, compiled by add_procedure.
std::vector<MatrixRow> to_matrix_rows(PyObject* o) {
    if (!PyObject_TypeCheck(o, &MatrixProcedureType)) py::raise_wrong_type("MatrixProcedure", o);
    MatrixProcedureObject* matrix = as_matrix(o);
    SharedAccess access(matrix->guard, "MatrixProcedure");
    return matrix->rows;
}

PyObject* add_matrix(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<Param, 2> params{{{"index"}, {"matrix"}}};
    return add_procedure(self, "add_matrix_procedure", params, args, nargs, kwnames, [](const auto& a) {
        return py::convert_arg("matrix", [&] { return to_matrix_rows(a[1]); });
    });
}

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef row_methods[] = {
    {"add_condition_demand_date_in_range", py::as_cfunction(demand_date_in_range), kFastcall,
     "add_condition_demand_date_in_range($self, start, end)\n--\n\n"
     "Checks that the demand date lies in the range from `start` to `end`, excluding `end`."},
    {"add_condition_demand_date_is", py::as_cfunction(demand_date_is), kFastcall,
     "add_condition_demand_date_is($self, date)\n--\n\n"
     "Checks that the demand date equals `date`."},
    {"add_condition_start_date_in_range", py::as_cfunction(start_date_in_range), kFastcall,
     "add_condition_start_date_in_range($self, start, end)\n--\n\n"
     "Checks that the start date lies in the range from `start` to `end`, excluding `end`."},
    {"add_condition_start_date_is", py::as_cfunction(start_date_is), kFastcall,
     "add_condition_start_date_is($self, date)\n--\n\n"
     "Checks that the start date equals `date`."},
    {"add_condition_quantity_in_range", py::as_cfunction(quantity_in_range), kFastcall,
     "add_condition_quantity_in_range($self, min, max)\n--\n\n"
     "Checks that the quantity lies in the range from `min` to `max`, excluding `max`."},
    {"add_condition_quantity_is", py::as_cfunction(quantity_is), kFastcall,
     "add_condition_quantity_is($self, quantity)\n--\n\n"
     "Checks that the quantity equals `quantity`."},
    {"add_condition_attr_in_range", py::as_cfunction(attr_in_range), kFastcall,
     "add_condition_attr_in_range($self, attr, lower, upper)\n--\n\n"
     "Checks that the attribute `attr` lies in the range from `lower` to `upper`, excluding `upper`."},
    {"add_condition_attr_is", py::as_cfunction(attr_is), kFastcall,
     "add_condition_attr_is($self, attr, value)\n--\n\n"
     "Checks that the attribute `attr` equals `value`."},
    {"add_variable", py::as_cfunction(add_variable), kFastcall,
     "add_variable($self, variable, value)\n--\n\n"
     "Sets the value of a variable for this row, overriding any other value.\n\n"
     "The row is the scope of the variable."},
    {"add_default", py::as_cfunction(add_default), kFastcall,
     "add_default($self, variable, value)\n--\n\n"
     "Sets a default for the variable, which does not override an existing value.\n\n"
     "The row is the scope of the default."},
    QUORVEL_PICKLING_METHODS(matrix_row_reduce, matrix_row_setstate, matrix_row_copy)
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef matrix_methods[] = {
    {"add_row", py::as_cfunction(matrix_add_row), kFastcall,
     "add_row(self, row, code)\n--\n\n"
     "Adds a row to the matrix.\n\n"
     ":param row: the conditions, variables and defaults of the row.\n"
     ":param code: the result or the formula code of the row; a string is taken as\n"
     "    a formula, a number as a direct result.\n"
     ":type code: int, float or str"},
    QUORVEL_PICKLING_METHODS(matrix_reduce, matrix_setstate, matrix_copy)
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void append_matrix_builder(std::vector<PyMethodDef>& methods) {
    methods.push_back({"add_matrix_procedure", py::as_cfunction(add_matrix), kFastcall,
                       "add_matrix_procedure($self, index, matrix)\n--\n\n"
                       "Adds a matrix procedure to the program."});
}

void init_matrix_types() {
    PyTypeObject& r = MatrixRowType;
    init_closed_type<MatrixRowObject>(
        r, "quorvel.MatrixRow",
        "MatrixRow()\n--\n\nThe row of conditions, variables and defaults of a matrix.",
        row_new);
    r.tp_dealloc = row_dealloc;
    r.tp_methods = row_methods;

    PyTypeObject& m = MatrixProcedureType;
    init_closed_type<MatrixProcedureObject>(
        m, "quorvel.MatrixProcedure",
        "MatrixProcedure()\n--\n\n"
        "A procedure computing prices from a matrix.\n\n"
        "Each row has conditions, variables, defaults and a result. All the conditions\n"
        "of a row must match for its result to apply, and the first matching row gives\n"
        "the result. When no row matches, the procedure signals a backtrack to an\n"
        "enclosing backtracking procedure, or returns undefined.",
        matrix_new);
    m.tp_dealloc = matrix_dealloc;
    static std::vector<PyMethodDef> methods(std::begin(matrix_methods), std::end(matrix_methods) - 1);
    append_matrix_column_methods(methods);
    methods.push_back({nullptr, nullptr, 0, nullptr});
    m.tp_methods = methods.data();
}

}  // namespace quorvel
