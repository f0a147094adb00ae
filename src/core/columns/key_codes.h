// The distinct 64-bit keys of a column (a number's bits, or an integer kept
// exactly), numbered in the order first seen: numbers, the most common
// cells, skip the general index of typed values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quorvel::columns {

class KeyCodes {
public:
    // Inline: a column looks up a key per row; growing is rare and apart.
    [[gnu::always_inline]] std::int64_t add(std::uint64_t key) {
        if (2 * (keys_.size() + 1) > slots_.size()) [[unlikely]] grow();
        const std::uint64_t mask = slots_.size() - 1;
        for (std::uint64_t i = mix(key) & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.code < 0) {
                slot = {key, static_cast<std::int64_t>(keys_.size())};
                keys_.push_back(key);
                return slot.code;
            }
            if (slot.key == key) return slot.code;
        }
    }
    const std::vector<std::uint64_t>& keys() const noexcept { return keys_; }

private:
    struct Slot {
        std::uint64_t key = 0;
        std::int64_t code = -1;
    };
    static std::uint64_t mix(std::uint64_t h) noexcept {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 33;
        return h;
    }
    [[gnu::noinline]] void grow() {
        slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), Slot());
        const std::uint64_t mask = slots_.size() - 1;
        for (std::size_t k = 0; k < keys_.size(); ++k) {
            std::uint64_t i = mix(keys_[k]) & mask;
            while (slots_[i].code >= 0) i = (i + 1) & mask;
            slots_[i] = {keys_[k], static_cast<std::int64_t>(k)};
        }
    }
    std::vector<Slot> slots_;
    std::vector<std::uint64_t> keys_;
};

}  // namespace quorvel::columns
