/*
 * Turns procedures, matrix rows and matrices into bytes and back. The write functions append to a
 * Writer and the read functions take the same fields from a Reader in the same order, so a change
 * to one side needs the matching change to the other. framed adds the version, content byte and
 * checksum around a payload, and unframe checks them before load runs a reader and turns a
 * Malformed into an error text. add_recorded keeps each added procedure's index and source in one
 * growing string, which program_bytes copies as it stands and load_program rebuilds by adding the
 * procedures again in that order.
 */
#include "core/snapshot.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "core/snapshot_format.h"

namespace quorvel::snapshot {
namespace {

// The codes of the format. They are the format: never renumber them.
namespace code {
enum Kind : std::uint8_t {
    Constant = 0, Undefined = 1, Attribute = 2, Variable = 3, Round = 4, Ceil = 5, Floor = 6, SetEnv = 7,
    SetFallback = 8, Branch = 9, BacktrackingBranch = 10, Formula = 11, Identity = 12, Matrix = 13,
};
enum Subject : std::uint8_t { DemandDate = 0, StartDate = 1, Quantity = 2, AttributeSubject = 3, Always = 4 };
// Bits of one flags byte. An equality keeps its value as the lower bound, so it is written as 1 +
// 2 = 3; a range with both bounds is 2 + 4 = 6.
enum ConditionFlag : std::uint8_t { Equality = 1, HasLower = 2, HasUpper = 4 };
enum ValueKind : std::uint8_t { Number = 0, Str = 1, Duration = 2, DateTime = 3, Reference = 4 };
enum Result : std::uint8_t { ConstantResult = 0, FormulaResult = 1 };
}  // namespace code

// The ranges of Python's datetime and timedelta, which every value came from.
constexpr std::int64_t kLastSecond = 315537897599;  // 9999-12-31 23:59:59, in seconds since 0001-01-01
constexpr std::int64_t kShortestDuration = -86399999913600;  // -999999999 days
constexpr std::int64_t kLongestDuration = 86399999999999;    // 999999999 days, 23:59:59

// Writing ----------------------------------------------------------------

void write_datetime(Writer& w, const BareDateTime& d) {
    // The cast needs seconds that are not negative. A negative count would become a huge unsigned
    // number, which read_datetime refuses as past kLastSecond.
    w.varint(static_cast<std::uint64_t>(d.seconds));
    w.varint(d.nanos);
}

// A tag byte, then a payload whose shape depends on the tag; read_value switches on that same
// byte.
void write_value(Writer& w, const TypedValue& v) {
    switch (v.kind) {
        case TypedValue::Kind::Number: w.byte(code::Number); w.f64(v.number); return;
        case TypedValue::Kind::Str: w.byte(code::Str); w.text(v.text); return;
        case TypedValue::Kind::Duration:
            w.byte(code::Duration);
            // Both parts carry the sign: minus one and a half seconds is -1 and -500000000.
            // read_duration refuses parts of opposite signs.
            w.signed_varint(v.duration.seconds);
            w.signed_varint(v.duration.nanos);
            return;
        case TypedValue::Kind::DateTime: w.byte(code::DateTime); write_datetime(w, v.datetime); return;
        case TypedValue::Kind::Reference: w.byte(code::Reference); w.text(v.text); w.varint(v.id); return;
    }
}

// The pairs keep their order, and a name that occurs twice is written twice.
void write_pairs(Writer& w, const std::vector<std::pair<Name, double>>& pairs) {
    w.varint(pairs.size());
    for (const auto& [name, value] : pairs) {
        w.text(name.text);
        w.f64(value);
    }
}

// Subject, flags, attribute name if the subject is an attribute, then the bounds that are present.
// The flags come before the bounds because nothing else tells the reader which of them follow.
void write_condition(Writer& w, const Condition& c) {
    switch (c.subject) {
        case Condition::Subject::DemandDate: w.byte(code::DemandDate); break;
        case Condition::Subject::StartDate: w.byte(code::StartDate); break;
        case Condition::Subject::Quantity: w.byte(code::Quantity); break;
        case Condition::Subject::Attribute: w.byte(code::AttributeSubject); break;
        case Condition::Subject::Always: w.byte(code::Always); break;
    }
    w.byte(static_cast<std::uint8_t>((c.equality ? code::Equality : 0) | (c.lower ? code::HasLower : 0) |
                                     (c.upper ? code::HasUpper : 0)));
    if (c.subject == Condition::Subject::Attribute) w.text(c.attribute.text);
    if (c.lower) write_value(w, *c.lower);
    if (c.upper) write_value(w, *c.upper);
}

// This is the layout of a matrix row without its result. write_rows produces the same sequence
// from shared entries, so the two have to stay in step.
void write_row_entries(Writer& w, const std::vector<Condition>& conditions,
                       const std::vector<std::pair<Name, double>>& variables,
                       const std::vector<std::pair<Name, double>>& defaults) {
    w.varint(conditions.size());
    for (const Condition& c : conditions) write_condition(w, c);
    write_pairs(w, variables);
    write_pairs(w, defaults);
}

// A formula is stored as its code text and parsed again on loading. A null formula pointer is what
// marks a constant result.
void write_result(Writer& w, const MatrixRows::Result& result) {
    if (result.formula) {
        w.byte(code::FormulaResult);
        w.text(result.formula->code);
    } else {
        w.byte(code::ConstantResult);
        w.f64(result.constant);
    }
}

// Each entry a row may share is encoded once, into one buffer, and copied
// into every row that has it.
class EncodedEntries {
public:
    // Records where each encoding ends in bytes_. Offsets are kept rather than views because
    // bytes_ may move while it is still growing.
    template <class T, class Write>
    EncodedEntries(const std::vector<T>& entries, Write write) {
        Writer w(bytes_);
        ends_.reserve(entries.size());
        for (const T& entry : entries) {
            write(w, entry);
            ends_.push_back(bytes_.size());
        }
    }
    // Entry i runs from the end of the one before it to its own end. With encodings of 3, 5 and 4
    // bytes the ends are 3, 8 and 12, so entry 1 is the 5 bytes from offset 3. The index must be
    // that of an existing entry, and the view lasts no longer than this object.
    std::string_view operator[](std::uint32_t i) const noexcept {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_).substr(begin, ends_[i] - begin);
    }

private:
    std::string bytes_;
    std::vector<std::size_t> ends_;
};

// Encodes the distinct conditions, bindings and results first, then adds up the size of the rows,
// then assembles them by copying. A condition used by a thousand rows is encoded once and copied a
// thousand times.
void write_rows(Writer& w, const MatrixRows& rows) {
    const EncodedEntries conditions(rows.conditions, write_condition);
    const EncodedEntries bindings(rows.bindings, [](Writer& w, const MatrixRows::Binding& b) {
        w.text(b.name.text);
        w.f64(b.value);
    });
    const EncodedEntries results(rows.results, write_result);
    std::string& out = w.out();
    std::size_t size = 0;  // mostly exact: each count takes a byte
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (const std::uint32_t c : rows.conditions_of(r)) size += conditions[c].size();
        for (const std::uint32_t b : rows.bindings_of(r)) size += bindings[b].size();
        // The 3 stands for the counts of conditions, variables and defaults that every row
        // carries.
        size += 3 + results[rows.rows[r].result].size();
    }
    // The 10 extra bytes leave room for the count of rows. The size is a reservation and not a
    // limit: counts that take more than a byte merely make the string grow.
    out.reserve(out.size() + size + 10);
    w.varint(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::span<const std::uint32_t> row_conditions = rows.conditions_of(r);
        w.varint(row_conditions.size());
        // out is the string that w writes to, so direct appends and calls on w follow one another
        // in the output.
        for (const std::uint32_t c : row_conditions) out.append(conditions[c]);
        const std::span<const std::uint32_t> row_bindings = rows.bindings_of(r);
        // Variables and defaults share one list in the row, told apart by is_default, but are
        // written as two counted lists, variables first. A row that holds a, b as a default, and c
        // gives 2, a, c, then 1, b.
        for (const bool defaults : {false, true}) {
            w.varint(static_cast<std::size_t>(std::count_if(row_bindings.begin(), row_bindings.end(), [&](std::uint32_t b) {
                return rows.bindings[b].is_default == defaults;
            })));
            for (const std::uint32_t b : row_bindings)
                if (rows.bindings[b].is_default == defaults) out.append(bindings[b]);
        }
        out.append(results[rows.rows[r].result]);
    }
}

