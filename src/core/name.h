// A text used as a lookup key (attribute or variable name), stored with its
// hash so that lookups on the hot path compare one integer before any bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

constexpr std::uint64_t hash_name(std::string_view text) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

struct Name {
    std::string text;
    std::uint64_t hash = hash_name({});

    Name() = default;
    explicit Name(std::string t) : text(std::move(t)), hash(hash_name(text)) {}

    bool equals(std::string_view other, std::uint64_t other_hash) const noexcept {
        return hash == other_hash && text == other;
    }
    bool operator==(const Name& o) const noexcept { return equals(o.text, o.hash); }
};

}  // namespace quorvel
