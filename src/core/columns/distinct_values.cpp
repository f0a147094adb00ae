/*
 * Numbers typed values without repeats, in a vector the caller owns. The open-addressing table
 * holds positions into that vector rather than values, so a probe compares against the vector's
 * own elements, and these must not be altered or moved about while the index is in use. Lookup
 * depends on value_hash giving equal results wherever same_value says yes.
 */
#include "core/columns/distinct_values.h"

#include <cstring>
#include <utility>

namespace quorvel::columns {

bool same_value(const TypedValue& a, const TypedValue& b) noexcept {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        // With == a NaN would not match its own entry, and each repeat of it would be appended
        // again.
        case TypedValue::Kind::Number: return std::memcmp(&a.number, &b.number, sizeof a.number) == 0;
        case TypedValue::Kind::DateTime: return a.datetime.seconds == b.datetime.seconds && a.datetime.nanos == b.datetime.nanos;
        case TypedValue::Kind::Duration: return a.duration.seconds == b.duration.seconds && a.duration.nanos == b.duration.nanos;
        case TypedValue::Kind::Reference: return a.id == b.id && a.text == b.text;
        case TypedValue::Kind::Str: return a.text == b.text;
    }
    return false;
}

// Text enters through text_hash, so a value whose text was changed without its hash would miss its
// entry.
std::uint64_t value_hash(const TypedValue& v) noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(v.kind) + 1;
    const auto mix = [&h](std::uint64_t x) { h = (h ^ x) * 0x9e3779b97f4a7c15ull; h ^= h >> 29; };
    switch (v.kind) {
        case TypedValue::Kind::Number: {
            std::uint64_t bits;
            std::memcpy(&bits, &v.number, sizeof bits);
            mix(bits);
            break;
        }
        case TypedValue::Kind::DateTime: mix(static_cast<std::uint64_t>(v.datetime.seconds)); mix(v.datetime.nanos); break;
        case TypedValue::Kind::Duration:
            mix(static_cast<std::uint64_t>(v.duration.seconds));
            mix(static_cast<std::uint32_t>(v.duration.nanos));
            break;
        case TypedValue::Kind::Reference: mix(v.id); mix(v.text_hash); break;
        case TypedValue::Kind::Str: mix(v.text_hash); break;
    }
    // The slots are the low bits: every bit of the value must reach them (a
    // round number such as 12.5 has its low bits all zero).
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 33);
}

// The slot count starts at 64 and only doubles: the masks below need a power of two. Elements
// before `first` are never matched or returned.
DistinctValues::DistinctValues(std::vector<TypedValue>& values, std::size_t first)
    : values_(values), first_(first), slots_(64, kEmpty) {
    while (2 * (values_.size() - first_ + 1) > slots_.size()) slots_.resize(slots_.size() * 2);
    grow();
}

// The value is copied (or moved) only when it is new.
template <class V>
std::uint32_t DistinctValues::add_value(V&& v) {
    // Keeping half the slots empty is what ends the probe below. With 64 slots and 32 values, 2 *
    // 33 exceeds 64, so the next call doubles to 128 first, even if its value turns out to be
    // known.
    if (2 * (values_.size() - first_ + 1) > slots_.size()) {
        slots_.resize(slots_.size() * 2);
        grow();
    }
    const std::uint64_t mask = slots_.size() - 1;
    for (std::uint64_t i = value_hash(v) & mask;; i = (i + 1) & mask) {
        if (slots_[i] == kEmpty) {
            slots_[i] = static_cast<std::uint32_t>(values_.size());
            values_.push_back(std::forward<V>(v));
            return slots_[i];
        }
        if (same_value(values_[slots_[i]], v)) return slots_[i];
    }
}

// add() in the header calls these from files that do not see the template's body.
template std::uint32_t DistinctValues::add_value(const TypedValue&);
template std::uint32_t DistinctValues::add_value(TypedValue&&);

// Places every value again, in slots_ of its (new) size.
void DistinctValues::grow() {
    slots_.assign(slots_.size(), kEmpty);
    const std::uint64_t mask = slots_.size() - 1;
    for (std::size_t e = first_; e < values_.size(); ++e) {
        // A value's slot depends on the mask, so a new size moves it; no comparison is needed to
        // place it.
        std::uint64_t i = value_hash(values_[e]) & mask;
        while (slots_[i] != kEmpty) i = (i + 1) & mask;
        slots_[i] = static_cast<std::uint32_t>(e);
    }
}

}  // namespace quorvel::columns