// The method goes into the snapshot as this text and comes back through parse_method, so a
// spelling changed here must still be one that parse_method accepts.
const char* rounding_method_name(RoundingMethod m) {
    switch (m) {
        case RoundingMethod::UP: return "UP";
        case RoundingMethod::DOWN: return "DOWN";
        case RoundingMethod::HALF_UP: return "HALF-UP";
    }
    return "";
}

// Reading ----------------------------------------------------------------

BareDateTime read_datetime(Reader& r) {
    BareDateTime d;
    const std::uint64_t seconds = r.varint();
    const std::uint64_t nanos = r.varint();
    // Python dates resolve to microseconds, so the nanoseconds must be a multiple of 1000:
    // 999999000 is the largest that passes. The seconds are compared while still unsigned, before
    // the cast could turn a huge value negative.
    if (seconds > static_cast<std::uint64_t>(kLastSecond) || nanos >= 1000000000 || nanos % 1000 != 0)
        Reader::fail("a date is out of range");
    d.seconds = static_cast<std::int64_t>(seconds);
    d.nanos = static_cast<std::uint32_t>(nanos);
    return d;
}

// The seconds and the fraction may not have opposite signs, so a duration has one pair of parts:
// half a second is 0 and 500000000, while 1 and -500000000 is refused. With zero seconds the
// fraction may have either sign.
BareTimeDelta read_duration(Reader& r) {
    BareTimeDelta d;
    d.seconds = r.signed_varint();
    const std::int64_t nanos = r.signed_varint();
    if (d.seconds < kShortestDuration || d.seconds > kLongestDuration || nanos <= -1000000000 ||
        nanos >= 1000000000 || nanos % 1000 != 0 || (d.seconds > 0 && nanos < 0) || (d.seconds < 0 && nanos > 0))
        Reader::fail("a duration is out of range");
    d.nanos = static_cast<std::int32_t>(nanos);
    return d;
}

