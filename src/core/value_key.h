// Typed values reduced to a few integers, so that the row and branch tests
// on the hot path compare numbers instead of texts.
//
// A table (a matrix or a branching procedure) collects every text its
// conditions mention, sorted. A text then stands for its rank: text k of the
// table is 2k + 1, and a text the table lacks is the even number between its
// neighbours. Ranks order and compare exactly as the texts do, so the total
// order of typed values is kept: kind first, then number, rank, length,
// date or (name rank, id).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/name.h"
#include "core/values.h"

namespace quorvel {

struct ValueKey {
    TypedValue::Kind kind = TypedValue::Kind::Number;
    union {
        double number = 0.0;  // Number
        std::int64_t a;       // text rank (Str, Reference name), or seconds (Duration, DateTime)
    };
    std::int64_t b = 0;  // nanoseconds (Duration, DateTime), or id (Reference)

    static ValueKey of_number(double v) noexcept {
        ValueKey k;
        k.number = v;
        return k;
    }
    static ValueKey of_date(const BareDateTime& d) noexcept {
        ValueKey k;
        k.kind = TypedValue::Kind::DateTime;
        k.a = d.seconds;
        k.b = d.nanos;
        return k;
    }
    // A demand without the attribute: equal to nothing, ordered with nothing.
    static ValueKey absent() noexcept {
        ValueKey k;
        k.kind = kAbsent;
        return k;
    }
    bool is_absent() const noexcept { return kind == kAbsent; }

private:
    static constexpr auto kAbsent = static_cast<TypedValue::Kind>(0xff);
};

inline int key_compare(const ValueKey& x, const ValueKey& y) noexcept {
    if (x.kind != y.kind) return x.kind < y.kind ? -1 : 1;
    if (x.kind == TypedValue::Kind::Number) return totalized_cmp(x.number, y.number);
    if (x.a != y.a) return x.a < y.a ? -1 : 1;
    if (x.kind == TypedValue::Kind::Reference) {
        const auto xb = static_cast<std::uint64_t>(x.b), yb = static_cast<std::uint64_t>(y.b);
        return xb < yb ? -1 : (xb > yb ? 1 : 0);
    }
    return x.b < y.b ? -1 : (x.b > y.b ? 1 : 0);
}

// Equality field by field: the equality of keys that are not numbers (for
// numbers, NaN needs key_equals).
inline bool same_fields(const ValueKey& x, const ValueKey& y) noexcept {
    return x.a == y.a && x.b == y.b && x.kind == y.kind;
}

inline bool key_equals(const ValueKey& x, const ValueKey& y) noexcept {
    if (x.kind != y.kind) return false;
    if (x.kind == TypedValue::Kind::Number) return totalized_eq(x.number, y.number);
    return same_fields(x, y);
}

// A demand's date against a date key (see ValueKey::of_date).
inline bool date_before(const BareDateTime& d, const ValueKey& k) noexcept {
    return d.seconds < k.a || (d.seconds == k.a && static_cast<std::int64_t>(d.nanos) < k.b);
}
inline bool same_date(const BareDateTime& d, const ValueKey& k) noexcept {
    return d.seconds == k.a && static_cast<std::int64_t>(d.nanos) == k.b;
}

// The sorted, distinct texts of one table.
class TextRanks {
public:
    // Collects the texts of typed values (Str texts and Reference names).
    // A price table names a few texts in every row: each is kept once, so
    // that sealing sorts the distinct texts only.
    void collect(const TypedValue& v) {
        if (v.kind != TypedValue::Kind::Str && v.kind != TypedValue::Kind::Reference) return;
        if (collected_.insert(v.text).second) texts_.push_back(v.text);
    }
    void seal() {
        collected_ = {};
        std::sort(texts_.begin(), texts_.end());
        std::size_t capacity = 8;
        while (capacity < 2 * texts_.size()) capacity *= 2;
        slots_.assign(capacity, kEmpty);
        for (std::uint32_t pos = 0; pos < texts_.size(); ++pos) {
            std::size_t i = hash_name(texts_[pos]) & (capacity - 1);
            while (slots_[i] != kEmpty) i = (i + 1) & (capacity - 1);
            slots_[i] = pos;
        }
    }

    // The rank of a text whose hash is `hash`: a demand's text is usually one
    // of the table's, found by its hash; any other is placed by a search.
    std::int64_t rank(std::string_view text, std::uint64_t hash) const noexcept {
        if (!slots_.empty()) {
            const std::size_t mask = slots_.size() - 1;
            for (std::size_t i = hash & mask; slots_[i] != kEmpty; i = (i + 1) & mask) {
                if (same_text(texts_[slots_[i]], text)) return 2 * static_cast<std::int64_t>(slots_[i]) + 1;
            }
        }
        return rank(text);
    }

    std::int64_t rank(std::string_view text) const noexcept {
        auto it = std::lower_bound(texts_.begin(), texts_.end(), text,
                                   [](const std::string& t, std::string_view s) { return compare_text(t, s) < 0; });
        const auto pos = static_cast<std::int64_t>(it - texts_.begin());
        return it != texts_.end() && same_text(*it, text) ? 2 * pos + 1 : 2 * pos;
    }

    ValueKey key(const TypedValue& v) const noexcept {
        ValueKey k;
        k.kind = v.kind;
        switch (v.kind) {
            case TypedValue::Kind::Number: k.number = v.number; break;
            case TypedValue::Kind::Str: k.a = rank(v.text, v.text_hash); break;
            case TypedValue::Kind::Duration:
                k.a = v.duration.seconds;
                k.b = v.duration.nanos;
                break;
            case TypedValue::Kind::DateTime:
                k.a = v.datetime.seconds;
                k.b = v.datetime.nanos;
                break;
            case TypedValue::Kind::Reference:
                k.a = rank(v.text, v.text_hash);
                k.b = static_cast<std::int64_t>(v.id);
                break;
        }
        return k;
    }

private:
    static constexpr std::uint32_t kEmpty = 0xffffffffu;
    std::vector<std::string> texts_;
    std::unordered_set<std::string> collected_;  // while collecting
    std::vector<std::uint32_t> slots_;  // positions in texts_, by hash; empty before seal()
};

}  // namespace quorvel
