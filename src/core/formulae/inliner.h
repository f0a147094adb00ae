// Folding a formula's references to sub-procedures that only read a value
// into its own program, when the formula is added to a program.
#pragma once

#include <vector>

#include "core/formulae/formula.h"

namespace quorvel::formulae {

// What a sub-procedure of the formula is, as far as folding goes.
struct Leaf {
    enum class Kind : std::uint8_t { Other, Number, Attribute, VariableOr, Formula };
    Kind kind = Kind::Other;
    double number = 0.0;                // Number; the default of VariableOr
    const Name* name = nullptr;         // Attribute, VariableOr
    const Formula* formula = nullptr;   // Formula
};

// Replaces the formula's references to numbers, attributes and variables by
// reading them in place, and references to small formulas that name no
// sub-procedure by their programs. `leaves` are the formula's sub-procedures,
// in list order.
void inline_leaves(Formula& formula, const std::vector<Leaf>& leaves);

}  // namespace quorvel::formulae
