/*
 * Checks a bound column once, then turns its rows into demand values without repeating those
 * checks. check_values goes through the children first, then looks at dictionary indices,
 * reference ids or time ranges, and throws a ColumnError for the first valid row that fails. For a
 * dictionary it ends in resolve_dictionary, which fills the entries that has_value and read_any
 * look up by index. The checks take the smallest and largest stored integer first and go row by
 * row only when those do not settle the matter. read_any therefore relies on check_values having
 * run: it ignores the overflow result of split_time and indexes the entries directly.
 */
#include "core/columns/column.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace quorvel::columns {
namespace {

// Inclusive upper bound for datetime_in_range, counted from year 1 and not from 1970.
constexpr std::int64_t kLastSecond = 315537897599;        // 9999-12-31 23:59:59 after 0001-01-01
constexpr std::int64_t kNanosPerSecond = 1000000000;

using detail::bit;
using detail::kEpochSeconds;
using detail::load;

// Decodes an IEEE half by hand: 1 sign bit, 5 exponent bits, 10 mantissa bits. For example 0xC000
// has sign 1, exponent 16 and mantissa 0, so 1024 * 2^(16-25) = 2 and the result is -2.0.
double half_to_double(std::uint16_t h) noexcept {
    const int sign = h >> 15, exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
    double v;
    // Exponent 0 means zero or a subnormal, which has no implicit leading bit: 0x0001 is 2^-24.
    // The normal case adds that bit as 1024.
    if (exponent == 0) v = std::ldexp(mantissa, -24);
    else if (exponent == 31) v = mantissa ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    else v = std::ldexp(mantissa + 1024, exponent - 25);
    return sign ? -v : v;
}

}  // namespace

// Here p is a physical position, so callers add the column's offset to the row first. A storage
// that is not an integer gives 0, not an error.
std::int64_t integer_at(Storage s, const void* values, std::int64_t p) noexcept {
    switch (s) {
        case Storage::Int8: return load<std::int8_t>(values, p);
        case Storage::Int16: return load<std::int16_t>(values, p);
        case Storage::Int32: return load<std::int32_t>(values, p);
        case Storage::Int64: return load<std::int64_t>(values, p);
        case Storage::UInt8: return load<std::uint8_t>(values, p);
        case Storage::UInt16: return load<std::uint16_t>(values, p);
        case Storage::UInt32: return load<std::uint32_t>(values, p);
        // 2^63 comes back as the smallest int64, so any negative result from this storage means a
        // value of 2^63 or more.
        case Storage::UInt64: return static_cast<std::int64_t>(load<std::uint64_t>(values, p));
        default: return 0;
    }
}