TypedValue read_value(Reader& r) {
    switch (r.byte()) {
        case code::Number: return TypedValue::of_number(r.f64());
        case code::Str: return TypedValue::of_str(r.text());
        case code::Duration: return TypedValue::of_duration(read_duration(r));
        case code::DateTime: return TypedValue::of_datetime(read_datetime(r));
        case code::Reference: {
            ExternalObject ref;
            ref.name = r.text();
            ref.id = r.varint();
            return TypedValue::of_reference(std::move(ref));
        }
    }
    Reader::fail("unknown value kind");
}

std::vector<std::pair<Name, double>> read_pairs(Reader& r) {
    // The shortest pair takes 9 bytes: one for the length of an empty name and eight for the
    // double.
    std::vector<std::pair<Name, double>> pairs(r.count(9));
    for (auto& [name, value] : pairs) {
        name = Name(r.text());
        value = r.f64();
    }
    return pairs;
}

// Turns a parse failure into a refusal of the whole snapshot, with the parser's message kept in
// the error.
formulae::Formula parse(std::string_view code) {
    formulae::ParseOutcome parsed = formulae::from_code(code);
    if (!parsed.formula) Reader::fail("a formula does not parse: " + parsed.error);
    return std::move(*parsed.formula);
}

formulae::Formula read_formula(Reader& r) { return parse(r.text()); }

// Reads the index without checking that such a procedure exists. For a program that check comes
// when add_recorded passes the procedure to the VM.
SubProcedure read_sub(Reader& r) { return SubProcedure{r.varint()}; }

// A condition as the builders make it: through the same constructors, with
// dates and quantities of their own kinds.
Condition read_condition(Reader& r) {
    const std::uint8_t subject = r.byte();
    const std::uint8_t flags = r.byte();
    // Three flag bits are defined, so 7 is the largest byte they can form; a larger one has a bit
    // this reader does not know.
    if (subject > code::Always || flags > 7) Reader::fail("unknown condition");
    // This subject has no name and no bounds, so any flag set would announce data that the writer
    // does not produce.
    if (subject == code::Always) {
        if (flags != 0) Reader::fail("unknown condition");
        return Condition::always();
    }
    Name attribute;
    if (subject == code::AttributeSubject) attribute = Name(r.text());
    std::optional<TypedValue> lower, upper;
    if (flags & code::HasLower) lower = read_value(r);
    if (flags & code::HasUpper) upper = read_value(r);
    const bool equality = flags & code::Equality;
    // Of the flag bytes with the equality bit, 3 passes, while 1, 5 and 7 are refused: the value
    // has to be in lower and upper has to be empty. The branches below rely on this when they
    // dereference lower.
    if (equality && (!lower || upper)) Reader::fail("an equality condition has no value");
    // Run before a bound's datetime or number is used, since those fields have meaning only for
    // the matching kind. Attribute conditions skip it, because an attribute may be compared with a
    // value of any kind.
    const auto all_of_kind = [&](TypedValue::Kind kind) {
        if ((lower && lower->kind != kind) || (upper && upper->kind != kind)) Reader::fail("a condition's bound is of the wrong kind");
    };
    switch (subject) {
        case code::DemandDate:
        case code::StartDate: {
            all_of_kind(TypedValue::Kind::DateTime);
            const auto which = subject == code::DemandDate ? Condition::Subject::DemandDate : Condition::Subject::StartDate;
            if (equality) return Condition::date_is(which, lower->datetime);
            // A bound that was not written stays empty here and is passed on as absent, not as
            // some extreme date.
            std::optional<BareDateTime> lo, hi;
            if (lower) lo = lower->datetime;
            if (upper) hi = upper->datetime;
            return Condition::date_in_range(which, lo, hi);
        }
        case code::Quantity: {
            all_of_kind(TypedValue::Kind::Number);
            if (equality) return Condition::quantity_is(lower->number);
            std::optional<double> lo, hi;
            if (lower) lo = lower->number;
            if (upper) hi = upper->number;
            return Condition::quantity_in_range(lo, hi);
        }
        default:
            if (equality) return Condition::attribute_is(std::move(attribute), std::move(*lower));
            return Condition::attribute_in_range(std::move(attribute), std::move(lower), std::move(upper));
    }
}

