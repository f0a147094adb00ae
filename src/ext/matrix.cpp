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

// Lets Python assemble a price matrix step by step. The add methods of a row push entries onto its
// vectors. add_row copies those entries into a one-row MatrixRows, attaches a constant or a parsed
// formula as the result and appends it to the matrix, so later changes to the row do not reach the
// matrix. add_matrix_procedure then compiles the rows and takes their source for the program.
// Methods here hold an object's guard exclusively to change it and shared to read it.
// init_matrix_types must run before rows or matrices are made.
PyTypeObject MatrixRowType = blank_type();
PyTypeObject MatrixProcedureType = blank_type();

namespace {

// Neither cast checks the type. They suit a `self` whose type is already settled by the method
// call, or an object that has passed PyObject_TypeCheck, as in row_entries and to_built_matrix.
MatrixRowObject* as_row(PyObject* self) { return reinterpret_cast<MatrixRowObject*>(self); }
MatrixProcedureObject* as_matrix(PyObject* self) { return reinterpret_cast<MatrixProcedureObject*>(self); }

// The steps of every MatrixRow method, its arguments bound: exclusive
// access to the row, then the arguments converted in order by `append`,
// which appends one entry.
template <std::size_t N, class Append>
PyObject* row_method(PyObject* self, const py::Bound<N>& a, Append&& append) {
    MatrixRowObject* row = as_row(self);
    // The guard is taken before `append` converts anything and is held until the entry is in. The
    // appenders convert all their arguments before push_back, so a failed conversion leaves the
    // row as it was.
    ExclusiveAccess access(row->guard, "MatrixRow");
    append(*row, a);
    Py_RETURN_NONE;
}

// Ties a conversion to the Python name of its argument, so that the methods below need no lambda
// of their own for it.
template <class Convert>
auto arg(const char* name, PyObject* o, Convert&& convert) {
    return py::convert_arg(name, [&] { return convert(o); });
}

Condition date_range(Condition::Subject subject, PyObject* start, PyObject* end) {
    // The start has its own statement because C++ does not fix the order in which call arguments
    // are evaluated. With both conversions inside the call, a bad end could be reported ahead of a
    // bad start.
    const BareDateTime lower = arg("start", start, convert::to_datetime);
    return Condition::date_in_range(subject, lower, arg("end", end, convert::to_datetime));
}

Condition date_is(Condition::Subject subject, PyObject* date) {
    return Condition::date_is(subject, arg("date", date, convert::to_datetime));
}

// The subject is a template argument, not a captured value, so each instantiation is a plain
// function whose address a constexpr Method can hold. The demand date and start date methods share
// this body.
template <Condition::Subject Subject>
PyObject* date_in_range_condition(PyObject* self, const py::Bound<2>& a) {
    return row_method(self, a, [](MatrixRowObject& row, const auto& a) {
        row.conditions.push_back(date_range(Subject, a[0], a[1]));
    });
}

template <Condition::Subject Subject>
PyObject* date_is_condition(PyObject* self, const py::Bound<1>& a) {
    return row_method(self, a, [](MatrixRowObject& row, const auto& a) {
        row.conditions.push_back(date_is(Subject, a[0]));
    });
}

constexpr py::Method kDemandDateInRange{
    "add_condition_demand_date_in_range", py::params("start", "end"), "($self, start, end)",
    "Checks that the demand date lies in the range from `start` to `end`, excluding `end`.",
    date_in_range_condition<Condition::Subject::DemandDate>};

constexpr py::Method kDemandDateIs{"add_condition_demand_date_is", py::params("date"), "($self, date)",
                                   "Checks that the demand date equals `date`.",
                                   date_is_condition<Condition::Subject::DemandDate>};

constexpr py::Method kStartDateInRange{
    "add_condition_start_date_in_range", py::params("start", "end"), "($self, start, end)",
    "Checks that the start date lies in the range from `start` to `end`, excluding `end`.",
    date_in_range_condition<Condition::Subject::StartDate>};

constexpr py::Method kStartDateIs{"add_condition_start_date_is", py::params("date"), "($self, date)",
                                  "Checks that the start date equals `date`.",
                                  date_is_condition<Condition::Subject::StartDate>};

PyObject* quantity_in_range(PyObject* self, const py::Bound<2>& a) {
    return row_method(self, a, [](MatrixRowObject& row, const auto& a) {
        // As in date_range, the lower bound is converted in a statement of its own to fix the
        // order of conversion.
        const double min = arg("min", a[0], convert::to_double);
        row.conditions.push_back(Condition::quantity_in_range(min, arg("max", a[1], convert::to_double)));
    });
}

constexpr py::Method kQuantityInRange{
    "add_condition_quantity_in_range", py::params("min", "max"), "($self, min, max)",
    "Checks that the quantity lies in the range from `min` to `max`, excluding `max`.", quantity_in_range};

PyObject* quantity_is(PyObject* self, const py::Bound<1>& a) {
    return row_method(self, a, [](MatrixRowObject& row, const auto& a) {
        row.conditions.push_back(Condition::quantity_is(arg("quantity", a[0], convert::to_double)));
    });
}

constexpr py::Method kQuantityIs{"add_condition_quantity_is", py::params("quantity"), "($self, quantity)",
                                 "Checks that the quantity equals `quantity`.", quantity_is};

PyObject* attr_in_range(PyObject* self, const py::Bound<3>& a) {
    return row_method(self, a, [](MatrixRowObject& row, const auto& a) {
        // Separate statements convert attr, lower and upper in that order. The results are locals
        // of this call, so they can be moved into the condition.
        Name attribute(arg("attr", a[0], convert::to_text));
        TypedValue lower = arg("lower", a[1], convert::to_typed_value);
        TypedValue upper = arg("upper", a[2], convert::to_typed_value);
        row.conditions.push_back(
            Condition::attribute_in_range(std::move(attribute), std::move(lower), std::move(upper)));
    });
}

constexpr py::Method kAttrInRange{
    "add_condition_attr_in_range", py::params("attr", "lower", "upper"), "($self, attr, lower, upper)",
    "Checks that the attribute `attr` lies in the range from `lower` to `upper`, excluding `upper`.", attr_in_range};

PyObject* attr_is(PyObject* self, const py::Bound<2>& a) {
    return row_method(self, a, [](MatrixRowObject& row, const auto& a) {
        Name attribute(arg("attr", a[0], convert::to_text));
        TypedValue value = arg("value", a[1], convert::to_typed_value);
        row.conditions.push_back(Condition::attribute_is(std::move(attribute), std::move(value)));
    });
}

constexpr py::Method kAttrIs{"add_condition_attr_is", py::params("attr", "value"), "($self, attr, value)",
                             "Checks that the attribute `attr` equals `value`.", attr_is};

// Serves both add_variable and add_default, which differ in the vector that receives the pair. The
// name is converted first, and std::move on it is just a cast: the pair is built after the value
// has been converted too.
std::pair<Name, double> variable_binding(const py::Bound<2>& a) {
    Name name(arg("variable", a[0], convert::to_text));
    return {std::move(name), arg("value", a[1], convert::to_double)};
}

PyObject* add_variable(PyObject* self, const py::Bound<2>& a) {
    // A repeated variable is not merged here: both pairs stay in the vector, in the order of the
    // calls.
    return row_method(self, a, [](MatrixRowObject& row, const auto& a) { row.variables.push_back(variable_binding(a)); });
}

constexpr py::Method kAddVariable{"add_variable", py::params("variable", "value"), "($self, variable, value)",
                                  "Sets the value of a variable for this row, overriding any other value.\n\n"
                                  "The row is the scope of the variable.",
                                  add_variable};

PyObject* add_default(PyObject* self, const py::Bound<2>& a) {
    return row_method(self, a, [](MatrixRowObject& row, const auto& a) { row.defaults.push_back(variable_binding(a)); });
}

constexpr py::Method kAddDefault{"add_default", py::params("variable", "value"), "($self, variable, value)",
                                 "Sets a default for the variable, which does not override an existing value.\n\n"
                                 "The row is the scope of the default.",
                                 add_default};

PyObject* row_new(PyObject* type, const py::Bound<0>&) {
    auto* o = allocate<MatrixRowObject>(reinterpret_cast<PyTypeObject*>(type));
    // The storage from allocate has no constructed members, so each one is built in place before
    // the object is handed to Python. A new non-trivial member needs a line here and a matching
    // destructor call in row_dealloc.
    new (&o->conditions) std::vector<Condition>();
    new (&o->variables) std::vector<std::pair<Name, double>>();
    new (&o->defaults) std::vector<std::pair<Name, double>>();
    new (&o->guard) AccessGuard();
    return reinterpret_cast<PyObject*>(o);
}

constexpr py::Method kMatrixRow{"MatrixRow", py::params(), "()",
                                "The row of conditions, variables and defaults of a matrix.", row_new};

// Counterpart of row_new: Python knows nothing of the C++ members, so without these calls the
// buffers of the vectors would leak. They must precede tp_free, which releases the memory the
// vectors themselves sit in.
void row_dealloc(PyObject* self) {
    MatrixRowObject* row = as_row(self);
    row->conditions.~vector();
    row->variables.~vector();
    row->defaults.~vector();
    Py_TYPE(self)->tp_free(self);
}

// The row's conditions and bindings: a copy of the MatrixRow's entries.
MatrixRows row_entries(PyObject* o) {
    // The object comes straight from the caller's arguments, so its type must be checked before
    // as_row reinterprets its memory.
    if (!PyObject_TypeCheck(o, &MatrixRowType)) py::raise_wrong_type("MatrixRow", o);
    MatrixRowObject* source = as_row(o);
    // Shared access is enough for copying, and it conflicts with the exclusive access that the
    // row's add methods take.
    SharedAccess access(source->guard, "MatrixRow");
    MatrixRows row;
    row.conditions = source->conditions;
    // The condition list was copied whole, so its positions 0 to size - 1 are exactly this row's
    // conditions. The row refers to them by position, not by value.
    for (std::uint32_t c = 0; c < row.conditions.size(); ++c) row.add_condition(c);
    // Variables go in before defaults, whatever the order of the Python calls. A default z added
    // first, then variables x and y, gives the bindings x, y, z at positions 0, 1 and 2, with
    // is_default set on z alone.
    for (const bool is_default : {false, true})
        for (const auto& [name, value] : is_default ? source->defaults : source->variables) {
            row.bindings.push_back({name, value, is_default});
            // The position is that of the binding just pushed, so this has to follow push_back.
            row.add_binding(static_cast<std::uint32_t>(row.bindings.size() - 1));
        }
    return row;
}

PyObject* matrix_add_row(PyObject* self, const py::Bound<2>& a) {
    MatrixProcedureObject* matrix = as_matrix(self);
    ExclusiveAccess access(matrix->guard, "MatrixProcedure");
    // The row is copied before the code is looked at, so a wrong row type is reported ahead of a
    // bad formula. The copy also ends the use of the row's guard, while the matrix's guard stays
    // held to the end.
    MatrixRows row = py::convert_arg("row", [&] { return row_entries(a[0]); });
    MatrixRows::Result result;
    // A string goes to the formula parser even when it looks like a number: "12.5" is parsed as a
    // formula, while 12.5 becomes a constant.
    if (PyUnicode_Check(a[1])) {
        result.formula = std::make_shared<const formulae::Formula>(parse_matrix_formula(convert::to_text(a[1])));
    } else {
        result.constant = arg("code", a[1], convert::to_double);
    }
    row.results.push_back(std::move(result));
    // The argument is the position of the row's result, which is 0 as this MatrixRows holds a
    // single one. The conditions, bindings and result have to be in place before the row is ended.
    row.end_row(0);
    // The matrix is first touched here, so a bad row, a formula that fails to parse or a bad
    // number leaves it unchanged.
    matrix->rows.append(std::move(row));
    Py_RETURN_NONE;
}

constexpr py::Method kAddRow{
    "add_row", py::params("row", "code"), "(self, row, code)",
    "Adds a row to the matrix.\n\n"
    ":param row: the conditions, variables and defaults of the row.\n"
    ":param code: the result or the formula code of the row; a string is taken as\n"
    "    a formula, a number as a direct result.\n"
    ":type code: int, float or str",
    matrix_add_row};

PyObject* matrix_new(PyObject* type, const py::Bound<0>&) {
    auto* o = allocate<MatrixProcedureObject>(reinterpret_cast<PyTypeObject*>(type));
    // Built in place for the same reason as the members in row_new; matrix_dealloc destroys the
    // rows.
    new (&o->rows) MatrixRows();
    new (&o->guard) AccessGuard();
    return reinterpret_cast<PyObject*>(o);
}

constexpr py::Method kMatrixProcedure{
    "MatrixProcedure", py::params(), "()",
    "A procedure computing prices from a matrix.\n\n"
    "Each row has conditions, variables, defaults and a result. All the conditions\n"
    "of a row must match for its result to apply, and the first matching row gives\n"
    "the result. When no row matches, the procedure signals a backtrack to an\n"
    "enclosing backtracking procedure, or returns undefined.",
    matrix_new};

void matrix_dealloc(PyObject* self) {
    as_matrix(self)->rows.~MatrixRows();
    Py_TYPE(self)->tp_free(self);
}

// The rows compiled, and their source, read where they are.
BuiltMatrix to_built_matrix(PyObject* o) {
    if (!PyObject_TypeCheck(o, &MatrixProcedureType)) py::raise_wrong_type("MatrixProcedure", o);
    MatrixProcedureObject* matrix = as_matrix(o);
    SharedAccess access(matrix->guard, "MatrixProcedure");
    // Both parts are built before `access` is released, so the compiled table and the source
    // describe the same rows.
    return {MatrixTable::from_rows(matrix->rows), snapshot::source_of_matrix(matrix->rows)};
}

// This code converts just the matrix, through the callback; the index in a[0] is passed on to
// add_procedure with the other arguments.
PyObject* add_matrix(PyObject* self, const py::Bound<2>& a) {
    return add_procedure(self, a, [](const auto& a) {
        return py::convert_arg("matrix", [&] { return to_built_matrix(a[1]); });
    });
}

constexpr py::Method kAddMatrix{"add_matrix_procedure", py::params("index", "matrix"), "($self, index, matrix)",
                                "Adds a matrix procedure to the program.", add_matrix};

}  // namespace

