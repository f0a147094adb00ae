/*
 * Splits formula text into tokens in one forward pass, one token for each call to next(). The
 * first byte after any white space selects the pattern, and a short scan then finds where the
 * token ends. The scanning helpers take a byte offset and return another without changing the
 * lexer, so only next() moves pos_. It steps past a token only once the whole token has matched.
 */
#include "core/formulae/lexer.h"

#include "core/unicode.h"

namespace quorvel::formulae {
namespace {

bool is_ascii_letter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

std::size_t Lexer::skip_white_space(std::size_t pos) const noexcept {
    while (pos < text_.size()) {
        std::size_t length;
        if (!unicode::is_white_space(unicode::decode_utf8(text_, pos, length))) break;
        pos += length;
    }
    return pos;
}

// End of the run of decimal digits (any Unicode Nd) starting at `pos`.
std::size_t Lexer::digit_run(std::size_t pos) const noexcept {
    while (pos < text_.size()) {
        // ASCII digits advance one byte without decoding; other characters are decoded and advance
        // by their own length. Returning `pos` unchanged means no digit stood there, which
        // number_end() and next() test for.
        if (is_ascii_digit(text_[pos])) {
            ++pos;
            continue;
        }
        std::size_t length;
        if (!unicode::is_decimal_digit(unicode::decode_utf8(text_, pos, length))) break;
        pos += length;
    }
    return pos;
}

// digits, then optionally "." digits, then optionally [eE] [-+]? digits; an
// optional part that does not match completely is left for the next token.
std::size_t Lexer::number_end(std::size_t pos) const noexcept {
    // `end` moves only over complete parts: "1.5e3" is taken whole, while "2e+" ends after "2",
    // leaving "e" to be read as an identifier.
    std::size_t end = digit_run(pos);
    if (end < text_.size() && text_[end] == '.') {
        const std::size_t fraction = digit_run(end + 1);
        if (fraction > end + 1) end = fraction;
    }
    if (end < text_.size() && (text_[end] == 'e' || text_[end] == 'E')) {
        std::size_t digits = end + 1;
        if (digits < text_.size() && (text_[digits] == '-' || text_[digits] == '+')) ++digits;
        const std::size_t exponent = digit_run(digits);
        if (exponent > digits) end = exponent;
    }
    return end;
}

Lexer::Step Lexer::next(Token& token) noexcept {
    using grammar::Pattern;
    // Stored before matching, so that after Step::Invalid position() gives the offending
    // character, not the blanks before it.
    pos_ = skip_white_space(pos_);
    if (pos_ >= text_.size()) return Step::End;

    const std::size_t start = pos_;
    const std::size_t size = text_.size();
    std::size_t end = start + 1;
    Pattern pattern;
    switch (const char c = text_[start]) {
    case '(': pattern = Pattern::LeftParen; break;
    case ')': pattern = Pattern::RightParen; break;
    case '*': pattern = Pattern::Star; break;
    case '+': pattern = Pattern::Plus; break;
    case '-': pattern = Pattern::Minus; break;
    case '/': pattern = Pattern::Slash; break;
    case '"':
    case '\'': {
        // One or more characters other than the quote, then the quote.
        const std::size_t close = text_.find(c, start + 1);
        // An unclosed quote and an empty name both fail, with pos_ still on the opening quote.
        if (close == std::string_view::npos || close == start + 1) return Step::Invalid;
        end = close + 1;
        pattern = c == '"' ? Pattern::DoubleQuotedName : Pattern::SingleQuotedName;
        break;
    }
    case '#':
    case '$':
        // The first digit must be 1 to 9, so "#0" fails and "#10" passes; the size of the number
        // is not checked here.
        if (end >= size || text_[end] < '1' || text_[end] > '9') return Step::Invalid;
        while (end < size && is_ascii_digit(text_[end])) ++end;
        pattern = c == '#' ? Pattern::HashReference : Pattern::DollarReference;
        break;
    default:
        if (is_ascii_letter(c)) {
            while (end < size &&
                   (is_ascii_letter(text_[end]) || is_ascii_digit(text_[end]) || text_[end] == '_')) {
                ++end;
            }
            pattern = Pattern::Identifier;
        } else if (digit_run(start) > start) {
            end = number_end(start);
            pattern = Pattern::Number;
        } else {
            return Step::Invalid;
        }
    }
    token = Token{start, end, pattern};
    pos_ = end;
    return Step::Token;
}

}  // namespace quorvel::formulae
