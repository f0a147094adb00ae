// The distinct values of a column, each kept once and numbered in the order
// first seen: a column of a few repeated texts becomes a few texts and a
// number per row.
#pragma once

#include <cstdint>
#include <vector>

#include "core/values.h"

namespace quorvel::columns {

// Whether two values are the same bits (not merely equal: 0.0 and -0.0, or
// two NaNs, stay apart).
bool same_value(const TypedValue& a, const TypedValue& b) noexcept;
std::uint64_t value_hash(const TypedValue& v) noexcept;

// An index over `values[first:]`, which it extends: add() gives the position
// of a value, appending it when it is new.
class DistinctValues {
public:
    explicit DistinctValues(std::vector<TypedValue>& values, std::size_t first = 0);

    std::uint32_t add(const TypedValue& v) { return add_value(v); }
    std::uint32_t add(TypedValue&& v) { return add_value(std::move(v)); }

private:
    template <class V>
    std::uint32_t add_value(V&& v);
    static constexpr std::uint32_t kEmpty = 0xffffffffu;
    void grow();

    std::vector<TypedValue>& values_;
    std::size_t first_;
    std::vector<std::uint32_t> slots_;  // open addressing, at most half full
};

}  // namespace quorvel::columns
