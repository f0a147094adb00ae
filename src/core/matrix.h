// Price matrices: ordered rows of conditions on the demand, each with
// row-scoped variables and defaults and a constant or formula result.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/conditions.h"
#include "core/formulae/formula.h"
#include "core/frame.h"

namespace quorvel {

// One row as the builder receives it: its conditions, its variables and
// defaults (later bindings of a name replacing earlier ones) and its result.
struct MatrixRow {
    std::vector<Condition> conditions;
    Bindings variables;
    Bindings defaults;
    std::optional<formulae::Formula> formula;  // the result when present...
    double constant = 0.0;                     // ...else this constant
};

// The rows of a matrix procedure, compiled: their conditions in one table
// (see conditions.h), and what a chosen row gives kept apart, off the
// scanned path, in the order the table stores its rows.
struct MatrixTable {
    // A row's formula already reads its row's bindings (see from_rows), so
    // it is evaluated straight in the matrix's frame. Explanations also show
    // the row's number in the matrix as built and the bindings themselves.
    struct Result {
        std::optional<formulae::Formula> formula;
        double constant = 0.0;
        std::uint32_t number = 0;
        Bindings variables, defaults;
    };

    ConditionTable conditions;
    std::vector<Result> results;  // by stored row

    // Reads the rows, leaving them as they are: each row's formula is copied
    // once, bound to its row; its bindings are kept beside it for explanations.
    static MatrixTable from_rows(std::span<const MatrixRow> rows);
};

}  // namespace quorvel