// kAddMatrix is local to this file, so the program's method table gets it through this function.
// No end marker is added, which leaves the caller free to append more.
void append_matrix_builder(std::vector<PyMethodDef>& methods) { methods.push_back(py::method_def<kAddMatrix>()); }

void init_matrix_types() {
    PyTypeObject& r = MatrixRowType;
    init_closed_type<MatrixRowObject, kMatrixRow>(r, "quorvel.MatrixRow");
    r.tp_dealloc = row_dealloc;
    // The type keeps a pointer to the table and not a copy, so the table must outlive this call.
    static PyMethodDef row_methods[] = {
        py::method_def<kDemandDateInRange>(),
        py::method_def<kDemandDateIs>(),
        py::method_def<kStartDateInRange>(),
        py::method_def<kStartDateIs>(),
        py::method_def<kQuantityInRange>(),
        py::method_def<kQuantityIs>(),
        py::method_def<kAttrInRange>(),
        py::method_def<kAttrIs>(),
        py::method_def<kAddVariable>(),
        py::method_def<kAddDefault>(),
        QUORVEL_PICKLING_METHODS(matrix_row_reduce, matrix_row_setstate, matrix_row_copy)
        py::kEndOfMethods,
    };
    r.tp_methods = row_methods;

    PyTypeObject& m = MatrixProcedureType;
    init_closed_type<MatrixProcedureObject, kMatrixProcedure>(m, "quorvel.MatrixProcedure");
    m.tp_dealloc = matrix_dealloc;
    // A vector, because append_matrix_column_methods adds to it. It is initialised once, but the
    // pushes below would run again on a second call and land behind the end marker, so this
    // function is meant to run once.
    static std::vector<PyMethodDef> methods{
        py::method_def<kAddRow>(),
        QUORVEL_PICKLING_METHODS(matrix_reduce, matrix_setstate, matrix_copy)
    };
    append_matrix_column_methods(methods);
    // Python stops reading at the end marker, so a method pushed after it would not be seen.
    methods.push_back(py::kEndOfMethods);
    // Taken after the last push_back, since growth can move the buffer and leave the type with a
    // stale pointer.
    m.tp_methods = methods.data();
}

}  // namespace quorvel
