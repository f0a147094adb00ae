// The formula grammar as the lexer and the parser see it: the generated
// LALR(1) tables with the token patterns, their parser terminals and the
// productions the parser acts on (tools/gen_parser_tables.py), and the
// terminals' display names in error texts.
#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>

namespace quorvel::formulae::grammar {

#include "parser_tables.inc"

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

}  // namespace quorvel::formulae::grammar
