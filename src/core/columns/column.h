// One column of a table as the pricing workers read it: where its values
// live (Arrow buffers, a numpy array, or values converted from Python), how
// they are stored and what they mean. A column is made and checked while
// the interpreter is held; afterwards any number of threads read it.
#pragma once

#include <cstdint>
#include <string>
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
    // it is longer than any read into `out` before.
    bool read(std::int64_t row, TypedValue& out) const;

    // Whether row `row` is valid at this level (Arrow validity or numpy NaT).
    bool valid(std::int64_t row) const noexcept;
    // Whether read(row) gives a value: valid here, and in the dictionary
    // entry or the reference's fields it names.
    bool has_value(std::int64_t row) const noexcept;

    // After the values are bound: checks what workers will rely on (index
    // ranges, date ranges, ids) and resolves a dictionary's entries.
    void check_values();
};

// Date-times the demands can hold: years 1 to 9999.
bool datetime_in_range(std::int64_t seconds_since_year_one) noexcept;

}  // namespace quorvel::columns
