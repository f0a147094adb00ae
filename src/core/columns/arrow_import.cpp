/*
 * Turns a foreign producer's Arrow schema and arrays into Columns in two steps. column_of_type
 * reads the format strings and settles storage, meaning and unit; bind_array then checks an array
 * against that storage and points the column at its buffers. The buffers are borrowed, not copied,
 * so the array must stay unreleased while the column is read. Dictionary indices, date ranges and
 * reference ids are left to Column::check_values, which has to run after binding. check_batch
 * covers the outer struct array, and problems found here surface as a ColumnError.
 */
#include "core/columns/arrow_import.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace quorvel::columns {
namespace {

// Far more rows than memory holds; keeps every position computation exact.
constexpr std::int64_t kMaxRows = std::int64_t{1} << 48;

// Reports a fault in an array's data, while refuse below reports a well-formed type that has no
// use here. The message starts with the column's name, so c.name must be set before any check
// runs.
[[noreturn]] void malformed(const Column& c, const std::string& what) {
    throw ColumnError{"column '" + c.name + "': malformed Arrow data: " + what};
}

// A format matched as a whole string, with the storage it selects and the name shown to users.
struct Fixed {
    std::string_view format;
    Storage storage;
    const char* name;
};
constexpr Fixed kFixed[] = {
    {"b", Storage::BoolBits, "bool"},     {"c", Storage::Int8, "int8"},       {"C", Storage::UInt8, "uint8"},
    {"s", Storage::Int16, "int16"},       {"S", Storage::UInt16, "uint16"},   {"i", Storage::Int32, "int32"},
    {"I", Storage::UInt32, "uint32"},     {"l", Storage::Int64, "int64"},     {"L", Storage::UInt64, "uint64"},
    {"e", Storage::Float16, "halffloat"}, {"f", Storage::Float32, "float"},   {"g", Storage::Float64, "double"},
    {"u", Storage::Utf8, "string"},       {"U", Storage::LargeUtf8, "large_string"},
    {"vu", Storage::Utf8View, "string_view"}, {"n", Storage::Null, "null"},
};

// Names of the types we refuse, for the message.
struct Named {
    // Compared with the start of a format only, so parameters after it do not matter: "d:10,2" is
    // found through "d:". No entry is the beginning of another, so their order is free.
    std::string_view prefix;
    const char* name;
};
constexpr Named kOthers[] = {
    {"z", "binary"},         {"Z", "large_binary"},   {"vz", "binary_view"},  {"w:", "fixed_size_binary"},
    {"d:", "decimal"},       {"tdD", "date32"},       {"tdm", "date64"},      {"tts", "time32[s]"},
    {"ttm", "time32[ms]"},   {"ttu", "time64[us]"},   {"ttn", "time64[ns]"},  {"tiM", "month_interval"},
    {"tiD", "day_time_interval"}, {"tin", "month_day_nano_interval"}, {"+l", "list"}, {"+L", "large_list"},
    {"+vl", "list_view"},    {"+vL", "large_list_view"}, {"+w:", "fixed_size_list"}, {"+s", "struct"},
    {"+m", "map"},           {"+ud", "dense_union"},  {"+us", "sparse_union"}, {"+r", "run_end_encoded"},
};

// The null result for an unknown letter doubles as the test of the unit in describe_format.
const char* unit_name(char u) {
    switch (u) {
        case 's': return "s";
        case 'm': return "ms";
        case 'u': return "us";
        case 'n': return "ns";
        default: return nullptr;
    }
}

// Fills {seconds per unit, units per second}, where one of the two is 1 for each supported unit:
// 1500 of unit 'm' with {1, 1000} are 1 second and 500 thousandths. An unknown letter leaves
// `unit` as it was.
bool unit_of(char u, TimeUnit& unit) {
    switch (u) {
        case 's': unit = {1, 1}; return true;
        case 'm': unit = {1, 1000}; return true;
        case 'u': unit = {1, 1000000}; return true;
        case 'n': unit = {1, 1000000000}; return true;
        default: return false;
    }
}

// A string_view must not be built from a null pointer, so a missing format becomes an empty one
// and can still be described in a message.
std::string_view format_of(const ArrowSchema& schema) {
    return schema.format == nullptr ? std::string_view() : std::string_view(schema.format);
}

// Yields a name for any input, because error messages are built from it: what no table or pattern
// knows is quoted as it came.
std::string describe_format(std::string_view f) {
    for (const Fixed& t : kFixed)
        if (f == t.format) return t.name;
    // The length is tested first so that f[2] and f[3] exist. What follows the colon is the time
    // zone: "tsu:UTC" gives "timestamp[us, tz=UTC]" and "tsn:" gives "timestamp[ns]".
    if (f.size() >= 4 && f.substr(0, 2) == "ts" && unit_name(f[2]) && f[3] == ':') {
        std::string s = std::string("timestamp[") + unit_name(f[2]);
        if (f.size() > 4) s += ", tz=" + std::string(f.substr(4));
        return s + "]";
    }
    if (f.size() == 3 && f.substr(0, 2) == "tD" && unit_name(f[2])) return std::string("duration[") + unit_name(f[2]) + "]";
    for (const Named& t : kOthers)
        if (f.substr(0, t.prefix.size()) == t.prefix) return t.name;
    return "format '" + std::string(f) + "'";
}

[[noreturn]] void refuse(const std::string& name, const std::string& type, const char* why) {
    throw ColumnError{"column '" + name + "' has type " + type + ", which cannot be priced: " + why};
}

// Must pass before describe_type or column_of_type dereferences a child. It looks one level down;
// deeper levels are checked when column_of_type reaches them.
void check_schema_children(const ArrowSchema& schema, const std::string& name) {
    if (schema.n_children < 0 || (schema.n_children > 0 && schema.children == nullptr))
        throw ColumnError{"column '" + name + "': malformed Arrow schema: bad children"};
    for (std::int64_t i = 0; i < schema.n_children; ++i)
        if (schema.children[i] == nullptr || schema.children[i]->format == nullptr)
            throw ColumnError{"column '" + name + "': malformed Arrow schema: bad children"};
}

// A plain (not dictionary-encoded) column's type.
Column plain_column(const ArrowSchema& schema, const std::string& name) {
    // The format is not null here: column_of_type checks it, for a dictionary's value type as
    // well, before calling.
    const std::string_view f = format_of(schema);
    Column c;
    c.name = name;
    c.type_name = describe_format(f);
    for (const Fixed& t : kFixed) {
        if (f != t.format) continue;
        c.storage = t.storage;
        // The meaning follows from the storage alone. Everything in kFixed that is neither null
        // nor text counts as a number, booleans included.
        c.meaning = t.storage == Storage::Null ? Meaning::Nothing
                    : (t.storage == Storage::Utf8 || t.storage == Storage::LargeUtf8 || t.storage == Storage::Utf8View)
                        ? Meaning::Text
                        : Meaning::Number;
        return c;
    }
    if (f == "tdD") {
        c.storage = Storage::Int32;
        c.meaning = Meaning::DateTime;
        // The stored value counts days, so one unit is 86400 seconds: a value of 2 becomes 172800
        // seconds.
        c.unit = {86400, 1};
        return c;
    }
    if (f == "tdm") {
        c.storage = Storage::Int64;
        c.meaning = Meaning::DateTime;
        c.unit = {1, 1000};
        return c;
    }
    // unit_of stands last because it writes c.unit, which should happen only once the rest of the
    // format fits.
    if (f.size() >= 4 && f.substr(0, 2) == "ts" && f[3] == ':' && unit_of(f[2], c.unit)) {
        if (f.size() > 4) refuse(name, c.type_name, "a timestamp with a time zone; convert it to naive local time first");
        c.storage = Storage::Int64;
        c.meaning = Meaning::DateTime;
        return c;
    }
    if (f.size() == 3 && f.substr(0, 2) == "tD" && unit_of(f[2], c.unit)) {
        c.storage = Storage::Int64;
        c.meaning = Meaning::Duration;
        return c;
    }
    if (f == "+s") {
        check_schema_children(schema, name);
        c.type_name = "struct<";
        for (std::int64_t i = 0; i < schema.n_children; ++i) {
            if (i) c.type_name += ", ";
            c.type_name += describe_type(*schema.children[i]);
        }
        c.type_name += ">";
        // Tested after type_name is complete, so that the refusal can list the fields, as in
        // "struct<string, int64, bool>". It also guards the two child accesses that follow.
        if (schema.n_children != 2) refuse(name, c.type_name, "a reference is a struct of exactly two fields (name, id)");
        // The string is the name, whichever field comes first: producers
        // differ (pyarrow 21, the last for Python 3.9, sorts the keys of the
        // dicts it infers a struct from).
        Column first = column_of_type(*schema.children[0], name);
        Column second = column_of_type(*schema.children[1], name);
        // Holds the position of the string field, 0 or 1, which bind_array needs to find the
        // matching child array. With two strings it stays 0, and the second one then fails the
        // integer test.
        c.name_field = first.meaning != Meaning::Text && second.meaning == Meaning::Text;
        Column& text = c.name_field ? second : first;
        Column& id = c.name_field ? first : second;
        // The name is judged by meaning and the id by storage, so a dictionary-encoded name is
        // accepted while a dictionary-encoded id is refused.
        if (text.meaning != Meaning::Text || !is_integer(id.storage))
            refuse(name, c.type_name, "a reference is a struct of a string and an integer");
        c.storage = Storage::Reference;
        c.meaning = Meaning::Reference;
        // From here on child 0 is the name and child 1 the id, whatever order the producer used;
        // reading and checking rely on this.
        c.children.push_back(std::move(text));
        c.children.push_back(std::move(id));
        return c;
    }
    refuse(name, c.type_name, "no demand value has this type");
}

// Checks the common part of an array: lengths, counts, pointers.
void check_array(const Column& c, const ArrowArray& a, std::int64_t buffers, std::int64_t children) {
    if (a.release == nullptr) malformed(c, "a released array");
    // With both at most 2^48, offset + length stays within 2^49, and even the byte position of a
    // 16-byte view stays within 2^53, far from overflow.
    if (a.length < 0 || a.offset < 0 || a.length > kMaxRows || a.offset > kMaxRows)
        malformed(c, "length or offset out of range");
    // A count of -1 is Arrow's way to say that the nulls have not been counted.
    if (a.null_count < -1 || a.null_count > a.length) malformed(c, "bad null count");
    // A negative `buffers` asks for a minimum: -3 accepts three or more, as string views need,
    // while 3 accepts exactly three.
    if (buffers >= 0 ? a.n_buffers != buffers : a.n_buffers < -buffers)
        malformed(c, "expected " + std::to_string(buffers < 0 ? -buffers : buffers) + " buffers, got " +
                         std::to_string(a.n_buffers));
    if (a.n_buffers > 0 && a.buffers == nullptr) malformed(c, "no buffer list");
    if (a.n_children != children) malformed(c, "expected " + std::to_string(children) + " children, got " +
                                                   std::to_string(a.n_children));
    if (children > 0 && a.children == nullptr) malformed(c, "no child list");
    for (std::int64_t i = 0; i < children; ++i)
        if (a.children[i] == nullptr) malformed(c, "a missing child");
    if (c.storage != Storage::Dictionary && a.dictionary != nullptr) malformed(c, "an unexpected dictionary");
    // An uncounted -1 without a bitmap passes, and the column is then bound without validity.
    if (c.storage != Storage::Null && a.n_buffers > 0 && a.buffers[0] == nullptr && a.null_count > 0)
        malformed(c, "nulls without a validity bitmap");
}

// The result may be null, but only for an array without rows. The index must lie within the buffer
// count that check_array has accepted.
const void* data_buffer(const Column& c, const ArrowArray& a, std::int64_t i) {
    const void* p = a.buffers[i];
    if (p == nullptr && a.length > 0) malformed(c, "a missing data buffer");
    return p;
}

template <class Offset>
void check_offsets(const Column& c, const ArrowArray& a) {
    const auto* offsets = static_cast<const Offset*>(data_buffer(c, a, 1));
    if (offsets == nullptr) {
        if (a.length > 0) malformed(c, "missing offsets");
        return;
    }
    // An array of n rows has n + 1 offsets, so the loop runs up to and including a.length: the
    // texts "ab", "" and "c" have 0, 2, 2, 3. Equal neighbours are an empty text. Only the first
    // offset needs the sign test, since later ones may not be smaller.
    Offset previous = offsets[a.offset];
    if (previous < 0) malformed(c, "a negative offset");
    for (std::int64_t i = 1; i <= a.length; ++i) {
        const Offset next = offsets[a.offset + i];
        if (next < previous) malformed(c, "offsets that decrease");
        previous = next;
    }
    // The text buffer may be missing when the offsets span no bytes, as when all rows are empty
    // strings.
    if (previous > offsets[a.offset] && a.buffers[2] == nullptr) malformed(c, "a missing text buffer");
}

// The buffers are the validity bitmap, the views, any number of text buffers and, last, the sizes
// of those text buffers; hence the count less three. The caller must already have set c.values,
// c.validity, c.offset and c.length, because the row loop uses them.
void check_views(Column& c, const ArrowArray& a) {
    const std::int64_t data_buffers = a.n_buffers - 3;
    const auto* sizes = static_cast<const std::int64_t*>(a.buffers[a.n_buffers - 1]);
    if (data_buffers > 0 && sizes == nullptr) malformed(c, "missing view buffer sizes");
    for (std::int64_t i = 0; i < data_buffers; ++i) {
        if (sizes[i] < 0) malformed(c, "a negative view buffer size");
        if (sizes[i] > 0 && a.buffers[2 + i] == nullptr) malformed(c, "a missing view buffer");
    }
    // Points into the producer's own buffer list rather than a copy, so that list must live as
    // long as the column too.
    c.view_data = reinterpret_cast<const char* const*>(a.buffers + 2);
    c.view_sizes = sizes;
    c.view_buffers = data_buffers;
    const char* views = static_cast<const char*>(c.values);
    for (std::int64_t row = 0; row < a.length; ++row) {
        // The view of a null row may hold anything, and read_any does not look at it either.
        if (!c.valid(row)) continue;
        const char* view = views + 16 * (a.offset + row);
        std::int32_t size, buffer, start;
        std::memcpy(&size, view, 4);
        std::memcpy(&buffer, view + 8, 4);
        std::memcpy(&start, view + 12, 4);
        if (size < 0) malformed(c, "a negative view length");
        // Up to 12 bytes of text sit in the view itself, right after the length. The bytes read as
        // `buffer` and `start` are then text and must not be judged.
        if (size <= 12) continue;
        if (buffer < 0 || buffer >= data_buffers) malformed(c, "a view into a missing buffer");
        // Added in 64 bits, since the 32-bit sum could overflow. With start 90, size 20 and a
        // buffer of 100 bytes, 110 > 100 is refused.
        if (start < 0 || std::int64_t{start} + size > sizes[buffer]) malformed(c, "a view past its buffer");
    }
}

}  // namespace

