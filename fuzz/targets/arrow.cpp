// Arrow data from a hostile producer: schemas and arrays of every type the
// import knows (and formats it does not), with lengths, offsets, null
// counts, buffer and child counts, offsets, views and dictionary indices
// drawn by the fuzzer. The producer keeps the one promise a consumer cannot
// check (each buffer is as long as the array's own numbers say); everything
// else may be wrong. The import must refuse or accept without reading out
// of bounds, and an accepted column must read every row (a row has a value
// exactly when reading it succeeds) and fill demands through RowDemand.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/check.h"
#include "core/columns/arrow_import.h"
#include "core/columns/row_demand.h"

namespace {

using namespace quorvel;
using namespace quorvel::columns;

// make_schema picks from this list by index about half of the time and otherwise draws random text
// of at most 8 bytes, so known and unknown formats both reach the import.
const char* const kFormats[] = {"n",   "b",   "c",   "C",    "s",    "S",    "i",    "I",   "l",   "L",   "e",
                                "f",   "g",   "u",   "U",    "vu",   "tdD",  "tdm",  "tss:", "tsm:", "tsu:", "tsn:",
                                "tsu:UTC", "tDs", "tDm", "tDu", "tDn", "+s",  "z",    "+l",   "w:4",  "ts",  ""};

// Owns everything a producer hands over; nothing is released early.
struct Producer {
    // The lists are deques because a deque growing at its end leaves its elements where they are.
    // The schemas and arrays hold raw pointers into these lists while recursive calls add more; in
    // a vector, a short string's c_str() would dangle as soon as the vector grew.
    std::deque<std::string> texts;
    std::deque<std::vector<unsigned char>> memory;
    std::deque<std::vector<const void*>> buffer_lists;
    std::deque<ArrowSchema> schemas;
    std::deque<ArrowArray> arrays;
    std::deque<std::vector<ArrowSchema*>> schema_lists;
    std::deque<std::vector<ArrowArray*>> array_lists;

    // The block starts zeroed and is one byte longer than asked, so n = 0 still gives a real
    // pointer. ConsumeBytes returns fewer than n bytes when the input runs out; the rest then
    // stays zero.
    unsigned char* bytes(std::size_t n, FuzzedDataProvider& in) {
        memory.emplace_back(n + 1);
        auto& m = memory.back();
        const std::vector<unsigned char> drawn = in.ConsumeBytes<unsigned char>(n);
        if (!drawn.empty()) std::memcpy(m.data(), drawn.data(), drawn.size());
        return m.data();
    }
};

// A null release pointer is how the Arrow C interface marks a structure as released. Nothing is
// freed here, since Producer owns the memory.
void release_schema(ArrowSchema* s) { s->release = nullptr; }
void release_array(ArrowArray* a) { a->release = nullptr; }

// Bytes per row of a fixed-width values buffer: 12 rows of "s" get 24 bytes. Formats not named
// here fall to 8.
std::size_t width_of(const std::string& f) {
    if (f == "c" || f == "C") return 1;
    if (f == "s" || f == "S" || f == "e") return 2;
    if (f == "i" || f == "I" || f == "f" || f == "tdD" || f == "u") return 4;
    return 8;
}

// Depth ends the recursion: the root is at 0, and a schema at depth 2 gets neither children nor a
// dictionary.
ArrowSchema* make_schema(Producer& p, FuzzedDataProvider& in, int depth) {
    p.schemas.emplace_back();
    ArrowSchema* s = &p.schemas.back();
    std::memset(s, 0, sizeof *s);
    p.texts.push_back(in.ConsumeBool() ? kFormats[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kFormats) - 1)]
                                       : in.ConsumeRandomLengthString(8));
    s->format = p.texts.back().c_str();
    s->name = "x";
    s->release = release_schema;
    if (depth < 2 && p.texts.back() == "+s") {
        const int n = in.ConsumeIntegralInRange(0, 3);
        std::vector<ArrowSchema*> children;
        for (int i = 0; i < n; ++i) children.push_back(make_schema(p, in, depth + 1));
        // The list is filled locally because the recursive calls append lists of their own; its
        // address is taken only once it sits in the producer.
        p.schema_lists.push_back(std::move(children));
        s->n_children = n;
        s->children = p.schema_lists.back().data();
    }
    // One draw in four adds a dictionary whatever the format, so dictionaries also turn up on
    // formats that are no index type.
    if (depth < 2 && in.ConsumeIntegralInRange(0, 3) == 0) s->dictionary = make_schema(p, in, depth + 1);
    return s;
}

