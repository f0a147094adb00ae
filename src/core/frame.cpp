#include "core/frame.h"

namespace quorvel {

Bindings::Bindings(std::vector<std::pair<Name, double>> pairs) {
    entries_.reserve(pairs.size());
    std::size_t capacity = 8;
    while (capacity < 2 * pairs.size()) capacity *= 2;
    // A scratch index over the entries kept so far, to replace duplicates.
    std::vector<std::uint32_t> index(capacity, kEmpty);
    const std::size_t mask = capacity - 1;
    for (auto& pair : pairs) {
        std::size_t i = pair.first.hash & mask;
        for (; index[i] != kEmpty; i = (i + 1) & mask) {
            if (entries_[index[i]].first == pair.first) break;
        }
        if (index[i] != kEmpty) {
            entries_[index[i]].second = pair.second;
        } else {
            index[i] = static_cast<std::uint32_t>(entries_.size());
            entries_.push_back(std::move(pair));
        }
    }
    if (entries_.size() > kScanLimit) index_ = std::move(index);
}

}  // namespace quorvel