// The counterpart of write_row_entries. Variables and defaults have the same encoding, so their
// order alone tells them apart.
RowEntries read_row_entries(Reader& r) {
    RowEntries row;
    // A condition takes at least two bytes, its subject and its flags.
    row.conditions.resize(r.count(2));
    for (Condition& c : row.conditions) c = read_condition(r);
    row.variables = read_pairs(r);
    row.defaults = read_pairs(r);
    return row;
}

// The entries of matrix rows, each read once. The encodings are
// self-delimiting, so bytes that begin with the whole encoding of an entry
// read before are that entry again: a row's entry is first compared with the
// entries lately read at the same place in a row (a price table's rows
// mostly repeat the row before, or one a few rows back), then decoded and
// looked up by its bytes. What a repeated entry costs is a comparison.
template <class Entry>
class EntryReader {
public:
    // The vector belongs to the caller and may be shared by several readers, which all number
    // their entries by their position in it.
    explicit EntryReader(std::vector<Entry>& entries) : entries_(entries) {}

    // Returns the index in entries_ of the entry that comes next and leaves the reader just past
    // it. The place is the entry's position within its row and selects which recent encodings are
    // tried first.
    template <class Read>
    std::uint32_t read(Reader& r, std::size_t place, Read read_entry) {
        // Places from 16 on have no recent list; their entries are decoded and looked up by bytes
        // each time.
        Recent* recent = place < kPlaces ? &recent_[place] : nullptr;
        if (recent != nullptr) {
            // Slots fill from the front, so the first one without an id ends the search.
            for (auto seen = recent->begin(); seen != recent->end() && seen->id != kNone; ++seen) {
                if (r.skip_if_next(seen->bytes)) {
                    // Moves the match to the front and keeps the order of the others: with A, B,
                    // C, D and a match on C the list becomes C, A, B, D. The encoding most
                    // recently seen is thus compared first.
                    std::rotate(recent->begin(), seen, seen + 1);
                    return recent->front().id;
                }
            }
        }
        const char* begin = r.position();
        Entry entry = read_entry(r);
        const std::string_view bytes(begin, static_cast<std::size_t>(r.position() - begin));
        // The id offered is the position the entry would take if it is new. If the bytes are
        // already known, the map keeps the earlier id and the entry just decoded is dropped.
        auto [it, added] = by_bytes_.try_emplace(bytes, static_cast<std::uint32_t>(entries_.size()));
        if (added) {
            if (entries_.size() >= MatrixRows::kMaxEntries) Reader::fail("a matrix has too many entries");
            entries_.push_back(std::move(entry));
        }
        if (recent != nullptr) {
            // Shifts the list back by one to free the front, so A, B, C, D becomes X, A, B, C and
            // the one unused for longest falls out. The copy has to run backward because the
            // source and target ranges overlap.
            std::copy_backward(recent->begin(), recent->end() - 1, recent->end());
            recent->front() = {it->second, bytes};
        }
        return it->second;
    }

private:
    static constexpr std::size_t kPlaces = 16;
    // Marks an unused slot. The search stops at it, so no real entry may ever have this id.
    static constexpr std::uint32_t kNone = 0xffffffffu;
    struct Seen {
        std::uint32_t id = kNone;
        std::string_view bytes;  // its encoding, in the snapshot read
    };
    using Recent = std::array<Seen, 4>;

