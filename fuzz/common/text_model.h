// Plain helpers shared by the fuzz targets' reference models: UTF-8
// decoding, the White_Space property and a few hashes. Written here again,
// on purpose, rather than taken from the engine, so that the models check the
// engine instead of repeating it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzzmodel {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point; a malformed or truncated sequence decodes as
// U+FFFD and consumes one byte, so that decoding always moves forward and
// never swallows the lead byte of a well-formed sequence after it.
inline char32_t decode(std::string_view text, std::size_t pos, std::size_t& length) {
    length = 1;
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) return b0;
    std::size_t need = 0;
    char32_t c = 0;
    if ((b0 & 0xE0) == 0xC0) need = 2, c = b0 & 0x1F;
    else if ((b0 & 0xF0) == 0xE0) need = 3, c = b0 & 0x0F;
    else if ((b0 & 0xF8) == 0xF0) need = 4, c = b0 & 0x07;
    else return kReplacement;
    if (pos + need > text.size()) return kReplacement;
    for (std::size_t i = 1; i < need; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80) return kReplacement;
        c = (c << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMinimum[need] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
    length = need;
    return c;
}

inline bool valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length;
        const char32_t c = decode(text, pos, length);
        // A literal U+FFFD is well formed (three bytes); a malformed byte is one.
        if (c == kReplacement && length == 1) return false;
        pos += length;
    }
    return true;
}

// The White_Space property (PropList.txt); it has not changed in years.
inline bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

inline std::uint64_t fnv1a(std::string_view text, std::uint64_t seed = 0xcbf29ce484222325ULL) {
    std::uint64_t h = seed;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

inline std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace fuzzmodel
