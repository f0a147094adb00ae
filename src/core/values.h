// The typed values of demand attributes and predicate bounds: naive
// date-times, durations, external references and the tagged TypedValue, with
// the equality and the total order the engine compares them by.
#pragma once

#include <cmath>
#include <compare>
#include <cstdint>
#include <string>

#include "core/name.h"

namespace quorvel {

// A naive proleptic Gregorian date-time, held as seconds since
// 0001-01-01 00:00:00 plus nanoseconds, so that order and equality are
// integer comparisons.
struct BareDateTime {
    std::int64_t seconds = 62135596800;  // 1970-01-01 00:00:00
    std::uint32_t nanos = 0;

    struct Parts {
        int year, month, day, hour, minute, second;
        std::uint32_t nanosecond;
    };
    static BareDateTime from_parts(const Parts& p) noexcept;
    Parts parts() const noexcept;

    auto operator<=>(const BareDateTime&) const = default;
    bool operator==(const BareDateTime&) const = default;
};

// A signed duration; both parts carry the same sign, so one length has one
// representation and the member-wise order is the order by length.
struct BareTimeDelta {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;  // -999,999,999 .. 999,999,999

    // From Python's normalised (days, seconds, microseconds).
    static BareTimeDelta from_dsu(std::int64_t days, std::int64_t secs, std::int64_t micros) noexcept;

    auto operator<=>(const BareTimeDelta&) const = default;
    bool operator==(const BareTimeDelta&) const = default;
};

struct ExternalObject {
    std::string name;
    std::uint64_t id = 0;

    // By name (UTF-8 bytes, a proper prefix first), then by id.
    std::strong_ordering operator<=>(const ExternalObject& o) const noexcept {
        if (int c = name.compare(o.name); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        return id <=> o.id;
    }
    bool operator==(const ExternalObject&) const = default;
};

// Three-way comparison of floats that calls NaN equal to everything.
inline int totalized_cmp(double a, double b) noexcept {
    if (a < b) return -1;
    if (a > b) return 1;
    return 0;
}
inline bool totalized_eq(double a, double b) noexcept { return totalized_cmp(a, b) == 0; }

// The value of an attribute or a bound. Kinds rank in declaration order, and
// values of different kinds compare by rank alone.
struct TypedValue {
    enum class Kind : std::uint8_t { Number, Str, Duration, DateTime, Reference };

    Kind kind = Kind::Number;
    // Only the member of the kind is used; a demand holds many of these, so
    // they share their place.
    union {
        double number;           // Number
        BareTimeDelta duration;  // Duration
        BareDateTime datetime;   // DateTime
        std::uint64_t id;        // Reference
    };
    std::string text;             // Str, and the name of a Reference
    std::uint64_t text_hash = 0;  // hash_name(text): a fast first test, never relied on

    TypedValue() : number(0.0) {}

    static TypedValue of_number(double v) { TypedValue t; t.number = v; return t; }
    static TypedValue of_str(std::string s) {
        TypedValue t;
        t.kind = Kind::Str;
        t.text = std::move(s);
        t.text_hash = hash_name(t.text);
        return t;
    }
    static TypedValue of_duration(BareTimeDelta d) { TypedValue t; t.kind = Kind::Duration; t.duration = d; return t; }
    static TypedValue of_datetime(BareDateTime d) { TypedValue t; t.kind = Kind::DateTime; t.datetime = d; return t; }
    static TypedValue of_reference(ExternalObject r) {
        TypedValue t;
        t.kind = Kind::Reference;
        t.text = std::move(r.name);
        t.text_hash = hash_name(t.text);
        t.id = r.id;
        return t;
    }
    ExternalObject reference() const { return {text, id}; }
};

// -1, 0 or 1: the total order of typed values.
int compare(const TypedValue& a, const TypedValue& b) noexcept;
bool equals(const TypedValue& a, const TypedValue& b) noexcept;

}  // namespace quorvel