    std::vector<Entry>& entries_;
    // The keys are views into the snapshot being read, not copies, so those bytes must outlive the
    // reader.
    std::unordered_map<std::string_view, std::uint32_t> by_bytes_;
    std::array<Recent, kPlaces> recent_{};
};

MatrixRows::Result read_result(Reader& r) {
    const std::uint8_t result = r.byte();
    if (result == code::FormulaResult) {
        formulae::Formula formula = parse(r.text_view());
        // A matrix row has no list of sub-procedures, so a formula that refers to one would have
        // nothing to refer to.
        if (formula.highest_sub_procedure != 0) Reader::fail("a matrix row's formula names sub-procedures");
        return {std::make_shared<const formulae::Formula>(std::move(formula)), 0.0};
    }
    if (result == code::ConstantResult) return {nullptr, r.f64()};
    Reader::fail("unknown matrix row result");
}

// Rows as MatrixProcedure.add_row makes them, with its checks.
MatrixRows read_rows(Reader& r) {
    MatrixRows rows;
    // A row takes at least 5 bytes: three counts, the result's tag and one byte for the length of
    // a formula.
    const std::size_t count = r.count(5);
    if (count > MatrixRows::kMaxEntries) Reader::fail("a matrix has too many rows");
    rows.rows.reserve(count);
    EntryReader conditions(rows.conditions);
    // Two readers over one vector. The encoding of a binding does not say whether it is a default,
    // so with a single reader a default x = 1 would match the bytes of a variable x = 1 and
    // receive its id, and with it the wrong is_default.
    EntryReader variables(rows.bindings), defaults(rows.bindings);
    EntryReader results(rows.results);
    // Makes the function that decodes one binding, with the flag fixed by the list being read,
    // since it is not in the bytes.
    const auto binding = [](bool is_default) {
        return [is_default](Reader& r) {
            MatrixRows::Binding b;
            b.name = Name(r.text());
            b.value = r.f64();
            b.is_default = is_default;
            return b;
        };
    };
    for (std::size_t row = 0; row < count; ++row) {
        const std::size_t cells = r.count(2);
        for (std::size_t i = 0; i < cells; ++i) rows.add_condition(conditions.read(r, i, read_condition));
        for (const bool is_default : {false, true}) {
            EntryReader<MatrixRows::Binding>& kind = is_default ? defaults : variables;
            const std::size_t n = r.count(9);
            for (std::size_t i = 0; i < n; ++i) rows.add_binding(kind.read(r, i, binding(is_default)));
        }
        // Results are all read at place 0, so a row's result is first compared with the last four
        // different ones. end_row comes after the row's conditions and bindings have been added.
        rows.end_row(results.read(r, 0, read_result));
    }
    // The checks in EntryReader limit the distinct entries; this one limits the references to
    // them, summed over all rows with repeats counted.
    if (rows.row_conditions.size() > MatrixRows::kMaxEntries || rows.row_bindings.size() > MatrixRows::kMaxEntries)
        Reader::fail("a matrix has too many entries");
    return rows;
}

// One procedure as its builder makes it from the same arguments.
Procedure read_procedure(Reader& r) {
    // The kind byte decides how the rest is read. Where r is read inside braces, C++ evaluates the
    // initializers from left to right, so the order of the fields there is also the order of the
    // bytes; parentheses would not guarantee that.
    const std::uint8_t kind = r.byte();
    switch (kind) {
        case code::Constant: return kinds::ReturnConstant{r.f64()};
        case code::Undefined: {
            kinds::ReturnUndefined p;
            // The flag keeps a missing title distinct from an empty one.
            if (r.flag()) p.title = r.text();
            return p;
        }
        case code::Attribute: return kinds::GetAttribute{Name(r.text())};
        case code::Variable: {
            Name name(r.text());
            return kinds::GetVariable{std::move(name), r.f64()};
        }
        case code::Round: {
            const std::uint8_t digits = r.byte();
            // The method is stored as text, so an unknown one is noticed here, before the
            // sub-procedure's index is read.
            const std::optional<RoundingMethod> method = parse_method(r.text());
            if (!method) Reader::fail("unknown rounding method");
            return kinds::Round{digits, *method, read_sub(r)};
        }
        case code::Ceil: return kinds::Ceil{read_sub(r)};
        case code::Floor: return kinds::Floor{read_sub(r)};
        case code::SetEnv:
        case code::SetFallback: {
            // Both kinds have the same layout, so the arguments are read before the kind is looked
            // at.
            Bindings environment(read_pairs(r));
            if (kind == code::SetFallback) return kinds::SetFallback{std::move(environment), read_sub(r)};
            return kinds::SetEnv{std::move(environment), read_sub(r)};
        }
        case code::Branch:
        case code::BacktrackingBranch: {
            std::vector<Branch> branches(r.count(2));
            for (Branch& b : branches) {
                b.condition = read_condition(r);
                b.sub_procedure = read_sub(r);
            }
            if (kind == code::BacktrackingBranch) return kinds::MatchBacktrackingBranch{std::move(branches)};
            return kinds::MatchBranch{std::move(branches)};
        }
        case code::Formula: {
            // The formula's code comes first, followed by its sub-procedures in their order, each
            // an index of at least one byte.
            formulae::Formula formula = read_formula(r);
            std::vector<SubProcedure> subs(r.count(1));
            for (SubProcedure& s : subs) s = read_sub(r);
            return kinds::Formula{std::move(formula), std::move(subs)};
        }
        case code::Identity: return kinds::Identity{read_sub(r)};
        case code::Matrix: return kinds::Matrix{MatrixTable::from_rows(read_rows(r))};
    }
    Reader::fail("unknown procedure kind");
}

