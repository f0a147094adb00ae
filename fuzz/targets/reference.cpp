// Reference texts "(name, id)": the matcher against a plain backtracking
// search for the pattern
//   (?P<name>[\w\._\-\d]+)\s*,\s*(?P<id>\d+)
// anywhere in the text (leftmost-first, greedy), after removing one enclosing
// pair of parentheses; plus the invariants any answer must keep: a name that
// is non-empty, valid UTF-8 and a substring of the input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/check.h"
#include "common/text_model.h"
#include "core/reference_text.h"
#include "core/unicode.h"

namespace {

using fuzzmodel::decode;

bool name_char(char32_t c) {
    return c == U'.' || c == U'_' || c == U'-' || quorvel::unicode::is_word(c) || quorvel::unicode::is_decimal_digit(c);
}

std::optional<quorvel::ReferenceParts> model(std::string_view text) {
    // Only one pair is removed: "((a, 1))" becomes "(a, 1)", and the search then skips the
    // remaining bracket. The size test keeps front() and back() away from empty text.
    if (text.size() >= 2 && text.front() == '(' && text.back() == ')') text = text.substr(1, text.size() - 2);
    struct Cp {
        char32_t c;
        std::size_t offset;
    };
    std::vector<Cp> cps;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length;
        cps.push_back({decode(text, pos, length), pos});
        pos += length;
    }
    const std::size_t n = cps.size();
    // Turns a code point index into a byte offset. Index n maps to the end of the text, so a match
    // that ends there can still be cut out.
    auto offset = [&](std::size_t i) { return i < n ? cps[i].offset : text.size(); };
    // Lengths of the runs of each class starting at each code point.
    std::vector<std::size_t> names(n + 1), spaces(n + 1), digits(n + 1);
    // Filled from the back because each entry extends the one after it; entry n stays 0 as the end
    // marker. For "ab, 1" names becomes 2, 1, 0, 0, 1, 0.
    for (std::size_t i = n; i-- > 0;) {
        names[i] = name_char(cps[i].c) ? names[i + 1] + 1 : 0;
        spaces[i] = fuzzmodel::is_white_space(cps[i].c) ? spaces[i + 1] + 1 : 0;
        digits[i] = quorvel::unicode::is_decimal_digit(cps[i].c) ? digits[i + 1] + 1 : 0;
    }
    // The leftmost start that matches wins. In "x y, 3" the start at x fails, since y and not a
    // comma follows the space, and the start at y succeeds.
    for (std::size_t start = 0; start < n; ++start) {
        for (std::size_t name = names[start]; name >= 1; --name) {  // greedy, then backtrack
            const std::size_t p = start + name;
            // The counter is unsigned, so zero is tested at the bottom of the loop, after it has
            // been tried; counting below it would wrap round.
            for (std::size_t w1 = spaces[p];; --w1) {
                const std::size_t q = p + w1;
                if (q < n && cps[q].c == U',') {
                    // Since q < n, the index q + 1 is at most n, which the tables cover.
                    for (std::size_t w2 = spaces[q + 1];; --w2) {
                        const std::size_t d = q + 1 + w2;
                        if (digits[d] >= 1) {
                            // The first match decides; an id out of range is no id.
                            const std::string_view id = text.substr(offset(d), offset(d + digits[d]) - offset(d));
                            std::uint64_t value = 0;
                            for (char ch : id) {
                                // The pattern's digits include decimal digits outside ASCII. They
                                // match, but give no id, and the search does not go on to a later
                                // candidate.
                                if (ch < '0' || ch > '9') return std::nullopt;
                                const unsigned digit = static_cast<unsigned>(ch - '0');
                                // Tests for overflow before multiplying. For a last digit of 5 the
                                // limit is 1844674407370955161, so UINT64_MAX itself passes; a 6
                                // in its place lowers the limit by one and is refused.
                                if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
                                value = value * 10 + digit;
                            }
                            return quorvel::ReferenceParts{std::string(text.substr(offset(start), offset(p) - offset(start))), value};
                        }
                        if (w2 == 0) break;
                    }
                }
                if (w1 == 0) break;
            }
        }
    }
    return std::nullopt;
}

void check_examples() {
    struct Example {
        const char* text;
        const char* name;  // nullptr: no reference
        std::uint64_t id;
    };
    const Example kExamples[] = {
        {"(catalog.item, 42)", "catalog.item", 42},
        {"catalog.item,42", "catalog.item", 42},
        {"( a-b_c.d , 7 )", "a-b_c.d", 7},
        {"(a, 1", "a", 1},
        {"((a, 1))", "a", 1},
        {"x y, 3", "y", 3},
        {"a,1,2", "a", 1},
        {"12, 34", "12", 34},
        {"a, 12abc", "a", 12},
        {"a , 0007", "a", 7},
        {"caf\xc3\xa9, 3", "caf\xc3\xa9", 3},
        {"a, -5", nullptr, 0},
        {"()", nullptr, 0},
        {"(a b)", nullptr, 0},
        {"", nullptr, 0},
        {"a, 18446744073709551615", "a", UINT64_MAX},
    };
    for (const Example& e : kExamples) {
        // The matcher and the model must each give the written answer, so a mistake shared by both
        // is caught here.
        for (const auto& got : {quorvel::parse_reference_text(e.text), model(e.text)}) {
            if (e.name == nullptr) {
                FUZZ_CHECK_MSG(!got, "'%s' should not parse", e.text);
            } else {
                FUZZ_CHECK_MSG(got && got->name == e.name && got->id == e.id, "'%s'", e.text);
            }
        }
    }
}

// The matcher relies on name characters, white space and the comma being
// disjoint classes; and the White_Space table must be the property's.
void check_classes() {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const bool space = quorvel::unicode::is_white_space(c);
        FUZZ_CHECK_MSG(space == fuzzmodel::is_white_space(c), "White_Space U+%04X", static_cast<unsigned>(c));
        if (quorvel::unicode::is_decimal_digit(c)) FUZZ_CHECK(quorvel::unicode::is_word(c));
        // This is why a matcher need not backtrack: a shortened name would be followed by another
        // name character, which is neither white space nor a comma.
        FUZZ_CHECK(!(space && name_char(c)));
    }
    FUZZ_CHECK(!name_char(U',') && !fuzzmodel::is_white_space(U','));
}

}  // namespace

// The classes are checked first, as the examples and the comparison with the model build on them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    check_classes();
    check_examples();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto got = quorvel::parse_reference_text(text);
    if (got) {
        FUZZ_CHECK(!got->name.empty());
        FUZZ_CHECK(fuzzmodel::valid_utf8(got->name));
        FUZZ_CHECK(text.find(got->name) != std::string_view::npos);
    }
    const auto expected = model(text);
    // Once both sides agree on whether there is a match, expected can be dereferenced below
    // whenever got holds a value.
    FUZZ_CHECK_MSG(got.has_value() == expected.has_value(), "engine %s, model %s", got ? "matches" : "does not match",
                   expected ? "matches" : "does not match");
    if (got) {
        FUZZ_CHECK_MSG(got->name == expected->name, "name '%s' vs '%s'", got->name.c_str(), expected->name.c_str());
        FUZZ_CHECK(got->id == expected->id);
    }
    return 0;
}