namespace {

// Python's float() of the stored number.
double number_at(Storage s, const void* values, std::int64_t p) noexcept {
    switch (s) {
        case Storage::BoolBits: return bit(static_cast<const std::uint8_t*>(values), p) ? 1.0 : 0.0;
        case Storage::BoolBytes: return load<std::uint8_t>(values, p) != 0 ? 1.0 : 0.0;
        // Read as unsigned here, because integer_at would turn values from 2^63 up into negative
        // numbers.
        case Storage::UInt64: return static_cast<double>(load<std::uint64_t>(values, p));
        case Storage::Float16: return half_to_double(load<std::uint16_t>(values, p));
        case Storage::Float32: return load<float>(values, p);
        case Storage::Float64: return load<double>(values, p);
        // The remaining integer storages fit int64; an Int64 beyond 2^53 may be rounded by the
        // conversion to double.
        default: return static_cast<double>(integer_at(s, values, p));
    }
}

// Whole seconds (rounded down for a date-time, toward zero for a duration)
// and the nanoseconds left, for a divisor the compiler knows: a division by
// a constant is a multiplication, a division by a variable is slow.
template <std::int64_t Per>
void split(std::int64_t v, bool floor, std::int64_t& seconds, std::int64_t& nanos) noexcept {
    // C++ division truncates toward zero, so a negative v leaves a negative rest. With Per = 1000,
    // v = -1500 gives -1 and -500; with floor set this becomes -2 and 500, without it the pair
    // stays as it is.
    seconds = v / Per;
    std::int64_t rest = v % Per;
    if (floor && rest < 0) {
        --seconds;
        rest += Per;
    }
    // Per divides a thousand million exactly for the three divisors in use, so nothing is lost:
    // 250 microseconds become 250 * 1000 nanoseconds.
    nanos = rest * (kNanosPerSecond / Per);
}

// Seconds and nanoseconds since 1970 of `v` units; false on overflow.
bool split_time(std::int64_t v, const TimeUnit& unit, bool floor, std::int64_t& seconds, std::int64_t& nanos) noexcept {
    // Only units of a whole second or longer can overflow, as they are multiplied; the finer ones
    // are divided. Any other units_per_second is taken as nanoseconds.
    switch (unit.units_per_second) {
        case 1:
            nanos = 0;
            return !__builtin_mul_overflow(v, unit.seconds_per_unit, &seconds);
        case 1000: split<1000>(v, floor, seconds, nanos); return true;
        case 1000000: split<1000000>(v, floor, seconds, nanos); return true;
        default: split<1000000000>(v, floor, seconds, nanos); return true;
    }
}

// The smallest and the largest integer stored at positions [from, from + count)
// of an integer storage, null rows included (their values are whatever the
// producer left there): when both pass a check, every valid row does, and a
// table is checked without testing each row's validity.
struct IntegerRange {
    // The starting values are inverted, so an empty range keeps min above max and passes tests of
    // the form min >= 0 and max < n. Zero rows thus count as in range.
    std::int64_t min = std::numeric_limits<std::int64_t>::max();
    std::int64_t max = std::numeric_limits<std::int64_t>::min();
};

template <class T>
IntegerRange range_of(const void* values, std::int64_t from, std::int64_t count) noexcept {
    IntegerRange range;
    for (std::int64_t p = from; p < from + count; ++p) {
        const auto v = static_cast<std::int64_t>(load<T>(values, p));
        range.min = std::min(range.min, v);
        range.max = std::max(range.max, v);
    }
    return range;
}

// Chooses the type once, outside the loop, so that range_of runs over a single element width.
IntegerRange integer_range(Storage s, const void* values, std::int64_t from, std::int64_t count) noexcept {
    switch (s) {
        case Storage::Int8: return range_of<std::int8_t>(values, from, count);
        case Storage::Int16: return range_of<std::int16_t>(values, from, count);
        case Storage::Int32: return range_of<std::int32_t>(values, from, count);
        case Storage::Int64: return range_of<std::int64_t>(values, from, count);
        case Storage::UInt8: return range_of<std::uint8_t>(values, from, count);
        case Storage::UInt16: return range_of<std::uint16_t>(values, from, count);
        case Storage::UInt32: return range_of<std::uint32_t>(values, from, count);
        case Storage::UInt64: return range_of<std::uint64_t>(values, from, count);  // wraps: large ones look negative
        default: return {};
    }
}

// Sets the bit of each position in [from, from + count) whose value is not negative.
template <class T>
void set_where_not_negative(const void* values, std::int64_t from, std::int64_t count, std::uint8_t* bits) noexcept {
    // Bits are numbered from the lowest of each byte, as detail::bit reads them: position 10 is
    // bit 2 of byte 1. The bits are only ORed in, so the bitmap has to start zeroed.
    for (std::int64_t p = from; p < from + count; ++p)
        bits[p >> 3] |= static_cast<std::uint8_t>((load<T>(values, p) >= 0 ? 1u : 0u) << (p & 7));
}

// Whether `text` and `text_hash` are those of its text (a reference's name
// is its text too).
bool holds_text(const TypedValue& v) noexcept {
    return v.kind == TypedValue::Kind::Str || v.kind == TypedValue::Kind::Reference;
}

}  // namespace

// Booleans are left out, in line with integer_at, which has no case for them.
bool is_integer(Storage s) noexcept {
    switch (s) {
        case Storage::Int8:
        case Storage::Int16:
        case Storage::Int32:
        case Storage::Int64:
        case Storage::UInt8:
        case Storage::UInt16:
        case Storage::UInt32:
        case Storage::UInt64: return true;
        default: return false;
    }
}

// Takes seconds since year 1, so a value counted from 1970 needs kEpochSeconds added before the
// call.
bool datetime_in_range(std::int64_t seconds) noexcept { return seconds >= 0 && seconds <= kLastSecond; }

bool Column::has_value(std::int64_t row) const noexcept {
    // Validity comes first because a null row may hold any index, which must not be used to look
    // up entry_valid.
    if (!valid(row)) return false;
    const std::int64_t p = offset + row;
    if (storage == Storage::Dictionary)
        return entry_valid[static_cast<std::size_t>(integer_at(index_storage, values, p))] != 0;
    // The children are asked for p, not row: the struct's own offset is already in p, and each
    // child adds its own offset on top.
    if (storage == Storage::Reference) return children[0].has_value(p) && children[1].has_value(p);
    return true;
}