// Runs the checks of the frame, then the given reader, then the check that nothing is left over.
// Only Malformed becomes an error text; any other exception, such as a failed allocation, passes
// through to the caller.
template <class T, class Read>
Loaded<T> load(Content content, std::string_view bytes, Read&& read) {
    Loaded<T> loaded;
    try {
        std::uint8_t version = 0;
        Reader r(unframe(content, bytes, &version));
        // A reader whose layout depends on the format version takes it as a second argument, as
        // load_program's does; the row and matrix readers take the Reader alone.
        if constexpr (std::is_invocable_v<Read, Reader&, std::uint8_t>)
            loaded.value = read(r, version);
        else
            loaded.value = read(r);
        if (r.left() != 0) Reader::fail("bytes follow the end of the data");
    } catch (const Malformed& m) {
        // The value may already be set when leftover bytes are found, so it is cleared: a result
        // never has both a value and an error.
        loaded.value.reset();
        loaded.error = m.message;
    }
    return loaded;
}

}  // namespace

// Accepts exactly well-formed UTF-8, with empty text counted as valid. The bytes C3 A9 give 3 * 64
// + 41 = 233, which is at least 0x80 and so passes.
bool valid_utf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        if (end - p >= 8) {  // mostly ASCII: eight bytes at a time
            // Copied with memcpy because p need not be aligned for a 64-bit read. The mask tests
            // the top bit of all eight bytes, so byte order does not matter.
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t n;
        char32_t cp, min;
        // min is the smallest code point that needs n bytes. It rules out overlong forms: C0 80
        // decodes to 0, which is below 0x80.
        if ((c & 0xe0) == 0xc0) { n = 2; cp = c & 0x1f; min = 0x80; }
        else if ((c & 0xf0) == 0xe0) { n = 3; cp = c & 0x0f; min = 0x800; }
        else if ((c & 0xf8) == 0xf0) { n = 4; cp = c & 0x07; min = 0x10000; }
        else return false;
        // Has to come before the loop, which would otherwise read past the end when a sequence is
        // cut short.
        if (static_cast<std::size_t>(end - p) < n) return false;
        for (std::size_t i = 1; i < n; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3f);
        }
        // Beyond overlong forms, this refuses the surrogates and anything above the last code
        // point: F4 90 80 80 decodes to 0x110000, one too many.
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        p += n;
    }
    return true;
}

// The frame adds 10 bytes: version, content and an eight-byte checksum, so a payload of 3 bytes
// becomes 13.
std::string framed(Content content, std::string_view payload, std::uint8_t version) {
    std::string out;
    out.reserve(payload.size() + 10);
    Writer w(out);
    w.byte(version);
    w.byte(static_cast<std::uint8_t>(content));
    out.append(payload);
    // The checksum is computed before it is appended, so it covers the version, the content byte
    // and the payload but not itself.
    w.u64(checksum(out));
    return out;
}

