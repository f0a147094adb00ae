// The instructions of a formula program, and every fact about each opcode in
// one table beside the enum: what it takes from the stack and which operand
// it carries. The compiler, the inliner, the tree text and the matrix row
// binder all read these facts from here.
#pragma once

#include <array>
#include <cstdint>

#include "core/checked.h"

namespace quorvel::formulae {

enum class OpCode : std::uint8_t {
    PushNumber,
    PushVariable,
    PushSubProcedure,
    // Sub-procedures that only read a value, folded into the formula when it
    // is added to a program (they are evaluated in the formula's frame, so
    // reading the value here gives the same result without a dispatch):
    PushAttribute,
    PushVariableOr,
    Add,
    Sub,
    Mult,
    Div,
    Negate,
};

// What an instruction carries besides its opcode.
enum class Operand : std::uint8_t {
    None,
    Number,            // a literal
    Variable,          // a position in Formula::variables
    VariableOrNumber,  // a position in Formula::variables, and the default when the variable is unbound
    Attribute,         // a position in Formula::attributes
    SubProcedure,      // a 1-based position in the sub-procedure list, as written
};

struct OpCodeFacts {
    std::uint8_t pops;  // values taken from the stack; every instruction pushes one
    Operand operand;
};

inline constexpr std::array<OpCodeFacts, 10> kOpCodeFacts{{
    {0, Operand::Number},            // PushNumber
    {0, Operand::Variable},          // PushVariable
    {0, Operand::SubProcedure},      // PushSubProcedure
    {0, Operand::Attribute},         // PushAttribute
    {0, Operand::VariableOrNumber},  // PushVariableOr
    {2, Operand::None},              // Add
    {2, Operand::None},              // Sub
    {2, Operand::None},              // Mult
    {2, Operand::None},              // Div
    {1, Operand::None},              // Negate
}};
static_assert(kOpCodeFacts.size() == static_cast<std::size_t>(OpCode::Negate) + 1);

constexpr const OpCodeFacts& facts(OpCode op) noexcept { return kOpCodeFacts[static_cast<std::size_t>(op)]; }
constexpr bool reads_name(Operand o) noexcept {
    return o == Operand::Variable || o == Operand::VariableOrNumber || o == Operand::Attribute;
}
constexpr bool carries_number(Operand o) noexcept { return o == Operand::Number || o == Operand::VariableOrNumber; }

// One instruction: the operand its opcode's facts name, read through the
// accessors, which check the opcode in checked builds.
class Instruction {
public:
    OpCode op = OpCode::PushNumber;

    static Instruction of(OpCode op) noexcept {
        Instruction i;
        i.op = op;
        return i;
    }
    static Instruction push_number(double v) noexcept {
        Instruction i;
        i.number_ = v;
        return i;
    }
    static Instruction push_variable(std::uint32_t position) noexcept { return reading(OpCode::PushVariable, position); }
    static Instruction push_attribute(std::uint32_t position) noexcept { return reading(OpCode::PushAttribute, position); }
    static Instruction push_variable_or(std::uint32_t position, double fallback) noexcept {
        Instruction i = push_number(fallback);
        i.op = OpCode::PushVariableOr;
        i.position_ = position;
        return i;
    }
    static Instruction push_sub_procedure(std::uint64_t n) noexcept {
        Instruction i;
        i.op = OpCode::PushSubProcedure;
        i.sub_procedure_ = n;
        return i;
    }

    // The literal, or the default of PushVariableOr.
    double number() const noexcept {
        QUORVEL_ASSERT(carries_number(facts(op).operand));
        return number_;
    }
    void set_number(double v) noexcept {
        QUORVEL_ASSERT(carries_number(facts(op).operand));
        number_ = v;
    }
    // The position of the variable or attribute read.
    std::uint32_t position() const noexcept {
        QUORVEL_ASSERT(reads_name(facts(op).operand));
        return position_;
    }
    void set_position(std::uint32_t p) noexcept {
        QUORVEL_ASSERT(reads_name(facts(op).operand));
        position_ = p;
    }
    std::uint64_t sub_procedure() const noexcept {
        QUORVEL_ASSERT(facts(op).operand == Operand::SubProcedure);
        return sub_procedure_;
    }

private:
    static Instruction reading(OpCode op, std::uint32_t position) noexcept {
        Instruction i;
        i.op = op;
        i.position_ = position;
        return i;
    }

    std::uint32_t position_ = 0;
    union {
        double number_ = 0.0;
        std::uint64_t sub_procedure_;
    };
};

// The most values the program holds at once.
template <class Program>
std::size_t stack_depth_of(const Program& program) noexcept {
    std::size_t depth = 0, deepest = 0;
    for (const Instruction& i : program) {
        depth = depth - facts(i.op).pops + 1;
        if (depth > deepest) deepest = depth;
    }
    return deepest;
}

}  // namespace quorvel::formulae