bool Column::read_any(std::int64_t row, TypedValue& out) const {
    if (!valid(row)) return false;
    const std::int64_t p = offset + row;
    switch (storage) {
        case Storage::Null: return false;
        case Storage::Boxed:
        case Storage::Dictionary: {
            // entry_at gives -1 for a null dictionary row, but the valid(row) test above has
            // already returned for those, so the cast is sound.
            const auto entry = static_cast<std::size_t>(entry_at(row));
            if (!entry_valid[entry]) return false;
            const TypedValue& e = entries[entry];
            // Rows often repeat the text of the row before: keep it.
            const bool same = e.kind == TypedValue::Kind::Str && holds_text(out) && out.text_hash == e.text_hash &&
                              same_text(out.text, e.text);
            // With equal text only the kind may differ, as when out was a reference with this
            // name; the full copy is skipped.
            if (same) out.kind = TypedValue::Kind::Str;
            else out = e;
            return true;
        }
        case Storage::Utf8:
        case Storage::LargeUtf8:
        case Storage::Utf8View: {
            const char* start;
            std::size_t size;
            if (storage == Storage::Utf8) {
                const std::string_view t = utf8_at(p);
                start = t.data();
                size = t.size();
            } else if (storage == Storage::LargeUtf8) {
                // Offsets p and p + 1 bound the text, so there is one more offset than rows: with
                // offsets 0, 3, 7 position 1 starts at 3 and has size 4.
                const std::int64_t begin = load<std::int64_t>(values, p);
                start = text + begin;
                size = static_cast<std::size_t>(load<std::int64_t>(values, p + 1) - begin);
            } else {
                // A view begins with its int32 length. Up to 12 bytes of text follow inline from
                // byte 4; a longer text has its buffer's number at byte 8 and its start in that
                // buffer at byte 12.
                const char* view = static_cast<const char*>(values) + 16 * p;
                const std::int32_t n = load<std::int32_t>(view, 0);
                size = static_cast<std::size_t>(n);
                if (n <= 12) {
                    start = view + 4;
                } else {
                    start = view_data[load<std::int32_t>(view + 8, 0)] + load<std::int32_t>(view + 12, 0);
                }
            }
            // Must come before the kind is set: keep_text uses the old kind to decide whether
            // out.text and its hash can be compared at all.
            detail::keep_text(std::string_view(start, size), out);
            out.kind = TypedValue::Kind::Str;
            return true;
        }
        case Storage::Reference: {
            const std::int64_t child_row = p;  // a struct's children share its positions
            // The id's validity is tested first, so a null id leaves out untouched. Reading the
            // name sets its own kind, which is why the Reference kind is assigned afterwards.
            if (!children[1].valid(child_row) || !children[0].read(child_row, out)) return false;
            out.kind = TypedValue::Kind::Reference;
            out.id = children[1].storage == Storage::UInt64
                         ? load<std::uint64_t>(children[1].values, children[1].offset + child_row)
                         : static_cast<std::uint64_t>(
                               integer_at(children[1].storage, children[1].values, children[1].offset + child_row));
            return true;
        }
        default: break;
    }
    // Only fixed-width storages get here, and the same integer can be a number, a date-time or a
    // duration depending on the meaning.
    switch (meaning) {
        case Meaning::Number: out.kind = TypedValue::Kind::Number; out.number = number_at(storage, values, p); return true;
        case Meaning::DateTime: {
            std::int64_t seconds, nanos;
            split_time(integer_at(storage, values, p), unit, true, seconds, nanos);  // checked by check_values
            out.kind = TypedValue::Kind::DateTime;
            out.datetime = BareDateTime{seconds + kEpochSeconds, static_cast<std::uint32_t>(nanos)};
            return true;
        }
        // Seconds and nanoseconds carry the same sign here: -1500 milliseconds become -1 second
        // and -500000000 nanoseconds.
        case Meaning::Duration: {
            std::int64_t seconds, nanos;
            split_time(integer_at(storage, values, p), unit, false, seconds, nanos);
            out.kind = TypedValue::Kind::Duration;
            out.duration = BareTimeDelta{seconds, static_cast<std::int32_t>(nanos)};
            return true;
        }
        default: return false;
    }
}

bool validity_of_codes(const Column& c, std::int64_t categories, std::unique_ptr<std::uint8_t[]>& validity) {
    const IntegerRange range = integer_range(c.storage, c.values, c.offset, c.length);
    // With no negative code there is no null, so no bitmap is allocated.
    if (c.length == 0 || (range.min >= 0 && range.max < categories)) return true;
    if (range.min < -1 || range.max >= categories) return false;
    // The bitmap is indexed by physical position, so it also covers the positions before the
    // offset, whose bits stay 0. Offset 3 and length 6 need (9 + 7) / 8 = 2 bytes.
    validity.reset(new std::uint8_t[static_cast<std::size_t>((c.offset + c.length + 7) / 8)]());
    switch (c.storage) {
        case Storage::Int8: set_where_not_negative<std::int8_t>(c.values, c.offset, c.length, validity.get()); break;
        case Storage::Int16: set_where_not_negative<std::int16_t>(c.values, c.offset, c.length, validity.get()); break;
        case Storage::Int32: set_where_not_negative<std::int32_t>(c.values, c.offset, c.length, validity.get()); break;
        case Storage::Int64: set_where_not_negative<std::int64_t>(c.values, c.offset, c.length, validity.get()); break;
        default: return false;
    }
    return true;
}

