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

// The rows of a matrix as the builders give them, held as columns: each row
// lists positions in shared lists of conditions, bindings and results, so
// that what a price table repeats in many rows (its products, its bands, its
// formula) is kept, converted and compiled once. The same entry may also
// appear twice in a list: sharing saves work, it is never needed.
struct MatrixRows {
    struct Binding {
        Name name;
        double value = 0.0;
        bool is_default = false;  // a default, else a variable
    };
    // A formula when present, else the constant.
    struct Result {
        std::shared_ptr<const formulae::Formula> formula;
        double constant = 0.0;
    };
    struct Row {
        std::uint32_t conditions_end = 0, bindings_end = 0;  // in row_conditions and row_bindings
        std::uint32_t result = 0;                            // in results
    };
    // Positions are 32-bit: no list may outgrow this.
    static constexpr std::size_t kMaxEntries = 0xfffffffeu;

    std::vector<Condition> conditions;
    std::vector<Binding> bindings;
    std::vector<Result> results;
    std::vector<std::uint32_t> row_conditions;  // positions in `conditions`, row after row
    std::vector<std::uint32_t> row_bindings;    // positions in `bindings`: within a row, one name per kind
    std::vector<Row> rows;

    std::size_t size() const noexcept { return rows.size(); }
    std::span<const std::uint32_t> conditions_of(std::size_t r) const noexcept {
        const std::uint32_t begin = r == 0 ? 0 : rows[r - 1].conditions_end;
        return {row_conditions.data() + begin, rows[r].conditions_end - begin};
    }
    std::span<const std::uint32_t> bindings_of(std::size_t r) const noexcept {
        const std::uint32_t begin = r == 0 ? 0 : rows[r - 1].bindings_end;
        return {row_bindings.data() + begin, rows[r].bindings_end - begin};
    }

    // A row is made by adding its cells, then ending it with its result.
    void add_condition(std::uint32_t condition) { row_conditions.push_back(condition); }
    // A binding of a name the row binds already, of the same kind, takes
    // the earlier one's place.
    void add_binding(std::uint32_t binding);
    void end_row(std::uint32_t result);

    // Appends the rows of `other`, or nothing when memory runs out.
    void append(MatrixRows&& other);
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

    // Compiles the rows, leaving them as they are.
    static MatrixTable from_rows(const MatrixRows& rows);
};

}  // namespace quorvel
