/*
 * Renders a syntax error as structured text: text() writes the name of the kind, then the fields
 * that kind uses, and closes the brace. Token text and the names of expected terminals go through
 * append_quoted(), which escapes quotes, backslashes, line breaks and the characters in the range
 * table, so their content cannot end the quoted string early.
 */
#include "core/formulae/syntax_error.h"

#include <span>

#include "core/code_point_ranges.h"
#include "core/unicode.h"

namespace quorvel::formulae {
namespace {

using EscapeRange = unicode::CodePointRange;

#include "escape_table.inc"

static_assert(unicode::well_formed(kEscapedRanges));

bool needs_escape(char32_t c) noexcept { return unicode::in_ranges(kEscapedRanges, c); }

void append_hex_escape(std::string& out, char32_t c) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\u{";
    int shift = 20;
    while (shift > 0 && (c >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) out += kDigits[(c >> shift) & 0xF];
    out += '}';
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length;
        const char32_t c = unicode::decode_utf8(text, pos, length);
        pos += length;
        // These short forms are tried before the table, so a tab is written as \t even if the
        // table lists it.
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default:
            // Malformed bytes arrive as U+FFFD, keeping the message valid UTF-8.
            if (needs_escape(c)) {
                append_hex_escape(out, c);
            } else {
                unicode::append_utf8(out, c);
            }
        }
    }
    out += '"';
}

std::string quote_text(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

std::string SyntaxError::text() const {
    std::string out;
    auto append_expected = [&] {
        out += ", expected: [";
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (i > 0) out += ", ";
            // `expected` holds terminal numbers used directly as indexes into kDisplayNames, so
            // both must keep the same numbering.
            append_quoted(out, grammar::kDisplayNames[expected[i]]);
        }
        out += ']';
    };
    switch (kind) {
    case Kind::InvalidToken:
        out += "InvalidToken { location: ";
        out += std::to_string(location);
        break;
    case Kind::UnrecognizedEof:
        out += "UnrecognizedEof { location: ";
        out += std::to_string(location);
        append_expected();
        break;
    case Kind::UnrecognizedToken:
        out += "UnrecognizedToken { token: (";
        out += std::to_string(token.start);
        out += ", Token(";
        // The pattern appears as its enumerator's number, so reordering grammar::Pattern changes
        // the text callers see.
        out += std::to_string(static_cast<int>(token.pattern));
        out += ", ";
        append_quoted(out, token_text);
        out += "), ";
        out += std::to_string(token.end);
        out += ')';
        append_expected();
        break;
    }
    out += " }";
    return out;
}

}  // namespace quorvel::formulae
