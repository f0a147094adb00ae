// A formula: its text and the flat postfix program compiled from it once,
// when it is added. Evaluation runs the program on a value stack, so neither
// parsing, evaluating, copying nor destroying recurses over formula depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/name.h"
#include "core/result.h"
#include "core/formulae/opcodes.h"

namespace quorvel::formulae {

// A plain value: copies are deep, and nothing refers outside it.
//
// The program is the tree in postfix order: operands first, left before
// right, then the operator. Each subexpression is a contiguous slice, so the
// tree can be rebuilt from it. Negation is already folded the way the tree
// would fold it: a negated literal is a literal of the opposite sign, and a
// double negation leaves no instruction.
struct Formula {
    std::string code;                  // exactly as given, white space included
    std::vector<Instruction> program;  // never empty for a parsed formula
    std::vector<Name> variables;       // distinct names, in order of first use
    std::vector<Name> attributes;      // read by folded sub-procedures
    std::uint64_t highest_sub_procedure = 0;  // the largest sub-procedure number, 0 when it names none
    std::size_t stack_depth = 0;       // most values the program holds at once
};

// Either a formula, or the text form of its syntax error with a note for
// people (the formula with a caret under the offending token, and what was
// expected there).
struct ParseOutcome {
    std::optional<Formula> formula;
    std::string error;
    std::string note;
};

ParseOutcome from_code(std::string_view code);

// What a formula has read of the demand or of its frame during one
// evaluation: neither changes while it runs, so each attribute and each
// variable is looked up once however often the program names it. Positions
// past the first few are looked up each time.
class ReadOnce {
public:
    static constexpr std::uint32_t kPositions = 32;

    // Runs `read(out)` (true when there is a value) once for `position`.
    template <class Read>
    bool get(std::uint32_t position, double& out, Read&& read) noexcept {
        if (position >= kPositions) return read(out);
        const std::uint32_t bit = 1u << position;
        if (!(known_ & bit)) {
            known_ |= bit;
            if (read(values_[position])) found_ |= bit;
        }
        if (!(found_ & bit)) return false;
        out = values_[position];
        return true;
    }

private:
    std::uint32_t known_ = 0, found_ = 0;
    double values_[kPositions];
};

// Runs the formula's program, depth first and left to right; both operands of
// an operator are always evaluated and the leftmost undefined one decides the
// result. A sub-procedure that ends in the backtracking signal or an error stops the
// formula at once, and that outcome is returned unchanged.
//
// Every operand reaches the root through the four operators and negation, so
// the result is undefined exactly when some operand is, and then it is the
// first undefined operand in evaluation order: the stack holds plain numbers
// and that first undefined result is kept aside.
//
// Context supplies:
//   bool lookup_variable(const Name& name, double& out)  // true if bound
//   (or bool lookup_variable_at(std::uint32_t position, double& out), by the
//   variable's position in the formula's list, which then is used instead)
//   std::size_t sub_procedure_count() const
//   Outcome evaluate_sub_procedure(std::size_t position)  // 0-based, < sub_procedure_count()
//   std::vector<double>& value_stack()
//   ProcessResult attribute(const Name& name)              // the demand's attribute as a number
// The value stack is scratch for formulas too deep for the local array,
// shared with nested evaluations (a sub-procedure may evaluate another formula
// on it), so this one works above its current size, addresses it by index
// across sub-procedure calls and leaves its size as it was.
template <class Context>
Outcome evaluate(const Formula& formula, Context& context) {
    if (formula.program.empty()) return Outcome::of(ProcessResult::undefined(Annotation::None));

    constexpr std::size_t kLocalDepth = 32;
    double local[kLocalDepth];
    std::vector<double>* heap = nullptr;
    std::size_t base = 0;
    double* values = local;
    if (formula.stack_depth > kLocalDepth) {
        heap = &context.value_stack();
        base = heap->size();
        heap->resize(base + formula.stack_depth);
        values = heap->data() + base;
    }
    std::size_t top = 0;
    ProcessResult first_undefined;
    bool undefined = false;
    ReadOnce attributes, variables;
    const auto read_variable = [&](std::uint32_t position, double& out) {
        return variables.get(position, out, [&](double& value) {
            if constexpr (requires { context.lookup_variable_at(position, value); })
                return context.lookup_variable_at(position, value);
            else
                return context.lookup_variable(formula.variables[position], value);
        });
    };
    auto push = [&](const ProcessResult& r) {
        if (!r.defined && !undefined) {
            first_undefined = r;
            undefined = true;
        }
        values[top++] = r.defined ? r.value : 0.0;
    };

    for (const Instruction& instruction : formula.program) {
        switch (instruction.op) {
        case OpCode::PushNumber:
            values[top++] = instruction.number();
            break;
        case OpCode::PushVariable: {
            const Name& name = formula.variables[instruction.position()];
            double value;
            if (read_variable(instruction.position(), value))
                values[top++] = value;
            else
                push(ProcessResult::undefined(Annotation::MissingVariable, &name.text));
            break;
        }
        case OpCode::PushAttribute: {
            const Name& name = formula.attributes[instruction.position()];
            double value;
            if (attributes.get(instruction.position(), value, [&](double& out) {
                    const ProcessResult r = context.attribute(name);
                    out = r.value;
                    return r.defined;
                }))
                values[top++] = value;
            else
                push(context.attribute(name));  // again, for why it has no value
            break;
        }
        case OpCode::PushVariableOr: {
            double value;
            if (!read_variable(instruction.position(), value)) value = instruction.number();
            values[top++] = value;
            break;
        }
        case OpCode::PushSubProcedure: {
            const std::uint64_t position = instruction.sub_procedure() - 1;
            if (position >= static_cast<std::uint64_t>(context.sub_procedure_count())) {
                push(ProcessResult::index_error(instruction.sub_procedure()));
                break;
            }
            const Outcome outcome = context.evaluate_sub_procedure(static_cast<std::size_t>(position));
            if (!outcome.is_result()) {
                if (heap) heap->resize(base);
                return outcome;
            }
            if (heap) values = heap->data() + base;  // a nested evaluation may have reallocated it
            push(outcome.result);
            break;
        }
        case OpCode::Add:
            --top;
            values[top - 1] += values[top];
            break;
        case OpCode::Sub:
            --top;
            values[top - 1] -= values[top];
            break;
        case OpCode::Mult:
            --top;
            values[top - 1] *= values[top];
            break;
        case OpCode::Div:
            --top;
            values[top - 1] /= values[top];
            break;
        case OpCode::Negate:
            values[top - 1] = -values[top - 1];
            break;
        default:
            __builtin_unreachable();  // programs hold nothing else: no range check per instruction
        }
    }
    const double result = values[0];
    if (heap) heap->resize(base);
    return Outcome::of(undefined ? first_undefined : ProcessResult::of(result));
}

}  // namespace quorvel::formulae
