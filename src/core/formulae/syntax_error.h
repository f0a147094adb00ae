// A formula syntax error and its text form, which callers see verbatim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/formulae/lexer.h"

namespace quorvel::formulae {

struct SyntaxError {
    enum class Kind : std::uint8_t { InvalidToken, UnrecognizedEof, UnrecognizedToken };

    Kind kind = Kind::InvalidToken;
    std::size_t location = 0;             // InvalidToken, UnrecognizedEof
    Token token;                          // UnrecognizedToken
    std::string token_text;               // UnrecognizedToken
    std::vector<std::uint8_t> expected;   // terminal numbers, ascending

    // e.g. UnrecognizedToken { token: (2, Token(5, "2"), 3), expected: ["\"*\""] }
    std::string text() const;
};

// The text between double quotes, with \" \\ \t \r \n \0 and \u{hex} for
// marks and characters that do not print.
std::string quote_text(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

}  // namespace quorvel::formulae
