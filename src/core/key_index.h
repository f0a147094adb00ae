// An index from a key to the positions (rows, branches) that test equality
// with it, so that a table whose entries are mostly told apart by one
// equality (a product, a SKU) visits only the entries that can hold instead
// of all of them.
//
// Keys are compared field by field, as equality of non-number keys is (see
// value_key.h); number keys, where NaN needs care, are never indexed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/value_key.h"

namespace quorvel {

class KeyIndex {
public:
    // Adds `position` under `key`; positions must be added in ascending order.
    void add(const ValueKey& key, std::uint32_t position) { pending_.push_back({key, position}); }
    void reserve(std::size_t positions) { pending_.reserve(positions); }

    // Groups what was added; afterwards only `positions_of` and `range_of` are used.
    void seal();

    bool empty() const noexcept { return slots_.empty(); }

    // The positions added under `key`, ascending; none for an absent key.
    std::span<const std::uint32_t> positions_of(const ValueKey& key) const noexcept {
        const Range r = range_of(key);
        return {positions_.data() + r.begin, positions_.data() + r.end};
    }

    // Where those positions are among all, the groups of keys taken in key
    // order: when the positions were added in that order to begin with (the
    // keys ascending), this range is the positions themselves.
    struct Range {
        std::uint32_t begin = 0, end = 0;
    };
    Range range_of(const ValueKey& key) const noexcept {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.begin == s.end) return {};
            if (same_fields(s.key, key)) return {s.begin, s.end};
        }
    }

private:
    struct Slot {
        ValueKey key;
        std::uint32_t begin = 0, end = 0;  // in positions_; empty when equal
    };
    struct Entry {
        ValueKey key;
        std::uint32_t position;
    };

    static std::uint64_t hash(const ValueKey& k) noexcept {
        std::uint64_t h = static_cast<std::uint64_t>(k.a) * 0x9e3779b97f4a7c15ull;
        h ^= static_cast<std::uint64_t>(k.b) + 0x632be59bd9b4e019ull + (h << 6) + (h >> 2);
        h ^= static_cast<std::uint64_t>(k.kind);
        h ^= h >> 29;
        h *= 0xbf58476d1ce4e5b9ull;
        return h ^ (h >> 32);
    }

    std::vector<Entry> pending_;
    std::vector<Slot> slots_;  // open addressing, a power of two in size, at most half full
    std::vector<std::uint32_t> positions_;
};

}  // namespace quorvel