// An array for `schema`, with numbers that are mostly right and sometimes not.
ArrowArray* make_array(Producer& p, const ArrowSchema& schema, FuzzedDataProvider& in, int depth) {
    p.arrays.emplace_back();
    ArrowArray* a = &p.arrays.back();
    std::memset(a, 0, sizeof *a);
    a->release = release_array;
    const std::string f = schema.format;
    // The inner draw picks the lower bound: one time in ten it is -3 instead of 0, which lets a
    // negative length through. The offset is drawn the same way.
    a->length = in.ConsumeIntegralInRange<std::int64_t>(in.ConsumeIntegralInRange(0, 9) == 0 ? -3 : 0, 40);
    a->offset = in.ConsumeIntegralInRange<std::int64_t>(in.ConsumeIntegralInRange(0, 9) == 0 ? -3 : 0, 9);
    a->null_count = in.ConsumeIntegralInRange<std::int64_t>(-1, 50);
    // Buffers cover the rows skipped by the offset too: length 5 with offset 2 needs 7 entries.
    // Negative numbers count as 0 here, so the sizes below never wrap.
    const std::int64_t rows = std::max<std::int64_t>(0, a->length) + std::max<std::int64_t>(0, a->offset);
    std::int64_t wanted = f == "n" ? 0 : (f == "u" || f == "U") ? 3 : f == "vu" ? 3 + in.ConsumeIntegralInRange(0, 2)
                                                               : f == "+s" ? 1 : 2;
    // One array in sixteen gets a buffer count unrelated to its format. The code below therefore
    // tests wanted before it fills a slot.
    if (in.ConsumeIntegralInRange(0, 15) == 0) wanted = in.ConsumeIntegralInRange(0, 5);
    a->n_buffers = wanted;
    // Slots start null and four more than the declared count exist; a buffer that is not filled
    // below stays null.
    p.buffer_lists.emplace_back(static_cast<std::size_t>(wanted) + 4, nullptr);
    auto& buffers = p.buffer_lists.back();
    a->buffers = buffers.data();
    const std::size_t n = static_cast<std::size_t>(rows);
    // One bit per row, rounded up, so 9 rows take 2 bytes. Half of the time the bitmap is left
    // out, which Arrow reads as no nulls.
    if (wanted >= 1 && in.ConsumeBool()) buffers[0] = p.bytes((n + 7) / 8, in);
    if (f == "u" || f == "U") {
        // Offsets drawn small, the text as long as the last one says.
        const std::size_t w = f == "u" ? 4 : 8;
        unsigned char* offsets = p.bytes((n + 1) * w, in);
        std::int64_t last = 0;
        for (std::size_t i = 0; i <= n; ++i) {
            const std::int64_t v = in.ConsumeIntegralInRange<std::int64_t>(-2, 64);
            if (w == 4) {
                const auto v32 = static_cast<std::int32_t>(v);
                std::memcpy(offsets + 4 * i, &v32, 4);
            } else {
                std::memcpy(offsets + 8 * i, &v, 8);
            }
            // This keeps the largest offset, not the final one: offsets 0, 30, 12 get 30 bytes of
            // text, so the row that ends at 30 stays inside the buffer. It starts at 0, so
            // negative offsets never shrink the text below nothing.
            last = std::max(last, v);
        }
        if (wanted >= 2) buffers[1] = offsets;
        if (wanted >= 3) buffers[2] = p.bytes(static_cast<std::size_t>(last), in);
    } else if (f == "vu") {
        // Buffer order for views is validity, views, data buffers, then their sizes. With wanted =
        // 5 the data sits at 2 and 3 and the sizes at 4.
        const std::int64_t data_buffers = std::max<std::int64_t>(0, wanted - 3);
        std::vector<std::int64_t> sizes;
        for (std::int64_t i = 0; i < data_buffers; ++i) {
            sizes.push_back(in.ConsumeIntegralInRange<std::int64_t>(0, 64));
            buffers[static_cast<std::size_t>(2 + i)] = p.bytes(static_cast<std::size_t>(sizes.back()), in);
        }
        // Each view takes 16 bytes of raw input, so its length, buffer index and offset can be
        // anything.
        if (wanted >= 2) buffers[1] = p.bytes(16 * n, in);
        if (wanted >= 3) {
            unsigned char* s = p.bytes(sizes.size() * 8, in);
            // The drawn bytes are overwritten with the true sizes, which keeps the promise about
            // buffer lengths.
            if (!sizes.empty()) std::memcpy(s, sizes.data(), sizes.size() * 8);
            buffers[static_cast<std::size_t>(wanted - 1)] = s;
        }
    } else if (f == "b") {
        if (wanted >= 2) buffers[1] = p.bytes((n + 7) / 8, in);
    } else if (f != "n" && f != "+s" && wanted >= 2) {
        buffers[1] = p.bytes(n * width_of(f), in);
    }
    std::int64_t children = f == "+s" ? schema.n_children : 0;
    if (in.ConsumeIntegralInRange(0, 15) == 0) children = in.ConsumeIntegralInRange(0, 3);
    a->n_children = children;
    std::vector<ArrowArray*> child_arrays;
    for (std::int64_t i = 0; i < children; ++i) {
        // A child beyond the schema's own count borrows the parent's schema, so that it still has
        // a format to be built from.
        const ArrowSchema* child_schema = i < schema.n_children ? schema.children[i] : &schema;
        // At depth 2 a child becomes a null pointer, which ends the recursion.
        child_arrays.push_back(depth < 2 ? make_array(p, *child_schema, in, depth + 1) : nullptr);
    }
    p.array_lists.push_back(std::move(child_arrays));
    a->children = p.array_lists.back().data();
    // One time in eight the dictionary that the schema declares is withheld from the array.
    if (schema.dictionary != nullptr && depth < 2 && in.ConsumeIntegralInRange(0, 7) != 0)
        a->dictionary = make_array(p, *schema.dictionary, in, depth + 1);
    return a;
}

