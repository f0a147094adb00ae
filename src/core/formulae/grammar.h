// The formula grammar as the lexer and the parser see it: token patterns,
// their parser terminals, the terminals' display names in error texts, and the
// generated LALR(1) tables.
#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>

namespace quorvel::formulae::grammar {

#include "parser_tables.inc"

// Token patterns in lexer order; the number is what error texts show.
enum class Pattern : std::uint8_t {
    DoubleQuotedName,
    HashReference,
    SingleQuotedName,
    Identifier,
    DollarReference,
    Number,
    LeftParen,
    RightParen,
    Star,
    Plus,
    Minus,
    Slash,
};

// The parser numbers the same tokens in another order, the order of every
// expected list.
inline constexpr std::uint8_t kTerminalOfPattern[] = {6, 7, 8, 9, 10, 11, 0, 1, 2, 3, 4, 5};

inline constexpr int terminal_of(Pattern p) noexcept {
    return kTerminalOfPattern[static_cast<int>(p)];
}

// Display names by terminal number, exactly as expected lists show them.
inline constexpr std::string_view kDisplayNames[] = {
    R"~("(")~",
    R"~(")")~",
    R"~("*")~",
    R"~("+")~",
    R"~("-")~",
    R"~("/")~",
    R"~(r#"\"[^\"]+\""#)~",
    R"~(r#"#[1-9][0-9]*"#)~",
    R"~(r#"'[^']+'"#)~",
    R"~(r#"[a-zA-Z][a-zA-Z_0-9]*"#)~",
    R"~(r#"\\$[1-9][0-9]*"#)~",
    R"~(r#"\\d+(\\.\\d+)?([eE][\\-\\+]?\\d+)?"#)~",
};
static_assert(std::size(kDisplayNames) == kEndOfText);

// Productions whose reductions emit code or carry an operator.
enum Production : int {
    kSumAddTerm = 3,
    kProductMulFactor = 6,
    kAddPlus = 8,
    kAddMinus = 9,
    kMulStar = 10,
    kMulSlash = 11,
    kNegatedFactor = 17,
};

}  // namespace quorvel::formulae::grammar
