// The note a person reads under a formula syntax error: the line of the
// formula with a caret under the offending token, then where it is (in
// characters, not bytes) and, in plain words, what was expected there.
//
//       1 + * 2
//           ^
//   Column 5: unexpected '*'; expected a number, a variable, '#n', '$n', '(' or '-'
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "../unicode.h"
#include "syntax_error.h"

namespace quorvel::formulae {
namespace {

using grammar::Pattern;

// How much of a long line is shown on each side of the caret, and how many
// carets a long token gets, in characters.
constexpr std::size_t kContext = 30;
constexpr std::size_t kLongestMark = 24;
constexpr std::string_view kIndent = "    ";
constexpr std::string_view kEllipsis = "\u2026";

// The white-space characters that end a line (the lexer skips them all).
bool breaks_line(char32_t c) noexcept {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The code points of the text with their byte offsets; a final entry holds
// the text's size, so that every offset a token can have is found.
struct Characters {
    std::vector<char32_t> points;
    std::vector<std::size_t> offsets;

    explicit Characters(std::string_view text) {
        for (std::size_t pos = 0; pos < text.size();) {
            std::size_t length;
            points.push_back(unicode::decode_utf8(text, pos, length));
            offsets.push_back(pos);
            pos += length;
        }
        offsets.push_back(text.size());
    }
    // The character at or after byte `offset`.
    std::size_t at(std::size_t offset) const {
        return static_cast<std::size_t>(std::lower_bound(offsets.begin(), offsets.end(), offset) - offsets.begin());
    }
    std::size_t size() const noexcept { return points.size(); }
};

// What the words say about a character shown in the picture: controls would
// move the caret or break the line, so they show as a replacement character.
void append_shown(std::string& out, char32_t c) {
    unicode::append_utf8(out, (c < 0x20 && c != '\t') || c == 0x7F ? U'\uFFFD' : c);
}

// Characters [first, last) of the text, cut short when long.
std::string excerpt(const Characters& chars, std::size_t first, std::size_t last) {
    std::string out;
    for (std::size_t i = first; i < last && i < first + kLongestMark; ++i) append_shown(out, chars.points[i]);
    if (last - first > kLongestMark) out += kEllipsis;
    return out;
}

std::string quoted(const Characters& chars, std::size_t first, std::size_t last) {
    std::string out = "'";
    out += excerpt(chars, first, last);
    out += '\'';
    return out;
}

// One character, by its code point when it does not print.
std::string character(char32_t c) {
    if (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0)) {
        std::string out = "'";
        unicode::append_utf8(out, c);
        return out + "'";
    }
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out = "the character U+";
    for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(c >> shift) & 0xF];
    return out;
}

// "a, b or c"
std::string one_of(const std::vector<std::string_view>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += i + 1 == items.size() ? " or " : ", ";
        out += items[i];
    }
    return out;
}

// The expected terminals in plain words: the three spellings of a variable
// are one thing to a reader; the order puts operands first.
std::string expected_words(const std::vector<std::uint8_t>& expected) {
    const auto has = [&](Pattern p) {
        return std::find(expected.begin(), expected.end(), grammar::terminal_of(p)) != expected.end();
    };
    if (expected.empty()) return "the end of the formula";
    std::vector<std::string_view> items;
    if (has(Pattern::Number)) items.push_back("a number");
    if (has(Pattern::Identifier) || has(Pattern::SingleQuotedName) || has(Pattern::DoubleQuotedName))
        items.push_back("a variable");
    if (has(Pattern::HashReference)) items.push_back("'#n'");
    if (has(Pattern::DollarReference)) items.push_back("'$n'");
    if (has(Pattern::LeftParen)) items.push_back("'('");
    if (has(Pattern::RightParen)) items.push_back("')'");
    if (has(Pattern::Plus)) items.push_back("'+'");
    if (has(Pattern::Minus)) items.push_back("'-'");
    if (has(Pattern::Star)) items.push_back("'*'");
    if (has(Pattern::Slash)) items.push_back("'/'");
    return one_of(items);
}

std::string token_words(const Characters& chars, Pattern pattern, std::size_t first, std::size_t last) {
    switch (pattern) {
    case Pattern::Number: return "number " + quoted(chars, first, last);
    case Pattern::Identifier: return "variable " + quoted(chars, first, last);
    case Pattern::SingleQuotedName:
    case Pattern::DoubleQuotedName: return "variable " + excerpt(chars, first, last);  // quoted already
    case Pattern::HashReference:
    case Pattern::DollarReference: return "reference " + quoted(chars, first, last);
    default: return quoted(chars, first, last);
    }
}