// The same value to the last bit, and its text's hash kept with its text.
bool identical(const TypedValue& a, const TypedValue& b) {
    if (!equals(a, b)) return false;
    // Comparing bits tells 0.0 from -0.0.
    if (a.kind == TypedValue::Kind::Number) return std::memcmp(&a.number, &b.number, sizeof a.number) == 0;
    if (a.kind == TypedValue::Kind::Str || a.kind == TypedValue::Kind::Reference) return a.text_hash == b.text_hash;
    return true;
}

// Expects a column that bind_array and check_values accepted; its length sizes the vectors below.
// The first pass stores what the readers return, and the second compares it with what RowDemand
// gives for the same rows.
void check_rows(const Column& column) {
    TypedValue value, general;
    std::vector<TypedValue> values(static_cast<std::size_t>(column.length));
    for (std::int64_t row = 0; row < column.length; ++row) {
        const bool has = column.has_value(row);
        FUZZ_CHECK(column.read(row, value) == has);
        // The inline readers agree with the general one.
        FUZZ_CHECK(column.read_any(row, general) == has);
        if (has) FUZZ_CHECK(identical(value, general));
        if (has) values[static_cast<std::size_t>(row)] = general;
    }
    TableBatch batch;
    batch.length = column.length;
    Column dates;
    // One boxed entry serves the whole column, since entry_of_row is 0 for each row. The
    // quantities start as a copy and change only the meaning and that entry.
    dates.storage = Storage::Boxed;
    dates.meaning = Meaning::DateTime;
    dates.length = column.length;
    dates.entries.assign(1, TypedValue::of_datetime(BareDateTime{}));
    dates.entry_valid.assign(1, 1);
    dates.entry_of_row.assign(static_cast<std::size_t>(column.length), 0);
    Column quantities = dates;
    quantities.meaning = Meaning::Number;
    quantities.entries.assign(1, TypedValue::of_number(1.0));
    batch.date = dates;
    batch.start_date = dates;
    batch.quantity = quantities;
    batch.attributes.push_back(column);
    const std::vector<Name> names{Name("x")};
    RowDemand demand(names);
    for (std::int64_t row = 0; row < column.length; ++row) {
        // The same RowDemand is used from row to row, so a value left over from the previous row
        // would show up in the checks below.
        const UnitaryDemand* d = demand.read(batch, row);
        FUZZ_CHECK(d != nullptr);
        const TypedValue* attribute = d->attr(names[0]);
        FUZZ_CHECK((attribute != nullptr) == column.has_value(row));
        // Refilled from the row before, it holds this row's value.
        if (attribute != nullptr) FUZZ_CHECK(identical(*attribute, values[static_cast<std::size_t>(row)]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // Declared before the column, so it is destroyed after it and any pointers the column keeps
    // into the buffers stay valid.
    Producer p;
    const ArrowSchema* schema = make_schema(p, in, 0);
    const ArrowArray* array = make_array(p, *schema, in, 0);
    Column column;
    try {
        // A refusal must be a ColumnError that names the column. Any other exception leaves the
        // target and counts as a crash.
        column = column_of_type(*schema, "x");
    } catch (const ColumnError& e) {
        FUZZ_CHECK(e.message.find("column 'x'") != std::string::npos);
        return 0;
    }
    try {
        bind_array(column, *array);
        column.check_values();
    } catch (const ColumnError& e) {
        FUZZ_CHECK(e.message.find("column 'x'") != std::string::npos);
        return 0;
    }
    check_rows(column);
    return 0;
}
