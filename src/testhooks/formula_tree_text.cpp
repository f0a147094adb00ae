// Iterative in both passes, like everything else over formula depth.
#include "testhooks/formula_tree_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/formulae/syntax_error.h"

namespace quorvel::testhooks {
using namespace formulae;
namespace {

// Shortest round-trip digits, laid out as a float's repr: fixed notation for
// decimal exponents -4 to 15, else d.ddde+XX; integral values drop ".0".
void append_number(std::string& out, double v) {
    // NaN and the infinities are written here because they have no digits or exponent for the code
    // below to split; a NaN's sign is dropped.
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    char buf[64];
    // With no precision given, to_chars writes the fewest digits that read back as the same
    // double, at most 17, so 64 bytes always suffice and the error code needs no check.
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // e.g. -1.25e+03
    const std::size_t e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so only a plus is skipped: "e+03" gives 3
    // and "e-05" gives -5.
    std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

    // The sign goes out first so that the digits can be placed by count alone. Negative zero keeps
    // its sign and comes out as "-0".
    if (mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.') digits += c;
    }
    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exponent < 0 ? "e-" : "e+";
        const int magnitude = exponent < 0 ? -exponent : exponent;
        // The exponent has at least two digits, as in a repr: 0.00001 becomes "1e-05".
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
        return;
    }
    // Three layouts follow from where the point falls among the digits. For 125 with exponent -3,
    // point is -2 and gives 0.00125; with exponent 1, point is 2 and gives 12.5; with exponent 3,
    // point is 4 and one zero is added, giving 1250.
    const int point = exponent + 1;  // digits before the decimal point
    const int count = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point < count) {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    } else {
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
    }
}

const char* operator_name(OpCode op) {
    switch (op) {
    case OpCode::Add: return "Add";
    case OpCode::Sub: return "Sub";
    case OpCode::Mult: return "Mult";
    default: return "Div";
    }
}

}  // namespace

// The program is in postfix order, so its last instruction is the root of the tree. One forward
// pass finds where each operand begins, then an explicit stack writes the nodes from the root
// down. An empty program gives an empty string, which also keeps size() - 1 below from wrapping.
std::string tree_text(const Formula& formula) {
    const std::vector<Instruction>& program = formula.program;
    if (program.empty()) return {};

    // first[i]: where the subexpression that ends at instruction i begins.
    std::vector<std::size_t> first(program.size());
    for (std::size_t i = 0; i < program.size(); ++i) {
        switch (facts(program[i].op).pops) {
        case 0: first[i] = i; break;
        case 1: first[i] = first[i - 1]; break;
        // The right operand ends at i - 1, so the left one ends just before the right one begins.
        // For a b c * +, first[3] is 1 and first[4] is first[0], which is 0.
        default: first[i] = first[first[i - 1] - 1]; break;
        }
    }

    // Work items: an instruction to write as a node, or a closing piece.
    constexpr std::size_t kComma = SIZE_MAX, kClose = SIZE_MAX - 1;
    std::string out;
    std::vector<std::size_t> work{program.size() - 1};
    while (!work.empty()) {
        const std::size_t item = work.back();
        work.pop_back();
        if (item == kComma) {
            out += ", ";
            continue;
        }
        if (item == kClose) {
            out += ')';
            continue;
        }
        const Instruction& instruction = program[item];
        switch (instruction.op) {
        case OpCode::PushNumber:
            out += "LiteralNumber(";
            append_number(out, instruction.number());
            out += ')';
            break;
        case OpCode::PushVariable:
            out += "Variable(";
            append_quoted(out, formula.variables[instruction.position()].text);
            out += ')';
            break;
        case OpCode::PushSubProcedure:
            out += "Substep(";
            out += std::to_string(instruction.sub_procedure());
            out += ')';
            break;
        case OpCode::PushAttribute:  // only in formulas folded into a program, never written
        case OpCode::PushVariableOr:
            out += "Folded()";
            break;
        case OpCode::Negate:
            out += "Negation(";
            work.push_back(kClose);
            work.push_back(item - 1);
            break;
        default:
            out += "BinaryOperation(";
            out += operator_name(instruction.op);
            out += ", ";
            // Pushed in reverse, since the last item pushed is written first: left operand, comma,
            // right operand, closing bracket. In a b c * +, the root at 4 has its right operand at
            // 3 and its left at first[3] - 1 = 0.
            work.push_back(kClose);
            work.push_back(item - 1);            // right operand
            work.push_back(kComma);
            work.push_back(first[item - 1] - 1);  // left operand
            break;
        }
    }
    return out;
}

}  // namespace quorvel::testhooks