// Returns a view of the payload inside bytes, so the caller must keep those alive while reading
// it. The version is checked before the length and the checksum, so data from a newer format is
// reported as such even if its frame differs.
std::string_view unframe(Content content, std::string_view bytes, std::uint8_t* version_read) {
    if (bytes.empty()) Reader::fail("no data");
    const auto version = static_cast<std::uint8_t>(bytes[0]);
    if (version_read != nullptr) *version_read = version;
    if (version > kFormatVersion)
        Reader::fail("format version " + std::to_string(version) + " is newer than version " +
                     std::to_string(kFormatVersion) + ", the newest this module reads");
    if (version == 0) Reader::fail("unknown format version 0");
    if (bytes.size() < 10) Reader::fail("the data ends early");
    if (static_cast<std::uint8_t>(bytes[1]) != static_cast<std::uint8_t>(content)) Reader::fail("not the expected kind of data");
    // Of 13 bytes the last 8 are the checksum and the first 11 the body; without the two leading
    // bytes, 3 bytes of payload remain.
    const std::string_view body = bytes.substr(0, bytes.size() - 8);
    Reader tail(bytes.substr(bytes.size() - 8));
    if (tail.u64() != checksum(body)) Reader::fail("the checksum does not match (truncated or corrupted data)");
    return body.substr(2);
}

// Writes the kind byte and then the arguments in the order in which read_procedure takes them.
// Sub-procedures are written as indices, not as nested sources. A matrix throws std::logic_error.
std::string source_of(const Procedure& built) {
    std::string out;
    Writer w(out);
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, kinds::ReturnConstant>) {
                w.byte(code::Constant);
                w.f64(p.value);
            } else if constexpr (std::is_same_v<P, kinds::ReturnUndefined>) {
                w.byte(code::Undefined);
                w.byte(p.title ? 1 : 0);
                if (p.title) w.text(*p.title);
            } else if constexpr (std::is_same_v<P, kinds::GetAttribute>) {
                w.byte(code::Attribute);
                w.text(p.attribute.text);
            } else if constexpr (std::is_same_v<P, kinds::GetVariable>) {
                w.byte(code::Variable);
                w.text(p.variable.text);
                w.f64(p.default_value);
            } else if constexpr (std::is_same_v<P, kinds::Round>) {
                w.byte(code::Round);
                w.byte(p.digits);
                w.text(rounding_method_name(p.method));
                w.varint(p.sub_procedure.index);
            } else if constexpr (std::is_same_v<P, kinds::Ceil> || std::is_same_v<P, kinds::Floor> ||
                                 std::is_same_v<P, kinds::Identity>) {
                w.byte(std::is_same_v<P, kinds::Ceil> ? code::Ceil
                       : std::is_same_v<P, kinds::Floor> ? code::Floor
                                                         : code::Identity);
                w.varint(p.sub_procedure.index);
            } else if constexpr (std::is_same_v<P, kinds::SetEnv> || std::is_same_v<P, kinds::SetFallback>) {
                w.byte(std::is_same_v<P, kinds::SetEnv> ? code::SetEnv : code::SetFallback);
                write_pairs(w, p.environment.entries());
                w.varint(p.sub_procedure.index);
            } else if constexpr (std::is_same_v<P, kinds::MatchBranch> ||
                                 std::is_same_v<P, kinds::MatchBacktrackingBranch>) {
                w.byte(std::is_same_v<P, kinds::MatchBranch> ? code::Branch : code::BacktrackingBranch);
                w.varint(p.branches.size());
                for (const Branch& b : p.branches) {
                    write_condition(w, b.condition);
                    w.varint(b.sub_procedure.index);
                }
            } else if constexpr (std::is_same_v<P, kinds::Formula>) {
                w.byte(code::Formula);
                w.text(p.formula.code);
                w.varint(p.sub_procedures.size());
                for (const SubProcedure& s : p.sub_procedures) w.varint(s.index);
            } else {
                // Stops the build when a kind of procedure is added without a branch of its own,
                // instead of letting it reach the throw at run time.
                static_assert(std::is_same_v<P, kinds::Matrix>);
                throw std::logic_error("a matrix's source is its rows: use source_of_matrix");
            }
        },
        built);
    return out;
}

// The bytes are those of a matrix snapshot's payload with the kind byte in front, so that
// read_procedure can tell it from other procedures.
std::string source_of_matrix(const MatrixRows& rows) {
    std::string out;
    Writer w(out);
    w.byte(code::Matrix);
    write_rows(w, rows);
    return out;
}

