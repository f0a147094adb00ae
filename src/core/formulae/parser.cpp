// The LALR(1) driver over the generated tables. Reductions append to the
// postfix program directly: in an LR parse the code of every nonterminal is
// emitted contiguously and in order, so a reduction only ever looks at or
// appends to the tail, and no tree is built.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/formulae/formula.h"
#include "core/formulae/grammar.h"
#include "core/formulae/lexer.h"
#include "core/formulae/syntax_error.h"

namespace quorvel::formulae {
namespace {

using grammar::Pattern;

// Decimal exponent of the leading non-zero digit of a NUMBER text made of
// ASCII digits, saturated; only its sign matters.
std::int64_t leading_exponent(std::string_view text) {
    const std::size_t e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    std::int64_t exponent = 0;
    if (e != std::string_view::npos) {
        std::size_t i = e + 1;
        const bool negative = text[i] == '-';
        if (text[i] == '-' || text[i] == '+') ++i;
        for (; i < text.size() && exponent < 1'000'000'000'000; ++i) exponent = exponent * 10 + (text[i] - '0');
        if (negative) exponent = -exponent;
    }
    const std::size_t dot = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t lead = mantissa.find_first_not_of("0.");
    if (lead == std::string_view::npos) return 0;
    const auto shift = lead < dot ? static_cast<std::int64_t>(dot - lead - 1)
                                  : -static_cast<std::int64_t>(lead - dot);
    return exponent + shift;
}

// The nearest double, ties to even; false when the token holds digits other
// than ASCII ones, which have no conversion.
bool convert_number(std::string_view text, double& out) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves `out` alone when the magnitude is beyond range.
        out = leading_exponent(text) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return ptr == text.data() + text.size();
}

// The number after "#" or "$"; false past the unsigned 64-bit range.
bool convert_sub_procedure(std::string_view text, std::uint64_t& out) {
    const auto [ptr, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), out);
    return ec == std::errc{} && ptr == text.data() + text.size();
}

class Compiler {
public:
    explicit Compiler(std::string_view code) : code_(code), lexer_(code) {}

    ParseOutcome run();

private:
    // One parser stack entry; `op` is set on AddOperator and MulOperator.
    struct Entry {
        std::uint8_t state;
        OpCode op;
    };

    bool read_payload(const Token& token);
    void emit_leaf(const Token& token);
    void reduce(int production);
    void negate_tail();
    std::uint32_t variable(std::string_view name);
    std::vector<std::uint8_t> expected() const;
    ParseOutcome fail(SyntaxError::Kind kind, std::size_t location, const Token& token = {},
                      bool unreadable = false) const;
    ParseOutcome finish();

    std::string_view code_;
    Lexer lexer_;
    std::vector<Entry> stack_;
    Formula formula_;
    std::unordered_map<std::string_view, std::uint32_t> variable_positions_;
    double number_ = 0.0;          // payload of the token being read
    std::uint64_t sub_procedure_ = 0;
};

ParseOutcome Compiler::run() {
    stack_.push_back({0, OpCode::Add});
    std::size_t last_end = 0;
    for (;;) {
        Token token;
        int terminal = grammar::kEndOfText;
        switch (lexer_.next(token)) {
        case Lexer::Step::Invalid:
            return fail(SyntaxError::Kind::InvalidToken, lexer_.position());
        case Lexer::Step::End:
            break;
        case Lexer::Step::Token:
            terminal = grammar::terminal_of(token.pattern);
            if (!read_payload(token)) {
                // A number that cannot be converted is refused where it stands.
                return fail(SyntaxError::Kind::UnrecognizedToken, 0, token, true);
            }
            break;
        }
        for (;;) {
            const int action = grammar::kAction[stack_.back().state][terminal];
            if (action == grammar::kActionAccept) return finish();
            if (action < 0) {
                reduce(-action);
                continue;
            }
            if (action == grammar::kActionError) {
                if (terminal == grammar::kEndOfText) {
                    return fail(SyntaxError::Kind::UnrecognizedEof, last_end);
                }
                return fail(SyntaxError::Kind::UnrecognizedToken, 0, token);
            }
            stack_.push_back({static_cast<std::uint8_t>(action), OpCode::Add});
            emit_leaf(token);
            last_end = token.end;
            break;
        }
    }
}

bool Compiler::read_payload(const Token& token) {
    const std::string_view text = code_.substr(token.start, token.end - token.start);
    switch (token.pattern) {
    case Pattern::Number: return convert_number(text, number_);
    case Pattern::HashReference:
    case Pattern::DollarReference: return convert_sub_procedure(text, sub_procedure_);
    default: return true;
    }
}

