// Price matrices: ordered rows of conditions on the demand, each with
// row-scoped variables and defaults and a constant or formula result.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/conditions.h"
#include "core/formulae/formula.h"
#include "core/frame.h"

namespace quorvel {

// One row as the builder receives it: its conditions, its variables and
// defaults (later bindings of a name replacing earlier ones) and its result.
// The rows of a price table mostly share one formula: they share it parsed.
struct MatrixRow {
    std::vector<Condition> conditions;
    Bindings variables;
    Bindings defaults;
    std::shared_ptr<const formulae::Formula> formula;  // the result when present...
    double constant = 0.0;                             // ...else this constant
};

// The rows of a matrix procedure, compiled: their conditions in one table
// (see conditions.h), and what a chosen row gives kept apart, off the
// scanned path, in the order the table stores its rows.
//
// Rows with the same formula text share one compiled formula; what each of
// its variables is for a row (the row's value, the frames' value with the
// row's default, or the frames' value alone) is resolved once, when the
// table is compiled, into a flat array read by the variable's position.
struct MatrixTable {
    // A formula variable as a row sees it. A row variable always wins: it is
    // its value. A row default counts only when the frames around the matrix
    // bind nothing. Any other variable is read from the frames.
    struct Variable {
        enum class Kind : std::uint8_t { Frame, Value, Default };
        Kind kind = Kind::Frame;
        double value = 0.0;
    };
    static constexpr std::uint32_t kConstant = 0xffffffffu;
    // Explanations also show the row's number in the matrix as built.
    struct Result {
        std::uint32_t formula = kConstant;  // in `formulas`, or kConstant
        std::uint32_t variables = 0;        // its formula's variables for this row: [variables, + count) in `variables`
        std::uint32_t number = 0;
        double constant = 0.0;
    };

    ConditionTable conditions;
    std::vector<Result> results;  // by stored row
    std::vector<formulae::Formula> formulas;  // the distinct formulas
    std::vector<Variable> variables;

    const formulae::Formula* formula_of(const Result& r) const noexcept {
        return r.formula == kConstant ? nullptr : &formulas[r.formula];
    }
    const Variable* variables_of(const Result& r) const noexcept { return variables.data() + r.variables; }

    // The value of the variable `name` seen as `v` from a row's formula
    // evaluated in `frame`; false when nothing binds it.
    static bool read(const Variable& v, const Name& name, const Frame& frame, double& out) noexcept {
        if (v.kind == Variable::Kind::Value) {
            out = v.value;
            return true;
        }
        if (frame.lookup(name, out)) return true;
        if (v.kind != Variable::Kind::Default) return false;
        out = v.value;
        return true;
    }

    // Reads the rows, leaving them as they are.
    static MatrixTable from_rows(std::span<const MatrixRow> rows);
};

}  // namespace quorvel
