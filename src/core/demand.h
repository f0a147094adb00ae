// The demand the engine prices: dates, a quantity and named typed
// attributes, an immutable plain value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/name.h"
#include "core/result.h"
#include "core/values.h"

namespace quorvel {

// Attributes in insertion order with an open-addressing index over their
// name hashes: one probe for the common lookup, no allocation when reading.
class AttributeMap {
public:
    struct Entry {
        Name name;
        TypedValue value;
    };

    const TypedValue* find(std::string_view name, std::uint64_t hash) const noexcept;
    const TypedValue* find(const Name& name) const noexcept { return find(name.text, name.hash); }

    // Binds `name` to `value`, replacing an earlier binding of the name.
    void set(Name name, TypedValue value);
    void reserve(std::size_t n);

    std::size_t size() const noexcept { return entries_.size(); }
    // The bindings, each name once: what a pickled demand is made again from.
    const std::vector<Entry>& entries() const noexcept { return entries_; }

    // Asks the processor to start fetching the index and the first entries,
    // for a demand priced next: its attributes live apart from it.
    void prefetch() const noexcept {
        __builtin_prefetch(index_.data());
        const char* p = reinterpret_cast<const char*>(entries_.data());
        const std::size_t bytes = std::min(entries_.size() * sizeof(Entry), kPrefetchBytes);
        for (std::size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(p + offset);
    }

private:
    static constexpr std::uint32_t kEmpty = 0xffffffffu;
    static constexpr std::size_t kPrefetchBytes = 1024;
    void rebuild_index(std::size_t capacity);

    std::vector<Entry> entries_;
    std::vector<std::uint32_t> index_;  // power-of-two size, at least twice the entries
};

struct UnitaryDemand {
    BareDateTime date;
    double quantity = 1.0;
    BareDateTime start_date;
    AttributeMap attrs;

    const TypedValue* attr(const Name& name) const noexcept { return attrs.find(name); }
};

// An attribute read as a number: its value, or why there is none.
inline ProcessResult numeric_attribute(const UnitaryDemand& demand, const Name& name) noexcept {
    const TypedValue* value = demand.attr(name);
    if (value == nullptr) return ProcessResult::undefined(Annotation::MissingAttribute, &name.text);
    if (value->kind != TypedValue::Kind::Number) return ProcessResult::undefined(Annotation::WrongAttributeType, &name.text);
    return ProcessResult::of(value->number);
}

}  // namespace quorvel
