// MatrixProcedure.add_encoded_rows: many rows at once from columns, for
// price tables that arrive as tables. Each column comes dictionary-encoded:
// a buffer of one code per row (negative for a missing cell) and the list of
// its distinct values, so each distinct value is converted once, not once per
// row, and a formula shared by many rows is parsed once.
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "ext/args.h"
#include "ext/builders.h"
#include "ext/checks.h"
#include "ext/convert.h"
#include "ext/types.h"

namespace quorvel {
namespace {


// A held buffer of row codes: signed 32- or 64-bit integers, one per row.
class Codes {
public:
    Codes(PyObject* o, Py_ssize_t rows) {
        // Contiguity is requested because operator[] finds a code at row * itemsize and ignores
        // strides.
        if (PyObject_GetBuffer(o, &view_, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) py::raise();
        held_ = true;
        // In the buffer protocol a null format means unsigned bytes, so it is read as "B", which
        // the integer test then refuses.
        const char* f = view_.format ? view_.format : "B";
        // Skips one native or little-endian order mark. A big-endian mark stays, so ">q" is still
        // two characters long and is refused below.
        if (*f == '@' || *f == '=' || *f == '<') ++f;
        // The length test has to come first: strchr also finds the terminating zero, so an empty
        // format would otherwise count as an integer.
        const bool integer = std::strlen(f) == 1 && std::strchr("ilq", *f) != nullptr;
        // The item size is tested apart from the letter because 'l' is 4 bytes on some platforms
        // and 8 on others. Testing ndim here also makes shape[0] below meaningful.
        if (view_.ndim != 1 || !integer || (view_.itemsize != 4 && view_.itemsize != 8))
            py::raise(PyExc_TypeError, "row codes must be a one-dimensional buffer of 32- or 64-bit signed integers");
        // operator[] has no range check, so this equality is what keeps rows 0 to rows - 1 inside
        // the buffer.
        if (view_.shape[0] != rows) py::raise(PyExc_ValueError, "a column of row codes does not have one code per row");
    }
    // Two copies would both release the same buffer, so a Codes can be moved but not copied.
    Codes(const Codes&) = delete;
    Codes& operator=(const Codes&) = delete;
    // Clearing the source's held_ leaves one object to release the buffer. Code that runs after a
    // move should keep to buf and itemsize, as operator[] does: shape and strides may point into
    // the Py_buffer they were filled for.
    Codes(Codes&& o) noexcept : view_(o.view_), held_(std::exchange(o.held_, false)) {}
    ~Codes() {
        if (held_) PyBuffer_Release(&view_);
    }

    std::int64_t operator[](Py_ssize_t row) const noexcept {
        if (view_.itemsize == 4) {
            // memcpy makes no demand on the alignment of the buffer. The 4-byte code is widened
            // with its sign, so -1 is still negative as 64 bits and still means a missing cell.
            std::int32_t v;
            std::memcpy(&v, static_cast<const char*>(view_.buf) + row * 4, 4);
            return v;
        }
        std::int64_t v;
        std::memcpy(&v, static_cast<const char*>(view_.buf) + row * 8, 8);
        return v;
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// One encoded column: its codes and its distinct values, converted once.
template <class T>
struct Column {
    // Codes has no default constructor, so the column starts without one. to_column fills it by
    // emplace, and at() dereferences it without a check.
    std::optional<Codes> codes;
    std::vector<T> values;

    // The value of a row, or nullptr for a missing cell.
    const T* at(Py_ssize_t row) const {
        const std::int64_t code = (*codes)[row];
        if (code < 0) return nullptr;
        // Negative codes have already returned, so the cast to unsigned keeps the value. With
        // three values, codes 0 to 2 pass and 3 raises.
        if (static_cast<std::uint64_t>(code) >= values.size()) {
            PyErr_Format(PyExc_ValueError, "row %zd: code %lld is past the column's %zu values", row,
                         static_cast<long long>(code), values.size());
            py::raise();
        }
        // The address matters as well as the value: callers subtract values.data() from it to get
        // the code back. `values` must therefore not grow or move while such a pointer is in use.
        return &values[static_cast<std::size_t>(code)];
    }
};

template <class T, class Convert>
Column<T> to_column(PyObject* pair, Py_ssize_t rows, Convert&& convert) {
    // PyTuple_GET_ITEM checks neither type nor size, so the pair is verified before it is read.
    convert::check_tuple(pair, 2, "an encoded column is a (codes, values) pair");
    Column<T> column;
    // The codes come first, so a column of the wrong length or format fails before its values are
    // converted.
    column.codes.emplace(PyTuple_GET_ITEM(pair, 0), rows);
    column.values = convert::to_list<T>(PyTuple_GET_ITEM(pair, 1), convert);
    return column;
}

enum class CellKind { DateRange, DateIs, StartRange, StartIs, QuantityRange, QuantityIs, AttrRange, AttrIs, Variable, Default };

struct CellKindName {
    const char* name;
    CellKind kind;
    // Number of encoded columns the kind takes. to_cell_columns holds the input to it, which is
    // why add_cell can index column 0, and column 1 for a range, without a check.
    int columns;
};

// A new kind needs an enumerator, an entry here and a case in the switches of to_cell_columns and
// add_cell. The array size must match the entries: a spare slot would have a null name, which the
// lookup would compare with a string.
constexpr std::array<CellKindName, 10> kCellKinds{{
    {"demand_date_in_range", CellKind::DateRange, 2},
    {"demand_date_is", CellKind::DateIs, 1},
    {"start_date_in_range", CellKind::StartRange, 2},
    {"start_date_is", CellKind::StartIs, 1},
    {"quantity_in_range", CellKind::QuantityRange, 2},
    {"quantity_is", CellKind::QuantityIs, 1},
    {"attr_in_range", CellKind::AttrRange, 2},
    {"attr_is", CellKind::AttrIs, 1},
    {"variable", CellKind::Variable, 1},
    {"default", CellKind::Default, 1},
}};

// One cell of every row: the kind, the attribute or variable name, and its
// one or two columns (both bounds of a range), converted by kind.
struct CellColumns {
    CellKind kind;
    Name name;
    // The kind decides which one of these three vectors is filled; the other two stay empty. For a
    // range, the lower bound is at 0 and the upper at 1.
    std::vector<Column<BareDateTime>> dates;
    std::vector<Column<double>> numbers;
    std::vector<Column<TypedValue>> values;
};

CellColumns to_cell_columns(PyObject* o, Py_ssize_t rows) {
    convert::check_tuple(o, 3, "a cell is a (kind, name, columns) triple");
    const std::string kind_name = convert::to_text(PyTuple_GET_ITEM(o, 0));
    const CellKindName* found = nullptr;
    for (const CellKindName& k : kCellKinds)
        if (kind_name == k.name) found = &k;
    if (found == nullptr) {
        PyErr_Format(PyExc_ValueError, "unknown cell kind '%s'", kind_name.c_str());
        py::raise();
    }
    CellColumns cell{found->kind, Name(), {}, {}, {}};
    PyObject* name = PyTuple_GET_ITEM(o, 1);
    // A name given with a date or quantity kind is converted and kept, but add_cell does not use
    // it.
    if (name != Py_None) cell.name = Name(convert::to_text(name));
    else if (cell.kind == CellKind::AttrRange || cell.kind == CellKind::AttrIs || cell.kind == CellKind::Variable ||
             cell.kind == CellKind::Default)
        py::raise(PyExc_ValueError, "attribute and variable cells need a name");
    PyObject* columns = PyTuple_GET_ITEM(o, 2);
    convert::check_tuple(columns, found->columns, "a range cell has two columns, any other cell one");
    // Columns are pushed in tuple order, which is what puts the lower bound ahead of the upper
    // one.
    for (Py_ssize_t i = 0; i < found->columns; ++i) {
        PyObject* pair = PyTuple_GET_ITEM(columns, i);
        switch (cell.kind) {
            case CellKind::DateRange:
            case CellKind::DateIs:
            case CellKind::StartRange:
            case CellKind::StartIs:
                cell.dates.push_back(to_column<BareDateTime>(pair, rows, convert::to_datetime));
                break;
            case CellKind::QuantityRange:
            case CellKind::QuantityIs:
            case CellKind::Variable:
            case CellKind::Default:
                cell.numbers.push_back(to_column<double>(pair, rows, convert::to_double));
                break;
            case CellKind::AttrRange:
            case CellKind::AttrIs:
                cell.values.push_back(to_column<TypedValue>(pair, rows, convert::to_typed_value));
                break;
        }
    }
    return cell;
}

MatrixRows::Result to_result(PyObject* o) {
    // A formula leaves the constant at 0.0 and a number leaves the formula pointer null, so the
    // pointer tells the two apart. Copies of the Result share the one parsed formula.
    if (PyUnicode_Check(o))
        return {std::make_shared<const formulae::Formula>(parse_matrix_formula(convert::to_text(o))), 0.0};
    return {nullptr, convert::to_double(o)};
}

// Both bounds of a range, or neither (the row then has no such condition).
template <class T>
bool bounds(const std::vector<Column<T>>& columns, Py_ssize_t row, const T*& lower, const T*& upper) {
    // Both cells are read before they are compared, so a code past the end of either column raises
    // even when the other cell is missing.
    lower = columns[0].at(row);
    upper = columns[1].at(row);
    // Codes 2 and -1 raise here, while -1 and -1 return false and the caller skips the condition.
    // Past this test, `lower` speaks for both.
    if ((lower == nullptr) != (upper == nullptr)) {
        PyErr_Format(PyExc_ValueError, "row %zd: a range needs both bounds or neither", row);
        py::raise();
    }
    return lower != nullptr;
}

// Marks an entry that has not been made yet. It is also the largest 32-bit position, so the lists
// must stay short enough for no real entry to land on it.
constexpr std::uint32_t kNone = 0xffffffffu;

// The entries of one cell, each made once: by the code of its value, or of
// its two bounds.
class CellEntries {
public:
    // Grows to the highest code met: code 5 on an empty vector makes six slots, all kNone. A later
    // call may resize the vector, so the returned reference has to be used before the next one.
    std::uint32_t& of(std::size_t code) {
        if (by_code_.size() <= code) by_code_.resize(code + 1, kNone);
        return by_code_[code];
    }
    std::uint32_t& of(std::size_t lower, std::size_t upper) {
        // Lower 1 with upper 2 gives 4294967298, and lower 2 with upper 1 gives 8589934593, so
        // order counts. The halves stay apart as long as both codes fit in 32 bits.
        const std::uint64_t key = (static_cast<std::uint64_t>(lower) << 32) | upper;
        // Successive rows with the same bounds skip the hash lookup. last_key_ starts at 0, which
        // is also the key of codes 0 and 0, so the null test is needed to tell a first call from a
        // repeat.
        if (key == last_key_ && last_ != nullptr) return *last_;
        last_key_ = key;
        // try_emplace inserts kNone for a new key and leaves the position stored under a known key
        // alone.
        last_ = &by_bounds_.try_emplace(key, kNone).first->second;
        return *last_;
    }

private:
    std::vector<std::uint32_t> by_code_;
    std::unordered_map<std::uint64_t, std::uint32_t> by_bounds_;  // node-based: `last_` stays valid
    std::uint64_t last_key_ = 0;
    std::uint32_t* last_ = nullptr;
};

// The position of a cell's entry in `list`, made by `make` when first met.
template <class T, class Make>
std::uint32_t entry(std::uint32_t& known, std::vector<T>& list, Make&& make) {
    if (known == kNone) {
        // The slot is written after push_back has succeeded, so if `make` throws, the entry still
        // counts as not made. `known` refers into CellEntries or result_of_code, so the next row
        // with the same code finds the position there.
        list.push_back(make());
        known = static_cast<std::uint32_t>(list.size() - 1);
    }
    return known;
}

// The cell of row `r`, added to the row being made: a condition, a binding,
// or nothing for a missing cell.
void add_cell(MatrixRows& rows, CellEntries& made, const CellColumns& cell, Py_ssize_t r) {
    using Subject = Condition::Subject;
    // rows.conditions is shared by the cells, while the `known` slots belong to one cell. Equal
    // conditions from two different cells therefore become two entries.
    const auto condition = [&](std::uint32_t& known, auto make) { rows.add_condition(entry(known, rows.conditions, make)); };
    // Recovers the code from the address that at() returned: a pointer to values[4] gives 4. The
    // pointer must come from the same column that is passed with it.
    const auto index = [](const auto* value, const auto& column) {
        return static_cast<std::size_t>(value - column.values.data());
    };
    switch (cell.kind) {
        case CellKind::DateRange:
        case CellKind::StartRange: {
            const BareDateTime *lower, *upper;
            if (!bounds(cell.dates, r, lower, upper)) return;
            // The subject need not be part of the key, because a CellEntries serves one cell and
            // so one kind.
            const Subject subject = cell.kind == CellKind::DateRange ? Subject::DemandDate : Subject::StartDate;
            // One entry stands for a pair of bounds. Rows with codes (0, 1), (0, 2) and (0, 1)
            // make two conditions, and the third row reuses the first one.
            condition(made.of(index(lower, cell.dates[0]), index(upper, cell.dates[1])),
                      [&] { return Condition::date_in_range(subject, *lower, *upper); });
            return;
        }
        case CellKind::DateIs:
        case CellKind::StartIs: {
            const BareDateTime* date = cell.dates[0].at(r);
            if (date == nullptr) return;
            const Subject subject = cell.kind == CellKind::DateIs ? Subject::DemandDate : Subject::StartDate;
            condition(made.of(index(date, cell.dates[0])), [&] { return Condition::date_is(subject, *date); });
            return;
        }
        case CellKind::QuantityRange: {
            const double *lower, *upper;
            if (!bounds(cell.numbers, r, lower, upper)) return;
            condition(made.of(index(lower, cell.numbers[0]), index(upper, cell.numbers[1])),
                      [&] { return Condition::quantity_in_range(*lower, *upper); });
            return;
        }
        case CellKind::QuantityIs: {
            const double* quantity = cell.numbers[0].at(r);
            if (quantity == nullptr) return;
            condition(made.of(index(quantity, cell.numbers[0])),
                      [&] { return Condition::quantity_is(*quantity); });
            return;
        }
        case CellKind::AttrRange: {
            const TypedValue *lower, *upper;
            if (!bounds(cell.values, r, lower, upper)) return;
            condition(made.of(index(lower, cell.values[0]), index(upper, cell.values[1])),
                      [&] { return Condition::attribute_in_range(cell.name, *lower, *upper); });
            return;
        }
        case CellKind::AttrIs: {
            const TypedValue* value = cell.values[0].at(r);
            if (value == nullptr) return;
            condition(made.of(index(value, cell.values[0])),
                      [&] { return Condition::attribute_is(cell.name, *value); });
            return;
        }
        case CellKind::Variable:
        case CellKind::Default: {
            const double* value = cell.numbers[0].at(r);
            if (value == nullptr) return;
            const bool is_default = cell.kind == CellKind::Default;
            // Variables and defaults go into one list, as in row_entries, with is_default telling
            // them apart. Bindings follow the order of the cells here, so a default may precede a
            // variable.
            rows.add_binding(entry(made.of(index(value, cell.numbers[0])), rows.bindings, [&] {
                return MatrixRows::Binding{cell.name, *value, is_default};
            }));
            return;
        }
    }
}

PyObject* add_encoded_rows(PyObject* self, const py::Bound<3>& a) {
    auto* matrix = reinterpret_cast<MatrixProcedureObject*>(self);
    ExclusiveAccess access(matrix->guard, "MatrixProcedure");
    const auto count = static_cast<Py_ssize_t>(py::convert_arg("count", [&] {
        // The limit is tested on the unsigned number, before the cast to the signed Py_ssize_t.
        const std::uint64_t n = convert::to_index(a[0]);
        if (n > MatrixRows::kMaxEntries) py::raise(PyExc_OverflowError, "too many rows");
        return n;
    }));
    // The count has to be known by now, since the codes of each column are checked against it.
    // Both `cells` and `results` are const, which keeps the pointers from at() good throughout the
    // loop.
    const std::vector<CellColumns> cells = py::convert_arg("cells", [&] {
        return convert::to_list<CellColumns>(a[1], [&](PyObject* o) { return to_cell_columns(o, count); });
    });
    const Column<MatrixRows::Result> results =
        py::convert_arg("results", [&] { return to_column<MatrixRows::Result>(a[2], count, to_result); });

    // Every row is made before any is added, so a failure adds none. Each
    // distinct value of a column becomes one entry, shared by its rows.
    MatrixRows rows;
    rows.rows.reserve(static_cast<std::size_t>(count));
    // One set of entries per cell, kept across the rows. They cannot be shared between cells,
    // because the same code stands for different values in different columns.
    std::vector<CellEntries> made(cells.size());
    // The number of distinct results is known up front, so a plain vector of slots does, with no
    // growth. A result that no row refers to is not copied into rows.results.
    std::vector<std::uint32_t> result_of_code(results.values.size(), kNone);
    for (Py_ssize_t r = 0; r < count; ++r) {
        for (std::size_t c = 0; c < cells.size(); ++c) add_cell(rows, made[c], cells[c], r);
        const MatrixRows::Result* result = results.at(r);
        // A missing cell just drops a condition or binding, but a row without a result is an
        // error.
        if (result == nullptr) {
            PyErr_Format(PyExc_ValueError, "row %zd has no result", r);
            py::raise();
        }
        // Result codes 0, 1, 0 leave two entries in rows.results, and the three rows end with
        // positions 0, 1 and 0. This comes after the row's cells have been added, since it ends
        // the row.
        rows.end_row(entry(result_of_code[static_cast<std::size_t>(result - results.values.data())], rows.results,
                           [&] { return *result; }));
    }
    matrix->rows.append(std::move(rows));
    Py_RETURN_NONE;
}

constexpr py::Method kAddEncodedRows{
    "add_encoded_rows", py::params("count", "cells", "results"), "($self, count, cells, results)",
    "Adds `count` rows at once from dictionary-encoded columns.\n\n"
    "An encoded column is a pair (codes, values): a buffer of one signed 32- or\n"
    "64-bit code per row, negative for a missing cell, and the list of the\n"
    "column's distinct values that the codes point into.\n\n"
    ":param cells: (kind, name, columns) triples, in the order the cells take in\n"
    "    each row. kind is a MatrixRow condition ('quantity_in_range',\n"
    "    'attr_is', ...: the name of its add_condition_ method without the\n"
    "    prefix), 'variable' or 'default'; name is the attribute or variable\n"
    "    name, or None; columns holds one encoded column, two for a range\n"
    "    (its bounds). A row whose cell is missing (both bounds missing, for a\n"
    "    range) has no such condition or binding.\n"
    ":param results: the encoded column of the rows' results: a string is a\n"
    "    formula, a number a direct result, as in add_row.\n\n"
    "Nothing is added when any row fails.",
    add_encoded_rows};

}  // namespace

// The caller adds the end marker after this, so the method must be appended before it.
void append_matrix_column_methods(std::vector<PyMethodDef>& methods) { methods.push_back(py::method_def<kAddEncodedRows>()); }

}  // namespace quorvel