// Why no token starts at character `at`.
std::string invalid_words(const Characters& chars, std::size_t at) {
    const char32_t c = chars.points[at];
    const std::string here = character(c);
    if (c == '#' || c == '$')
        return here + " must be followed by a sub-procedure number from 1 up, as in " + here.substr(0, 2) + "1'";
    if (c == '\'' || c == '"') {
        if (at + 1 < chars.size() && chars.points[at + 1] == c) return "a quoted variable name cannot be empty";
        return "this quoted variable name has no closing " + std::string(c == '"' ? "'\"'" : "\"'\"");
    }
    if (c == '.') return "a decimal point must stand between digits, as in '0.5'";
    if (unicode::is_word(c)) {
        // A name with other characters than ASCII letters, digits and "_".
        std::size_t first = at, last = at + 1;
        while (first > 0 && unicode::is_word(chars.points[first - 1])) --first;
        while (last < chars.size() && unicode::is_word(chars.points[last])) ++last;
        return here + " can only stand in a quoted variable name, as in " + quoted(chars, first, last);
    }
    return here +
           " is not part of a formula, which is made of numbers, variables, '#n' or '$n', '+', '-', '*', '/' and "
           "parentheses";
}

std::string unreadable_words(const Characters& chars, Pattern pattern, std::size_t first, std::size_t last) {
    if (pattern == Pattern::Number)
        return "the number " + quoted(chars, first, last) + " cannot be read: write numbers with the digits 0 to 9";
    return "the reference " + quoted(chars, first, last) + " names a sub-procedure number too large to exist";
}

}  // namespace

std::string SyntaxError::note(std::string_view code) const {
    const Characters chars(code);
    // What the caret marks, in characters: the token, the character where no
    // token starts, or the place where the text ends too early.
    std::size_t mark = 0, mark_end = 0;
    std::string words;
    switch (kind) {
    case Kind::InvalidToken:
        mark = chars.at(location);
        mark_end = mark + 1;
        words = invalid_words(chars, mark);
        break;
    case Kind::UnrecognizedEof: {
        mark = chars.at(location);
        mark_end = mark;
        const bool blank = std::all_of(chars.points.begin(), chars.points.end(), unicode::is_white_space);
        words = std::string(blank ? "the formula is empty" : "the formula ends too early") + "; expected " +
                expected_words(expected);
        break;
    }
    case Kind::UnrecognizedToken:
        mark = chars.at(token.start);
        mark_end = chars.at(token.end);
        words = unreadable ? unreadable_words(chars, token.pattern, mark, mark_end)
                           : "unexpected " + token_words(chars, token.pattern, mark, mark_end) + "; expected " +
                                 expected_words(expected);
        break;
    }

    // The line that holds the mark, and where the mark is in it.
    std::size_t line_start = mark, line_number = 1;
    while (line_start > 0 && !breaks_line(chars.points[line_start - 1])) --line_start;
    for (std::size_t i = 0; i < line_start; ++i) {
        const bool crlf = chars.points[i] == '\r' && i + 1 < chars.size() && chars.points[i + 1] == '\n';
        if (breaks_line(chars.points[i]) && !crlf) ++line_number;
    }
    std::size_t line_end = mark;
    while (line_end < chars.size() && !breaks_line(chars.points[line_end])) ++line_end;
    const bool several_lines = std::any_of(chars.points.begin(), chars.points.end(), breaks_line);

    // A window of the line around the mark; a mark past the line's end (a
    // quoted name over several lines) stops there.
    mark_end = std::min(std::max(mark_end, mark + 1), std::max(line_end, mark + 1));
    mark_end = std::min(mark_end, mark + kLongestMark);
    const std::size_t shown_start = mark - std::min(mark - line_start, kContext);
    const std::size_t shown_end = std::min(line_end, mark_end + kContext);

    std::string out(kIndent), carets(kIndent);
    if (shown_start > line_start) {
        out += kEllipsis;
        carets += ' ';
    }
    for (std::size_t i = shown_start; i < shown_end; ++i) append_shown(out, chars.points[i]);
    if (shown_end < line_end) out += kEllipsis;
    for (std::size_t i = shown_start; i < mark; ++i) carets += chars.points[i] == '\t' ? '\t' : ' ';
    carets.append(mark_end - mark, '^');

    out += '\n';
    out += carets;
    out += '\n';
    if (several_lines) out += "Line " + std::to_string(line_number) + ", column ";
    else out += "Column ";
    out += std::to_string(mark - line_start + 1);
    out += ": ";
    out += words;
    return out;
}

}  // namespace quorvel::formulae
