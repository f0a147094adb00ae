// A table column given as Python objects (a list, a tuple, any sequence, or
// an array the workers cannot read in place), converted once while the
// interpreter is held, each distinct value kept once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/columns/column.h"
#include "core/columns/distinct_values.h"
#include "core/columns/key_codes.h"
#include "ext/py.h"

namespace quorvel {

// What the column's values must be: the quantity's numbers, the dates'
// date-times, or an attribute's values of any kind.
enum class PythonValues { Numbers, DateTimes, Attributes };

// Converts every item as UnitaryDemand converts its arguments; None is a
// null. A failed conversion is raised again with the column and row named.
columns::Column column_of_python_values(PyObject* sequence, const std::string& name, PythonValues values);

// The items of a column of Python objects. An exact list, or an exact numpy
// array of objects, is left in place and read a chunk of rows at a time,
// each chunk's items copied out and held while it is read (another thread
// may change the column between chunks); any other sequence is held whole,
// in a tuple or a list that nothing else can change.
class PythonItems {
public:
    explicit PythonItems(PyObject* sequence);

    std::int64_t size() const noexcept { return size_; }
    // Whether rows() hands out items that are not held beyond the chunk.
    bool chunked() const noexcept { return static_cast<bool>(in_place_); }
    // Rows [from, to) as a list or tuple whose item `i - base` is row i;
    // nothing (and no error set) when a column left in place has changed
    // its length since.
    py::Ref rows(std::int64_t from, std::int64_t to, std::int64_t& base) const;

private:
    py::Ref whole_;     // every item
    py::Ref in_place_;  // or the list or array left in place
    std::int64_t size_ = 0;
};

// The same in steps, so that rows can be converted a chunk at a time: the
// column without rows, and rows [from, to) converted into its
// entry_of_row[0:to-from]. With `only_plain_items`, an item whose conversion
// could run Python code of its own (any but the exact built-in types) is not
// converted: false, as when the items changed their length.
columns::Column unconverted_column(const std::string& name, PythonValues values, std::int64_t length);
class PythonEntries;
bool convert_python_rows(const PythonItems& items, std::int64_t from, std::int64_t to, PythonEntries& entries,
                         columns::Column& c, bool only_plain_items = false);

// The entries of a Boxed column being filled (entry 0 is the null), and the
// entry of each item, found by the cheapest key that names its value: the
// object itself when it was met before, a number's bits, a reference's name
// and id. Only items without such a key go through the general conversion
// and the index of typed values; a key gives exactly the value that
// conversion would. The caller holds every item until the column is done,
// so that an address names one object throughout.
class PythonEntries {
public:
    PythonEntries(columns::Column& c, PythonValues values);

    // Raises py::Error when the item cannot be converted.
    std::uint32_t of(PyObject* item) {
        Seen& seen = seen_[(reinterpret_cast<std::uintptr_t>(item) >> 4) & (kSeen - 1)];
        return seen.object == item ? seen.entry : first_met(item, seen);
    }
    // Forgets the objects met so far (the entries stay): for items that
    // are not held beyond a chunk, whose addresses may name others later.
    void forget_objects() noexcept;
    // The reference of an exact str name and an exact int id; false (and
    // no error set) for any other pair, or an id that is not a uint64.
    bool reference(PyObject* name, PyObject* id, std::uint32_t& entry);
    // The same of an id read already.
    bool reference(PyObject* name, std::uint64_t id, std::uint32_t& entry);

private:
    static constexpr std::size_t kSeen = 1024;
    struct Seen {
        PyObject* object = nullptr;
        std::uint32_t entry = 0;
    };
    // A reference name, its ids, and the entry of each id's code; below
    // kSmallIds, the entry (plus one: 0 is an id not met yet) of each id.
    static constexpr std::uint64_t kSmallIds = 1 << 16;
    struct NameIds {
        std::string name;
        columns::KeyCodes ids;
        std::vector<std::uint32_t> entries;
        std::vector<std::uint32_t> small;
    };
    // A name object met lately (held by its row), and its index.
    struct NameMet {
        PyObject* object = nullptr;
        std::size_t index = 0;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
    };

    std::uint32_t first_met(PyObject* item, Seen& seen);
    TypedValue converted(PyObject* item) const;
    std::uint32_t add(TypedValue v);
    bool by_key(PyObject* item, std::uint32_t& entry);
    std::uint32_t number_entry(double v);
    std::size_t name_index(std::string_view name);
    std::uint32_t reference_entry(std::size_t name, std::uint64_t id);

    columns::Column& c_;
    PythonValues values_;
    columns::DistinctValues distinct_;
    std::vector<Seen> seen_ = std::vector<Seen>(kSeen);
    columns::KeyCodes numbers_;
    std::vector<std::uint32_t> number_entries_;
    std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> names_;
    std::vector<NameIds> by_name_;
    std::array<NameMet, 4> names_met_{};
    std::size_t next_name_met_ = 0;
};

// Rows [from, to) of `items` into c.entry_of_row[0:to-from], the entry of
// each by `entry_of(item, row, entry)`; false when the items changed their
// length or `entry_of` gave false.
template <class EntryOf>
bool convert_rows(const PythonItems& items, std::int64_t from, std::int64_t to, PythonEntries& entries,
                  columns::Column& c, EntryOf&& entry_of) {
    std::int64_t base = 0;
    const py::Ref rows = items.rows(from, to, base);
    if (!rows) return false;
    if (items.chunked()) entries.forget_objects();
    c.entry_of_row.assign(static_cast<std::size_t>(to - from), 0);
    for (std::int64_t i = from; i < to; ++i)
        if (!entry_of(PySequence_Fast_GET_ITEM(rows.get(), i - base), i,
                      c.entry_of_row[static_cast<std::size_t>(i - from)]))
            return false;
    return true;
}

}  // namespace quorvel
