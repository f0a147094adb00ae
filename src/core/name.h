// A text used as a lookup key (attribute or variable name), stored with its
// hash so that lookups on the hot path compare one integer before any bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel {

constexpr std::uint64_t hash_name(std::string_view text) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Equality of two texts, inline: names and the texts of tables are short, and
// a call to memcmp costs more than comparing them a word at a time.
inline bool same_text(std::string_view x, std::string_view y) noexcept {
    const std::size_t n = x.size();
    if (n != y.size()) return false;
    const char* a = x.data();
    const char* b = y.data();
    const auto load8 = [](const char* p) { std::uint64_t w; std::memcpy(&w, p, 8); return w; };
    const auto load4 = [](const char* p) { std::uint32_t w; std::memcpy(&w, p, 4); return w; };
    if (n >= 8) {
        // Whole words, then the last word again, overlapping what came before.
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (load8(a + i) != load8(b + i)) return false;
        return load8(a + n - 8) == load8(b + n - 8);
    }
    if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

// The order of std::string (bytes as unsigned, then length), inline for the
// same reason: -1, 0 or 1.
inline int compare_text(std::string_view x, std::string_view y) noexcept {
    const std::size_t n = x.size() < y.size() ? x.size() : y.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, x.data() + i, 8);
        std::memcpy(&b, y.data() + i, 8);
        if (a != b) {
            // The first differing byte decides: compare the words as big-endian numbers.
            if constexpr (std::endian::native == std::endian::little) {
                a = __builtin_bswap64(a);
                b = __builtin_bswap64(b);
            }
            return a < b ? -1 : 1;
        }
    }
    for (; i < n; ++i) {
        const auto a = static_cast<unsigned char>(x[i]), b = static_cast<unsigned char>(y[i]);
        if (a != b) return a < b ? -1 : 1;
    }
    return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
}

struct Name {
    std::string text;
    std::uint64_t hash = hash_name({});

    Name() = default;
    explicit Name(std::string t) : text(std::move(t)), hash(hash_name(text)) {}

    bool equals(std::string_view other, std::uint64_t other_hash) const noexcept {
        return hash == other_hash && same_text(text, other);
    }
    bool operator==(const Name& o) const noexcept { return equals(o.text, o.hash); }
};

// A list of distinct names (the attributes a table or formula reads),
// numbered in order of first appearance as names are added.
class NameList {
public:
    explicit NameList(std::vector<Name>& names) : names_(names) {
        for (std::uint32_t i = 0; i < names_.size(); ++i) positions_.try_emplace(names_[i].text, i);
    }
    // The position of `name`, appended when it is not there yet.
    std::uint32_t position_of(const Name& name) {
        // Tables and formulas mostly read a few names: found by a scan.
        if (names_.size() <= kScanned) {
            for (std::uint32_t i = 0; i < names_.size(); ++i)
                if (names_[i] == name) return i;
        }
        auto [it, added] = positions_.try_emplace(name.text, static_cast<std::uint32_t>(names_.size()));
        if (added) names_.push_back(name);
        return it->second;
    }

private:
    static constexpr std::size_t kScanned = 8;

    std::vector<Name>& names_;
    std::unordered_map<std::string, std::uint32_t> positions_;
};

}  // namespace quorvel