std::string describe_type(const ArrowSchema& schema) {
    // A dictionary-encoded schema's own format is the type of its indices; the value type hangs
    // off `dictionary`.
    if (schema.dictionary != nullptr)
        return "dictionary<values=" + describe_type(*schema.dictionary) + ", indices=" + describe_format(format_of(schema)) + ">";
    return describe_format(format_of(schema));
}

Column column_of_type(const ArrowSchema& schema, const std::string& name) {
    if (schema.format == nullptr) throw ColumnError{"column '" + name + "': malformed Arrow schema: no format"};
    if (schema.dictionary == nullptr) return plain_column(schema, name);
    // A dictionary whose values are dictionary-encoded themselves is rejected, so one lookup
    // resolves a row.
    if (schema.dictionary->format == nullptr || schema.dictionary->dictionary != nullptr)
        throw ColumnError{"column '" + name + "': malformed Arrow schema: bad dictionary"};
    Column c;
    c.name = name;
    c.type_name = describe_type(schema);
    // plain_column ignores `dictionary`, so for the same schema it gives the index type.
    Column indices = plain_column(schema, name);
    if (!is_integer(indices.storage)) throw ColumnError{"column '" + name + "': malformed Arrow schema: bad dictionary indices"};
    Column values = plain_column(*schema.dictionary, name);
    if (values.storage == Storage::Reference) refuse(name, c.type_name, "a dictionary of structs");
    c.storage = Storage::Dictionary;
    c.index_storage = indices.storage;
    // The column means what its values mean. The unit stays with the child, which converts its own
    // entries.
    c.meaning = values.meaning;
    c.children.push_back(std::move(values));
    return c;
}

