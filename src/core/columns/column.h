// One column of a table as the pricing workers read it: where its values
// live (Arrow buffers, a numpy array, or values converted from Python), how
// they are stored and what they mean. A column is made and checked while
// the interpreter is held; afterwards any number of threads read it.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/values.h"

namespace quorvel::columns {

// A column that cannot be read; the message names the column.
struct ColumnError {
    std::string message;
};

// What a column's values are to a demand.
enum class Meaning : std::uint8_t { Number, Text, DateTime, Duration, Reference, Nothing };

enum class Storage : std::uint8_t {
    Null,  // no values at all: every row is null
    BoolBits,
    BoolBytes,
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Float16,
    Float32,
    Float64,
    Utf8,       // int32 offsets into the text
    LargeUtf8,  // int64 offsets into the text
    Utf8View,   // 16-byte views, inline or into one of the view buffers
    Dictionary, // integer indices (`index_storage`) into the resolved `entries`
    Reference,  // two children: the name (text) and the id (integer)
    Boxed,      // `entry_of_row` into `entries` and `entry_valid`, converted from Python objects
};

bool is_integer(Storage s) noexcept;
// The integer at physical position p of an integer storage (unsigned ones
// above 2**63 wrap; callers that care read them as unsigned).
std::int64_t integer_at(Storage s, const void* values, std::int64_t p) noexcept;

struct Column;
// For pandas' codes of a categorical (in `c`, of a signed integer storage),
// where -1 marks a null: a validity bitmap of its positions in `validity`
// (left empty when no row is null); false when a code is below -1 or not
// below `categories`.
bool validity_of_codes(const Column& c, std::int64_t categories, std::unique_ptr<std::uint8_t[]>& validity);

namespace detail {

template <class T>
T load(const void* base, std::int64_t i) noexcept {
    T v;
    std::memcpy(&v, static_cast<const char*>(base) + i * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
    return v;
}

inline bool bit(const std::uint8_t* bits, std::int64_t i) noexcept { return (bits[i >> 3] >> (i & 7)) & 1; }

constexpr std::int64_t kEpochSeconds = 62135596800;  // 1970-01-01 after 0001-01-01

// Makes `text` the text of `out`, which keeps it (and its storage) when it
// holds that text already: rows often repeat the text of the row before.
[[gnu::always_inline]] inline void keep_text(std::string_view text, TypedValue& out) {
    const bool holds_text = out.kind == TypedValue::Kind::Str || out.kind == TypedValue::Kind::Reference;
    if (holds_text && same_text(out.text, text)) return;
    out.text.assign(text);
    out.text_hash = hash_name(text);
}

}  // namespace detail

// The unit of a date-time or duration stored as an integer: either whole
// seconds per unit (days, hours, minutes, seconds) or units per second.
struct TimeUnit {
    std::int64_t seconds_per_unit = 1;
    std::int64_t units_per_second = 1;
};

struct Column {
    std::string name;       // the column's name, for messages
    std::string type_name;  // its type as users know it, for messages
    Storage storage = Storage::Null;
    Storage index_storage = Storage::Int32;  // Dictionary
    Meaning meaning = Meaning::Nothing;
    TimeUnit unit;                 // DateTime and Duration
    bool min_is_null = false;      // numpy's NaT: the smallest int64 marks a null
    bool nan_is_null = false;      // pandas' NaN in a column of floats (Float32, Float64) marks a null

    // The rows: physical position of row 0, and how many rows there are.
    std::int64_t offset = 0;
    std::int64_t length = 0;
    const std::uint8_t* validity = nullptr;  // Arrow bitmap; null when every row is valid
    const void* values = nullptr;            // fixed-width values, offsets, views or indices
    const char* text = nullptr;              // Utf8, LargeUtf8
    const char* const* view_data = nullptr;  // Utf8View: the data buffers
    const std::int64_t* view_sizes = nullptr;
    std::int64_t view_buffers = 0;

    std::vector<TypedValue> entries;         // Dictionary (resolved once) and Boxed (each value once)
    std::vector<std::uint8_t> entry_valid;
    // A Dictionary of integers also keeps its entries exactly, as stored in
    // `entry_storage` (ids past 2**53 have no exact number).
    std::vector<std::int64_t> entry_integers;
    Storage entry_storage = Storage::Int64;
    std::vector<std::uint32_t> entry_of_row;  // Boxed
    std::uint8_t name_field = 0;              // Reference: the struct field holding the name (the other is the id)
    std::vector<Column> children;            // Dictionary: the values; Reference: name and id

    // Reads row `row` (0 <= row < length) into `out`; false when it is null.
    // `out` keeps its text's storage, so reading a text allocates only when
    // it is longer than any read into `out` before. The commonest storages
    // are read here, inline, the others by read_any.
    [[gnu::always_inline]] bool read(std::int64_t row, TypedValue& out) const;
    bool read_any(std::int64_t row, TypedValue& out) const;

