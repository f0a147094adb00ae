/*
 * Rewrites a formula's program in one pass, replacing references to sub-procedures by what their
 * leaves stand for: a number, an attribute read, a variable with a fallback, or a small formula's
 * whole program. Each replacement leaves one value on the stack, as the reference did, so the
 * operators around it still find their operands.
 */
#include "core/formulae/inliner.h"

#include <algorithm>

namespace quorvel::formulae {
namespace {

// Small sub-formulas are copied in; these bound what that may add.
constexpr std::size_t kInlinedFormulaSize = 64;
constexpr std::size_t kInlinedGrowth = 1024;

bool names_no_sub_procedure(const Formula& f) {
    return std::none_of(f.program.begin(), f.program.end(),
                        [](const Instruction& i) { return facts(i.op).operand == Operand::SubProcedure; });
}

}  // namespace

void inline_leaves(Formula& formula, const std::vector<Leaf>& leaves) {
    std::vector<Instruction> program;
    program.reserve(formula.program.size());
    // Checked only before copying a formula, against the output so far: a program of 10
    // instructions takes no copy that would bring it past 1034.
    const std::size_t size_limit = formula.program.size() + kInlinedGrowth;
    NameList attributes(formula.attributes), variables(formula.variables);
    for (const Instruction& instruction : formula.program) {
        // Sub-procedures count from 1 and leaves from 0. A number past the last leaf stays a
        // reference, for evaluation to report.
        if (instruction.op != OpCode::PushSubProcedure || instruction.sub_procedure() > leaves.size()) {
            program.push_back(instruction);
            continue;
        }
        const Leaf& leaf = leaves[instruction.sub_procedure() - 1];
        switch (leaf.kind) {
            case Leaf::Kind::Number: program.push_back(Instruction::push_number(leaf.number)); continue;
            case Leaf::Kind::Attribute:
                program.push_back(Instruction::push_attribute(attributes.position_of(*leaf.name)));
                continue;
            case Leaf::Kind::VariableOr:
                program.push_back(Instruction::push_variable_or(variables.position_of(*leaf.name), leaf.number));
                continue;
            case Leaf::Kind::Formula: {
                const Formula& sub = *leaf.formula;
                if (sub.program.size() > kInlinedFormulaSize || program.size() + sub.program.size() > size_limit ||
                    !names_no_sub_procedure(sub))
                    break;
                // Evaluated in this formula's frame, its operands in its order:
                // its program in place of the reference gives the same result,
                // and the same first undefined operand.
                for (Instruction copied : sub.program) {
                    // Positions in the copy index the sub-formula's own name lists, so they are
                    // translated to this formula's; numbers and operators carry none.
                    switch (facts(copied.op).operand) {
                        case Operand::Variable:
                        case Operand::VariableOrNumber:
                            copied.set_position(variables.position_of(sub.variables[copied.position()]));
                            break;
                        case Operand::Attribute:
                            copied.set_position(attributes.position_of(sub.attributes[copied.position()]));
                            break;
                        default: break;
                    }
                    program.push_back(copied);
                }
                continue;
            }
            case Leaf::Kind::Other: break;
        }
        // Reached by `break` alone, since the replaced cases `continue` the loop: the reference
        // stays and is evaluated at run time.
        program.push_back(instruction);
    }
    formula.program = std::move(program);
    // Evaluation sizes its stack by this, and a copy may need more than the single value of a
    // reference: 1 + #1 holds two values, but three once #1 becomes a + b.
    formula.stack_depth = stack_depth_of(formula.program);
}

}  // namespace quorvel::formulae
