/*
 * Lookups probe linearly through an index of slot numbers, while the bindings stay in insertion
 * order. Every change keeps the index at least twice as long as the entries, so a probe for an
 * unknown name always meets an empty slot and ends.
 */
#include "core/demand.h"

namespace quorvel {

const TypedValue* AttributeMap::find(std::string_view name, std::uint64_t hash) const noexcept {
    if (index_.empty()) return nullptr;
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = index_[i];
        if (slot == kEmpty) return nullptr;
        const Entry& e = entries_[slot];
        if (e.name.equals(name, hash)) return &e.value;
    }
}

void AttributeMap::reserve(std::size_t n) {
    entries_.reserve(n);
    std::size_t capacity = 8;
    while (capacity < 2 * n) capacity *= 2;
    // Only ever grows: after room for 5 names (16 slots), a request for 3 changes nothing.
    if (capacity > index_.size()) rebuild_index(capacity);
}

void AttributeMap::set(Name name, TypedValue value) {
    if (const TypedValue* existing = find(name)) {
        const_cast<TypedValue&>(*existing) = std::move(value);
        return;
    }
    entries_.push_back({std::move(name), std::move(value)});
    // The fifth entry finds 8 slots where 10 are needed; the rebuild to 16 places it too, hence
    // the return.
    if (index_.size() < 2 * entries_.size()) {
        rebuild_index(index_.empty() ? 8 : index_.size() * 2);
        return;
    }
    const std::size_t mask = index_.size() - 1;
    // `name` has been moved from, so the hash comes from the stored entry.
    std::size_t i = entries_.back().name.hash & mask;
    while (index_[i] != kEmpty) i = (i + 1) & mask;
    index_[i] = static_cast<std::uint32_t>(entries_.size() - 1);
}

void AttributeMap::rebuild_index(std::size_t capacity) {
    index_.assign(capacity, kEmpty);
    const std::size_t mask = capacity - 1;
    for (std::size_t slot = 0; slot < entries_.size(); ++slot) {
        std::size_t i = entries_[slot].name.hash & mask;
        while (index_[i] != kEmpty) i = (i + 1) & mask;
        index_[i] = static_cast<std::uint32_t>(slot);
    }
}

}  // namespace quorvel
