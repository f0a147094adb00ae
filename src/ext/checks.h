// The builders' own checks on texts, raised as ValueErrors with the
// system's messages.
#pragma once

#include <string>

#include "core/formulae/formula.h"
#include "core/rounding.h"

namespace quorvel {

// The formula, or ValueError carrying the syntax error's text.
formulae::Formula parse_formula(const std::string& code);

// A matrix row's result formula: parsed, and naming no sub-procedures
// (ValueError "Unexpected sub-procedures in Matrix result specification, found N").
formulae::Formula parse_matrix_formula(const std::string& code);

// "UP", "DOWN" or "HALF-UP", or ValueError "Invalid rounding method NAME".
RoundingMethod parse_rounding_method(const std::string& name);

}  // namespace quorvel
