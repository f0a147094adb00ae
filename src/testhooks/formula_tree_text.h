// A formula's tree written out from its postfix program, for tests only:
// linked into the test hooks module and the fuzz targets, never shipped.
#pragma once

#include <string>

#include "core/formulae/formula.h"

namespace quorvel::testhooks {

// The formula's tree, e.g. BinaryOperation(Add, LiteralNumber(1), Variable("x")),
// with Substep(n) and Negation(...) for the other nodes.
std::string tree_text(const formulae::Formula& formula);

}  // namespace quorvel::testhooks