// A record is the index followed by the source. The source must not be a view into
// sources.records, since the reserve below may move that string.
std::optional<VMError> add_recorded(VM& vm, ProgramSources& sources, ProcedureIndex index, Procedure procedure,
                                    std::string_view source) {
    std::string head;
    Writer(head).varint(index);
    // Room first (growing geometrically), so that nothing can fail once the
    // registry holds the procedure.
    std::string& records = sources.records;
    const std::size_t needed = records.size() + head.size() + source.size();
    // At least doubles the capacity when it runs out: with a capacity of 1000 and 1010 needed,
    // 2000 is reserved. Reserving just what is needed could copy all records again on every add.
    if (needed > records.capacity()) records.reserve(std::max(needed, 2 * records.capacity()));
    if (std::optional<VMError> error = vm.add_procedure(index, std::move(procedure))) return error;
    // Both appends fit in the room reserved above, so they do not allocate and cannot leave a
    // procedure registered without its record.
    records.append(head).append(source);
    ++sources.count;
    return std::nullopt;
}

std::string program_bytes(const ProgramSources& sources, const ProcedureNames* names) {
    std::string payload;
    payload.reserve(sources.records.size() + 10);
    Writer w(payload);
    w.varint(sources.count);
    payload.append(sources.records);
    // Without names nothing follows the records, and the version is the one framed uses by
    // default. A list of names raises it to kNamesVersion, which is how load_program knows to look
    // for one.
    if (names == nullptr || names->empty()) return framed(Content::Program, payload);
    w.varint(names->size());
    for (const auto& [index, name] : *names) {
        w.varint(index);
        w.text(name);
    }
    return framed(Content::Program, payload, kNamesVersion);
}

Loaded<LoadedProgram> load_program(std::string_view bytes) {
    return load<LoadedProgram>(Content::Program, bytes, [](Reader& r, std::uint8_t version) {
        const std::size_t count = r.count(2);
        LoadedProgram program;
        // Caps the size passed to the VM at 1048576 whatever count the data states; the loop still
        // adds every procedure.
        program.vm = VM(std::min<std::size_t>(count, 1 << 20));
        // The records are rebuilt from the bytes that follow, so what is left to read is enough
        // room for them, with the names as surplus.
        program.sources.records.reserve(r.left());
        for (std::size_t i = 0; i < count; ++i) {
            const ProcedureIndex index = r.varint();
            // Taken after the index, because add_recorded writes the index itself.
            const char* begin = r.position();
            Procedure procedure = read_procedure(r);
            const std::string_view source(begin, static_cast<std::size_t>(r.position() - begin));
            if (std::optional<VMError> error = add_recorded(program.vm, program.sources, index, std::move(procedure), source)) {
                if (error->kind == VMError::Kind::DuplicatedProcedure)
                    Reader::fail("procedure " + std::to_string(index) + " is added twice");
                Reader::fail("procedure " + std::to_string(index) + " names procedure " + std::to_string(error->index) +
                             ", which is not added before it");
            }
            // Overwritten on every pass, so the last procedure added remains as the entry; with a
            // count of 0 it keeps its initial 0.
            program.entry = index;
        }
        if (version >= kNamesVersion) {
            // Written only when there are names, each once, by increasing index.
            const std::size_t names = r.count(2);
            if (names == 0) Reader::fail("a list of procedure names is empty");
            for (std::size_t i = 0; i < names; ++i) {
                const ProcedureIndex index = r.varint();
                // The map's last key is the largest so far. Requiring a strictly larger index also
                // refuses a second name for the same procedure.
                if (!program.names.empty() && index <= program.names.rbegin()->first)
                    Reader::fail("procedure names are not in increasing order of index");
                if (!program.vm.has_procedure(index))
                    Reader::fail("a name is given to procedure " + std::to_string(index) + ", which is not added");
                // The order just checked puts the new name at the end, so the hint is exact and
                // the map need not search.
                program.names.emplace_hint(program.names.end(), index, r.text());
            }
        }
        return program;
    });
}

std::string row_bytes(const RowEntries& row) {
    std::string payload;
    Writer w(payload);
    write_row_entries(w, row.conditions, row.variables, row.defaults);
    return framed(Content::MatrixRow, payload);
}

Loaded<RowEntries> load_row(std::string_view bytes) {
    return load<RowEntries>(Content::MatrixRow, bytes, read_row_entries);
}

// Has no kind byte, unlike source_of_matrix, because the content byte of the frame already says
// that this is a matrix.
std::string matrix_bytes(const MatrixRows& rows) {
    std::string payload;
    Writer w(payload);
    write_rows(w, rows);
    return framed(Content::MatrixProcedure, payload);
}

Loaded<MatrixRows> load_matrix(std::string_view bytes) {
    return load<MatrixRows>(Content::MatrixProcedure, bytes, read_rows);
}

}  // namespace quorvel::snapshot
