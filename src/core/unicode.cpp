/*
 * Answers class questions about code points and converts between code points and UTF-8. A class
 * query below 128 reads a table built at compile time from the range tables; higher code points
 * are looked up in the ranges themselves. Decoding turns malformed input into U+FFFD with a length
 * of 1, so a scanning loop resumes at the very next byte.
 */
#include "core/unicode.h"

#include <array>
#include <cstdint>
#include <span>

#include "core/code_point_ranges.h"

namespace quorvel::unicode {
namespace {

#include "unicode_tables.inc"

static_assert(well_formed(kDecimalDigitRanges));
static_assert(well_formed(kWhiteSpaceRanges));
static_assert(well_formed(kWordRanges));

// ASCII answers, derived from the same tables so the two paths cannot disagree.
enum : std::uint8_t { kDigitBit = 1, kSpaceBit = 2, kWordBit = 4 };

// A character may be in several classes, so each class has its own bit: '7' is both a digit and a
// word character, 1 | 4 = 5.
constexpr std::array<std::uint8_t, 128> make_ascii_classes() {
    std::array<std::uint8_t, 128> classes{};
    for (char32_t c = 0; c < 128; ++c) {
        std::uint8_t bits = 0;
        if (in_ranges(kDecimalDigitRanges, c)) bits |= kDigitBit;
        if (in_ranges(kWhiteSpaceRanges, c)) bits |= kSpaceBit;
        if (in_ranges(kWordRanges, c)) bits |= kWordBit;
        classes[c] = bits;
    }
    return classes;
}
constexpr auto kAsciiClasses = make_ascii_classes();
static_assert(kAsciiClasses['7'] == (kDigitBit | kWordBit));
static_assert(kAsciiClasses['_'] == kWordBit && kAsciiClasses['-'] == 0);
static_assert(kAsciiClasses['\t'] == kSpaceBit && kAsciiClasses[' '] == kSpaceBit);

// The bit and the ranges must name the same class, since only one of them is consulted for a given
// code point.
bool classify(std::span<const CodePointRange> ranges, std::uint8_t ascii_bit, char32_t c) noexcept {
    if (c < 128) return (kAsciiClasses[c] & ascii_bit) != 0;
    return in_ranges(ranges, c);
}

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

bool is_decimal_digit(char32_t c) noexcept { return classify(kDecimalDigitRanges, kDigitBit, c); }

bool is_white_space(char32_t c) noexcept { return classify(kWhiteSpaceRanges, kSpaceBit, c); }

bool is_word(char32_t c) noexcept { return classify(kWordRanges, kWordBit, c); }

char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& length) noexcept {
    length = 1;
    if (pos >= text.size()) return kReplacement;
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) return b0;

    std::size_t need;
    char32_t c;
    char32_t min;  // smallest code point allowed for this length (no overlong forms)
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2, c = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3, c = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return kReplacement;  // stray continuation byte, C0/C1, or F5..FF
    }
    // pos is below the size here, so the subtraction cannot wrap.
    if (text.size() - pos < need) return kReplacement;
    for (std::size_t i = 1; i < need; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if (!is_continuation(b)) return kReplacement;
        // Each continuation byte adds six bits: E2 82 AC starts with 2, then gives 0x82 and
        // 0x20AC.
        c = (c << 6) | (b & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 80 80 would give 0, below 0x800; ED A0 80 the
    // surrogate D800; F4 90 80 80 the value 0x110000.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
    length = need;
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC becomes E0 | 2, 80 | 2 and 80 | 2C, that is E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace quorvel::unicode