void Column::resolve_dictionary() {
    // Each entry is resolved once, not once per row that names it.
    const Column& dictionary = children[0];
    // Both vectors are as long as the dictionary, so an index checked against its length is valid
    // for either. A null entry keeps its place with entry_valid 0.
    entries.assign(static_cast<std::size_t>(dictionary.length), TypedValue());
    entry_valid.assign(static_cast<std::size_t>(dictionary.length), 0);
    for (std::int64_t i = 0; i < dictionary.length; ++i)
        entry_valid[static_cast<std::size_t>(i)] = dictionary.read(i, entries[static_cast<std::size_t>(i)]);
    // The raw integers are kept for null entries too, so entry_valid must be consulted before one
    // is used.
    if (is_integer(dictionary.storage)) {
        entry_storage = dictionary.storage;
        entry_integers.resize(static_cast<std::size_t>(dictionary.length));
        for (std::int64_t i = 0; i < dictionary.length; ++i)
            entry_integers[static_cast<std::size_t>(i)] = integer_at(dictionary.storage, dictionary.values, dictionary.offset + i);
    }
    // This has to be the last step, since `dictionary` refers into children. Afterwards the column
    // has no child to resolve again.
    children.clear();  // its buffers stay with the array that owns them
}

void Column::check_values() {
    // Children go first: resolving a dictionary reads its values, and those reads count on
    // date-times already being in range.
    for (Column& child : children) child.check_values();
    const auto fail = [&](std::int64_t row, const char* what) {
        throw ColumnError{"column '" + name + "', row " + std::to_string(row) + ": " + what};
    };
    if (storage == Storage::Dictionary) {
        const Column& dictionary = children[0];
        const IntegerRange range = integer_range(index_storage, values, offset, length);
        // The range includes null rows, so a failure here proves nothing yet. With 3 entries and
        // stored indices 0, 2 and 7, the loop below runs and refuses the 7 only if its row is
        // valid.
        const bool all_in_range = range.min >= 0 && range.max < dictionary.length;
        for (std::int64_t row = 0; !all_in_range && row < length; ++row) {
            if (!valid(row)) continue;
            const std::int64_t index = integer_at(index_storage, values, offset + row);
            const bool unsigned_wrapped = index_storage == Storage::UInt64 && index < 0;
            if (index < 0 || unsigned_wrapped || index >= dictionary.length) fail(row, "dictionary index out of range");
        }
        resolve_dictionary();
        return;
    }
    if (storage == Storage::Reference) {
        const Column& id = children[1];
        // Unsigned 64-bit ids skip the range test, where large ones would look negative. The id's
        // positions start at its own offset plus the struct's.
        if (id.storage == Storage::UInt64 || integer_range(id.storage, id.values, id.offset + offset, length).min >= 0)
            return;
        for (std::int64_t row = 0; row < length; ++row) {
            if (valid(row) && id.valid(offset + row) && integer_at(id.storage, id.values, id.offset + offset + row) < 0)
                fail(row, "a reference's id is negative");
        }
        return;
    }
    // Date-times must lie in the years 1 to 9999, durations in whole seconds
    // must not overflow. A unit's conversion keeps the order of the values,
    // so the smallest and the largest stored stand for all.
    const bool date_time = meaning == Meaning::DateTime;
    // Durations in units finer than a second are only divided, which cannot overflow, so they need
    // no check.
    if (!is_integer(storage) || !(date_time || (meaning == Meaning::Duration && unit.units_per_second == 1))) return;
    const auto converts = [&](std::int64_t v) {
        std::int64_t seconds, nanos;
        if (!split_time(v, unit, date_time, seconds, nanos)) return false;
        // In days, -719162 gives exactly 0 seconds after 0001-01-01 and passes, while -719163
        // gives -86400 and is refused.
        return !date_time || (!__builtin_add_overflow(seconds, kEpochSeconds, &seconds) && datetime_in_range(seconds));
    };
    const IntegerRange range = integer_range(storage, values, offset, length);
    if (length == 0 || (converts(range.min) && converts(range.max))) return;
    // An extreme may belong to a null row, such as a NaT stored as the smallest int64, so only
    // valid rows can make the column fail.
    for (std::int64_t row = 0; row < length; ++row) {
        if (valid(row) && !converts(integer_at(storage, values, offset + row)))
            fail(row, date_time ? "date-time outside the years 1 to 9999" : "duration too long");
    }
}

}  // namespace quorvel::columns
