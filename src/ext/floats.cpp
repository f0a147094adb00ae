// float_round: the engine's decimal rounding, for Python callers.
#include <array>

#include "ext/args.h"
#include "ext/checks.h"
#include "ext/convert.h"
#include "ext/types.h"

namespace quorvel {

namespace {

PyObject* float_round(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        static constexpr std::array<py::Param, 3> params{{{"value"}, {"precision_digits"}, {"rounding_method"}}};
        auto a = py::bind("float_round", params, args, nargs, kwnames);
        const double value = py::convert_arg("value", [&] { return convert::to_double(a[0]); });
        const std::uint8_t digits = py::convert_arg("precision_digits", [&] { return convert::to_small_count(a[1]); });
        const std::string name = py::convert_arg("rounding_method", [&] { return convert::to_text(a[2]); });
        return PyFloat_FromDouble(round_decimal(value, digits, parse_rounding_method(name)));
    });
}

}  // namespace

PyMethodDef float_round_def = {
    "float_round", py::as_cfunction(float_round), METH_FASTCALL | METH_KEYWORDS,
    "float_round(value, precision_digits=2, rounding_method='HALF-UP')\n--\n\n"
    "Rounds the 'value' with as many precision digits (after the decimal point)\n"
    "using a rounding method (one of \"UP\", \"DOWN\", \"HALF-UP\")."};

}  // namespace quorvel
