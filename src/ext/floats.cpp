// float_round: the engine's decimal rounding, for Python callers.
#include <array>

#include "ext/args.h"
#include "ext/checks.h"
#include "ext/convert.h"
#include "ext/types.h"

namespace quorvel {

namespace {

PyObject* float_round(PyObject*, const py::Bound<3>& a) {
    const double value = py::convert_arg("value", [&] { return convert::to_double(a[0]); });
    const std::uint8_t digits = py::convert_arg("precision_digits", [&] { return convert::to_small_count(a[1]); });
    const std::string name = py::convert_arg("rounding_method", [&] { return convert::to_text(a[2]); });
    return PyFloat_FromDouble(round_decimal(value, digits, parse_rounding_method(name)));
}

// The signature shows defaults the function has never applied: every
// argument is required, as callers know it.
constexpr py::Method kFloatRound{"float_round", py::params("value", "precision_digits", "rounding_method"),
                                 "(value, precision_digits=2, rounding_method='HALF-UP')",
                                 "Rounds the 'value' with as many precision digits (after the decimal point)\n"
                                 "using a rounding method (one of \"UP\", \"DOWN\", \"HALF-UP\").",
                                 float_round, 0, py::kDefaultsNotApplied};

}  // namespace

PyMethodDef float_round_def = py::method_def<kFloatRound>();

}  // namespace quorvel
