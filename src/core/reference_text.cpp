#include "core/reference_text.h"

#include <cstddef>

#include "core/unicode.h"

namespace quorvel {
namespace {

// The name group's class [\w\._\-\d]: '_' and Nd digits are word characters.
bool is_name_char(char32_t c) noexcept { return c == U'.' || c == U'-' || unicode::is_word(c); }

template <typename Pred>
std::size_t skip_while(std::string_view text, std::size_t pos, Pred pred) noexcept {
    while (pos < text.size()) {
        std::size_t len;
        if (!pred(unicode::decode_utf8(text, pos, len))) break;
        pos += len;
    }
    return pos;
}

// ASCII digits only: other Nd digits match the pattern but have no value here.
std::optional<std::uint64_t> read_id(std::string_view digits) noexcept {
    std::uint64_t value = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(ch - '0');
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

}  // namespace

// No regex engine is needed. Name characters, white space and the comma are
// disjoint classes (the table generator checks this), so a match starting
// inside a run of name characters must take the whole run: ending the name
// earlier would leave a name character where only white space or the comma may
// follow. The same holds for the two white-space runs and the digit run. So a
// match exists at a position exactly when the name run containing it is
// followed by \s*,\s*\d, and the leftmost match is that of the first such run,
// taken from its first character, with the whole digit run as the id.
std::optional<ReferenceParts> parse_reference_text(std::string_view text) {
    if (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
        text = text.substr(1, text.size() - 2);
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t len;
        if (!is_name_char(unicode::decode_utf8(text, pos, len))) {
            pos += len;
            continue;
        }
        const std::size_t name_begin = pos;
        const std::size_t name_end = skip_while(text, pos, is_name_char);
        std::size_t p = skip_while(text, name_end, unicode::is_white_space);
        if (p < text.size() && text[p] == ',') {
            const std::size_t id_begin = skip_while(text, p + 1, unicode::is_white_space);
            const std::size_t id_end = skip_while(text, id_begin, unicode::is_decimal_digit);
            if (id_end > id_begin) {
                auto id = read_id(text.substr(id_begin, id_end - id_begin));
                if (!id) return std::nullopt;
                return ReferenceParts{std::string(text.substr(name_begin, name_end - name_begin)), *id};
            }
        }
        pos = name_end;  // no match starts anywhere in this run
    }
    return std::nullopt;
}

}  // namespace quorvel