void bind_array(Column& c, const ArrowArray& a) {
    switch (c.storage) {
        // Passing the array's own count makes any number of buffers match, except a negative one,
        // which is compared with 0 and fails.
        case Storage::Null: check_array(c, a, std::max<std::int64_t>(a.n_buffers, 0), 0); break;  // producers differ; none is read
        case Storage::Utf8:
        case Storage::LargeUtf8: check_array(c, a, 3, 0); break;
        case Storage::Utf8View: check_array(c, a, -3, 0); break;
        case Storage::Reference: check_array(c, a, 1, 2); break;
        default: check_array(c, a, 2, 0); break;
    }
    c.offset = a.offset;
    c.length = a.length;
    // Returns before the buffer list is touched, because a null array may have none.
    if (c.storage == Storage::Null) return;
    c.validity = static_cast<const std::uint8_t*>(a.buffers[0]);
    if (a.null_count == 0) c.validity = nullptr;  // a producer may leave a stale bitmap
    switch (c.storage) {
        case Storage::Utf8:
            check_offsets<std::int32_t>(c, a);
            c.values = a.buffers[1];
            c.text = static_cast<const char*>(a.buffers[2]);
            break;
        case Storage::LargeUtf8:
            check_offsets<std::int64_t>(c, a);
            c.values = a.buffers[1];
            c.text = static_cast<const char*>(a.buffers[2]);
            break;
        case Storage::Utf8View:
            // Set before check_views, which reads the views through c.values.
            c.values = data_buffer(c, a, 1);
            check_views(c, a);
            break;
        case Storage::Reference:
            for (int i = 0; i < 2; ++i) {
                // The exclusive or swaps the two when the string is field 1: child 0, the name, is
                // then bound to array child 1, and child 1 to array child 0.
                bind_array(c.children[i], *a.children[i ^ c.name_field]);
                // Row r of the struct reads position a.offset + r of each child, on top of the
                // child's own offset. A struct with offset 2 and length 3 needs children of at
                // least 5 rows.
                if (c.children[i].length < a.offset + a.length) malformed(c, "a struct field shorter than the struct");
            }
            break;
        case Storage::Dictionary:
            c.values = data_buffer(c, a, 1);
            if (a.dictionary == nullptr) malformed(c, "a dictionary-encoded array without its dictionary");
            // The dictionary has its own offset and length, unrelated to the row count. Whether
            // the indices fit that length is tested in check_values.
            bind_array(c.children[0], *a.dictionary);
            break;
        default: c.values = data_buffer(c, a, 1); break;
    }
}

void check_batch(const ArrowArray& batch, const std::vector<std::string>& names) {
    Column outer;
    outer.name = "(the table)";
    outer.storage = Storage::Reference;  // any storage without a dictionary
    // Asks for at least one buffer and exactly one child per name, which makes the child accesses
    // below valid.
    check_array(outer, batch, -1, static_cast<std::int64_t>(names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) {
        const ArrowArray& child = *batch.children[i];
        // Exists only to carry the name into the error message.
        Column column;
        column.name = names[i];
        if (child.length < 0 || child.offset < 0) malformed(column, "length or offset out of range");
        if (child.length < batch.offset + batch.length) malformed(column, "a column shorter than the table");
    }
}

}  // namespace quorvel::columns
