#include "core/frame.h"

namespace quorvel {

Bindings::Bindings(std::vector<std::pair<Name, double>> pairs) {
    if (pairs.size() <= kScanLimit) {
        // A row binds a few names: duplicates are replaced by a scan, and
        // the entries stay in the vector given, without a scratch index.
        std::size_t kept = 0;
        for (std::size_t p = 0; p < pairs.size(); ++p) {
            std::size_t i = 0;
            while (i < kept && !(pairs[i].first == pairs[p].first)) ++i;
            if (i < kept) {
                pairs[i].second = pairs[p].second;
            } else {
                if (kept != p) pairs[kept] = std::move(pairs[p]);
                ++kept;
            }
        }
        pairs.resize(kept);
        entries_ = std::move(pairs);
        return;
    }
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
