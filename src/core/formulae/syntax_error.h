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
    // UnrecognizedToken: a number or reference whose value cannot be read
    // (digits other than 0 to 9, a reference past 64 bits), refused where it stands.
    bool unreadable = false;

    // e.g. UnrecognizedToken { token: (2, Token(5, "2"), 3), expected: ["\"*\""] }
    std::string text() const;
    // For people: the line of `code` with a caret under the offending token
    // and, in plain words, what was expected there; positions in characters.
    std::string note(std::string_view code) const;
};

// The text between double quotes, with \" \\ \t \r \n \0 and \u{hex} for
// marks and characters that do not print.
std::string quote_text(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

}  // namespace quorvel::formulae