    // For Utf8 columns: the text at physical position p (a valid row).
    std::string_view utf8_at(std::int64_t p) const noexcept {
        const auto begin = detail::load<std::int32_t>(values, p);
        return {text + begin, static_cast<std::size_t>(detail::load<std::int32_t>(values, p + 1) - begin)};
    }

    // For Dictionary and Boxed columns: the entry row `row` names, valid or
    // not, or -1 when the row is null at this level.
    std::int64_t entry_at(std::int64_t row) const noexcept;

    // Whether row `row` is valid at this level (Arrow validity or numpy NaT).
    [[gnu::always_inline]] bool valid(std::int64_t row) const noexcept;
    // Whether read(row) gives a value: valid here, and in the dictionary
    // entry or the reference's fields it names.
    bool has_value(std::int64_t row) const noexcept;

    // After the values are bound: checks what workers will rely on (index
    // ranges, date ranges, ids) and resolves a dictionary's entries.
    void check_values();
    // For a Dictionary whose indices are known to be in range: resolves its
    // entries (check_values does so after checking them).
    void resolve_dictionary();
};

inline bool Column::valid(std::int64_t row) const noexcept {
    const std::int64_t p = offset + row;
    switch (storage) {
        case Storage::Null: return false;
        case Storage::Boxed: return entry_valid[entry_of_row[static_cast<std::size_t>(p)]] != 0;
        default: break;
    }
    if (validity != nullptr && !detail::bit(validity, p)) return false;
    if (min_is_null && detail::load<std::int64_t>(values, p) == std::numeric_limits<std::int64_t>::min()) return false;
    if (nan_is_null) {
        const double v = storage == Storage::Float64 ? detail::load<double>(values, p) : detail::load<float>(values, p);
        if (v != v) return false;
    }
    return true;
}

inline bool Column::read(std::int64_t row, TypedValue& out) const {
    const std::int64_t p = offset + row;
    if (storage == Storage::Float64) {
        if (validity != nullptr && !detail::bit(validity, p)) return false;
        const double v = detail::load<double>(values, p);
        if (nan_is_null && v != v) return false;
        out.kind = TypedValue::Kind::Number;
        out.number = v;
        return true;
    }
    // Microseconds are what pyarrow, pandas and polars mostly hold.
    if (storage == Storage::Int64 && meaning == Meaning::DateTime && unit.units_per_second == 1000000) {
        if (validity != nullptr && !detail::bit(validity, p)) return false;
        const std::int64_t v = detail::load<std::int64_t>(values, p);
        if (min_is_null && v == std::numeric_limits<std::int64_t>::min()) return false;
        std::int64_t seconds = v / 1000000, micros = v % 1000000;
        if (micros < 0) {
            --seconds;
            micros += 1000000;
        }
        out.kind = TypedValue::Kind::DateTime;
        out.datetime = BareDateTime{seconds + detail::kEpochSeconds, static_cast<std::uint32_t>(micros * 1000)};
        return true;
    }
    if (storage == Storage::Utf8) {
        if (validity != nullptr && !detail::bit(validity, p)) return false;
        detail::keep_text(utf8_at(p), out);
        out.kind = TypedValue::Kind::Str;
        return true;
    }
    if (storage == Storage::Reference && children[0].storage == Storage::Utf8 &&
        (children[1].storage == Storage::UInt64 || children[1].storage == Storage::Int64)) {
        // A struct's children share its positions; the ids were checked not negative.
        const Column& name = children[0];
        const Column& id = children[1];
        if (!valid(row) || !name.valid(p) || !id.valid(p)) return false;
        detail::keep_text(name.utf8_at(name.offset + p), out);
        out.kind = TypedValue::Kind::Reference;
        out.id = detail::load<std::uint64_t>(id.values, id.offset + p);
        return true;
    }
    return read_any(row, out);
}

inline std::int64_t Column::entry_at(std::int64_t row) const noexcept {
    const std::int64_t p = offset + row;
    if (storage == Storage::Boxed) return entry_of_row[static_cast<std::size_t>(p)];
    if (validity != nullptr && !detail::bit(validity, p)) return -1;
    switch (index_storage) {
        case Storage::Int8: return detail::load<std::int8_t>(values, p);
        case Storage::Int16: return detail::load<std::int16_t>(values, p);
        case Storage::Int32: return detail::load<std::int32_t>(values, p);
        case Storage::UInt8: return detail::load<std::uint8_t>(values, p);
        case Storage::UInt16: return detail::load<std::uint16_t>(values, p);
        case Storage::UInt32: return detail::load<std::uint32_t>(values, p);
        default: return detail::load<std::int64_t>(values, p);  // Int64, and UInt64 checked to fit
    }
}

// Date-times the demands can hold: years 1 to 9999.
bool datetime_in_range(std::int64_t seconds_since_year_one) noexcept;

}  // namespace quorvel::columns