// Terminals that carry a value become an instruction as soon as they are
// shifted; their reductions (NumberLiteral, SubstepNumber, VariableName and
// the unit productions above them) add nothing.
void Compiler::emit_leaf(const Token& token) {
    std::vector<Instruction>& program = formula_.program;
    const std::string_view text = code_.substr(token.start, token.end - token.start);
    switch (token.pattern) {
    case Pattern::Number:
        program.push_back(Instruction::push_number(number_));
        break;
    case Pattern::HashReference:
    case Pattern::DollarReference:
        program.push_back(Instruction::push_sub_procedure(sub_procedure_));
        formula_.highest_sub_procedure = std::max(formula_.highest_sub_procedure, sub_procedure_);
        break;
    case Pattern::Identifier:
        program.push_back(Instruction::push_variable(variable(text)));
        break;
    case Pattern::SingleQuotedName:
    case Pattern::DoubleQuotedName:
        program.push_back(Instruction::push_variable(variable(text.substr(1, text.size() - 2))));
        break;
    default:
        break;
    }
}

std::uint32_t Compiler::variable(std::string_view name) {
    const auto [it, added] = variable_positions_.try_emplace(
        name, static_cast<std::uint32_t>(formula_.variables.size()));
    if (added) formula_.variables.emplace_back(std::string(name));
    return it->second;
}

void Compiler::reduce(int production) {
    OpCode op = OpCode::Add;
    switch (production) {
    case grammar::kSumAddTerm:
    case grammar::kProductMulFactor:
        formula_.program.push_back(Instruction::of(stack_[stack_.size() - 2].op));
        break;
    case grammar::kAddPlus: op = OpCode::Add; break;
    case grammar::kAddMinus: op = OpCode::Sub; break;
    case grammar::kMulStar: op = OpCode::Mult; break;
    case grammar::kMulSlash: op = OpCode::Div; break;
    case grammar::kNegatedFactor: negate_tail(); break;
    default: break;  // parentheses and unit productions leave no code
    }
    stack_.resize(stack_.size() - grammar::kProductionLength[production]);
    const std::uint8_t next = grammar::kGoto[stack_.back().state][grammar::kProductionLhs[production]];
    stack_.push_back({next, op});
}

// Negates the factor that ends the program. A factor ending in a literal is
// that literal, and one ending in a negation is that negation, so looking at
// the last instruction is enough to fold the way the tree folds.
void Compiler::negate_tail() {
    Instruction& last = formula_.program.back();
    if (last.op == OpCode::PushNumber) {
        last.set_number(-last.number());
    } else if (last.op == OpCode::Negate) {
        formula_.program.pop_back();
    } else {
        formula_.program.push_back(Instruction::of(OpCode::Negate));
    }
}

// Terminals that the automaton would shift next, found by running it on a
// copy of the state stack for each terminal in turn. Only errors pay for it.
std::vector<std::uint8_t> Compiler::expected() const {
    std::vector<std::uint8_t> states;
    states.reserve(stack_.size());
    for (const Entry& entry : stack_) states.push_back(entry.state);

    std::vector<std::uint8_t> result;
    std::vector<std::uint8_t> trial;
    for (int terminal = 0; terminal < grammar::kEndOfText; ++terminal) {
        trial = states;
        std::size_t size = trial.size();
        for (;;) {
            const int action = grammar::kAction[trial[size - 1]][terminal];
            if (action == grammar::kActionError) break;
            if (action > 0) {  // a shift: the only other outcome for a terminal
                result.push_back(static_cast<std::uint8_t>(terminal));
                break;
            }
            size -= grammar::kProductionLength[-action];
            trial[size] = grammar::kGoto[trial[size - 1]][grammar::kProductionLhs[-action]];
            ++size;
        }
    }
    return result;
}

ParseOutcome Compiler::fail(SyntaxError::Kind kind, std::size_t location, const Token& token, bool unreadable) const {
    SyntaxError error;
    error.kind = kind;
    error.location = location;
    error.unreadable = unreadable;
    if (kind != SyntaxError::Kind::InvalidToken) error.expected = expected();
    if (kind == SyntaxError::Kind::UnrecognizedToken) {
        error.token = token;
        error.token_text = std::string(code_.substr(token.start, token.end - token.start));
    }
    return {std::nullopt, error.text(), error.note(code_)};
}

ParseOutcome Compiler::finish() {
    formula_.stack_depth = stack_depth_of(formula_.program);
    formula_.code = std::string(code_);
    return {std::move(formula_), {}, {}};
}

}  // namespace

ParseOutcome from_code(std::string_view code) {
    return Compiler(code).run();
}

}  // namespace quorvel::formulae
