/*
 * Groups the gathered pairs of key and position into one flat position list, then builds a hash
 * table with linear probing whose slots hold ranges of that list. Sealing empties the pending
 * pairs, so each one must be added beforehand.
 */
#include "core/key_index.h"

#include <algorithm>

namespace quorvel {

void KeyIndex::seal() {
    // Equal keys side by side, each group keeping the order of its positions.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Entry& x, const Entry& y) { return key_compare(x.key, y.key) < 0; });
    std::size_t groups = 0;
    for (std::size_t i = 0; i < pending_.size(); ++i)
        if (i == 0 || !key_equals(pending_[i - 1].key, pending_[i].key)) ++groups;
    // Five distinct keys need 10 slots and get 16. At least half stay free, which ends every
    // probe, and with no keys there are still 8.
    std::size_t capacity = 8;
    while (capacity < 2 * groups) capacity *= 2;
    slots_.assign(capacity, Slot{});
    positions_.clear();
    positions_.reserve(pending_.size());
    for (std::size_t i = 0; i < pending_.size();) {
        const ValueKey key = pending_[i].key;
        const auto begin = static_cast<std::uint32_t>(positions_.size());
        for (; i < pending_.size() && key_equals(pending_[i].key, key); ++i) positions_.push_back(pending_[i].position);
        std::size_t s = hash(key) & (capacity - 1);
        while (slots_[s].begin != slots_[s].end) s = (s + 1) & (capacity - 1);
        slots_[s] = Slot{key, begin, static_cast<std::uint32_t>(positions_.size())};
    }
    pending_.clear();
    pending_.shrink_to_fit();
}

}  // namespace quorvel
