// Unicode character classes used by the formula lexer and the reference-text
// matcher, answered from range tables generated from the Unicode Character
// Database (see tools/gen_unicode_tables.py), and UTF-8 decoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::unicode {

// General category Nd (any decimal digit, not only ASCII 0-9).
bool is_decimal_digit(char32_t c) noexcept;
// The White_Space property.
bool is_white_space(char32_t c) noexcept;
// The word class of Unicode regular expressions: Alphabetic, marks (M*),
// decimal digits (Nd), connector punctuation (Pc) and Join_Control.
bool is_word(char32_t c) noexcept;

// Decodes the code point starting at byte `pos` of the UTF-8 text and stores
// its length in bytes in `length` (at least 1, even for malformed input, which
// decodes as U+FFFD so that scanning always moves forward).
char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& length) noexcept;

// Appends the code point to `out`, encoded in UTF-8.
void append_utf8(std::string& out, char32_t c);

}  // namespace quorvel::unicode
