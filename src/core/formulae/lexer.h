// Formula tokens, read one at a time as the parser asks for them, so that a
// syntax error earlier in the text is found before a bad character later on.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/formulae/grammar.h"

namespace quorvel::formulae {

// A token: its pattern and its byte range [start, end) in the text.
struct Token {
    std::size_t start = 0;
    std::size_t end = 0;
    grammar::Pattern pattern = grammar::Pattern::Number;
};

class Lexer {
public:
    explicit Lexer(std::string_view text) noexcept : text_(text) {}

    enum class Step { Token, End, Invalid };

    // Skips white space and reads the next token into `token`. On Invalid,
    // position() is the offset where no token pattern matches.
    Step next(Token& token) noexcept;

    std::size_t position() const noexcept { return pos_; }

private:
    std::size_t skip_white_space(std::size_t pos) const noexcept;
    std::size_t digit_run(std::size_t pos) const noexcept;
    std::size_t number_end(std::size_t pos) const noexcept;

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace quorvel::formulae
