/*
 * Turns the annotations of a batch's results into a dictionary-encoded column, and wraps that
 * column as a Python sequence that Arrow consumers can import without copying. encode_reasons
 * builds an immutable Reasons with plain C++ containers; new_reason_column then makes the Python
 * object around it, with its texts decoded once into a tuple. Row access, `categories` and `codes`
 * read that object, while an Arrow export takes its own shared reference to the same Reasons, so
 * exported buffers outlive the column. init_reason_column_type has to run before the first column
 * is made.
 */
#include "ext/reason_column.h"

#include <limits>
#include <new>
#include <unordered_map>

#include "ext/arrow_export.h"
#include "ext/types.h"

namespace quorvel {

// ---------------------------------------------------------------------------
// Encoding

namespace {

// An annotation as the engine carries it: equal keys give equal texts (a
// title and a name are compared by address, so two procedures with the same
// name give two keys, which the texts then merge).
struct AnnotationKey {
    // The three members together decide equality. Rows of one annotation and one text pointer
    // share a key, and `number` tells them apart just for IndexError.
    Annotation annotation;
    const std::string* text;
    std::uint64_t number;
    bool operator==(const AnnotationKey&) const = default;
};

// Different keys may share a hash, which costs a comparison but merges nothing, since the map
// still tests equality. The multiplication spreads small numbers over the high bits before the
// parts are combined.
struct AnnotationKeyHash {
    std::size_t operator()(const AnnotationKey& k) const noexcept {
        return std::hash<const void*>()(k.text) ^ (k.number * 0x9e3779b97f4a7c15ULL) ^
               static_cast<std::size_t>(k.annotation);
    }
};

}  // namespace

// Two maps work in sequence: by_key avoids building a text for an annotation already met, and
// by_text gives one code to different keys whose texts agree. Rows with reasons A, none, A, B, A
// give codes 0, -1, 0, 1, 0, null_count 1 and a first validity byte of 1 + 4 + 8 + 16 = 29.
std::shared_ptr<const Reasons> encode_reasons(const ProcessResult* results, std::size_t count) {
    auto reasons = std::make_shared<Reasons>();
    reasons->length = static_cast<std::int64_t>(count);
    // At least one element is kept even for zero rows, so that codes.data() is not null when
    // exported. Rows start at -1, so the loop can skip those without a reason.
    reasons->codes.assign(count > 0 ? count : 1, -1);
    reasons->validity.assign(count / 8 + 1, 0);
    // Arrow offsets have one more element than there are texts. Texts "ab" and "c" give 0, 2, 3.
    reasons->offsets.push_back(0);
    std::unordered_map<AnnotationKey, std::int32_t, AnnotationKeyHash> by_key;
    std::unordered_map<std::string, std::int32_t> by_text;
    AnnotationKey last{};
    std::int32_t last_code = -1;
    for (std::size_t i = 0; i < count; ++i) {
        const ProcessResult& r = results[i];
        if (!r.has_annotation()) {
            ++reasons->null_count;
            continue;
        }
        // The number is set to 0 for other annotations, so that rows differing just in a number
        // their key ignores still share one entry.
        const AnnotationKey key{r.annotation, r.text, r.annotation == Annotation::IndexError ? r.number : 0};
        // Unpriced rows mostly come in runs of one reason.
        if (last_code < 0 || !(key == last)) {
            // The 0 is a placeholder, replaced by the real code below before anything reads it.
            auto [at, added] = by_key.try_emplace(key, 0);
            if (added) {
                std::string text = r.annotation_text();
                auto [place, new_text] = by_text.try_emplace(text, static_cast<std::int32_t>(reasons->texts.size()));
                if (new_text) {
                    constexpr auto kLongest = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
                    // Offsets are 32-bit, so the joined texts must not pass 2147483647 bytes. The
                    // test comes before the append, which keeps the narrowing cast below exact.
                    if (reasons->data.size() + text.size() > kLongest) throw std::length_error("reasons too long");
                    reasons->data += text;
                    reasons->offsets.push_back(static_cast<std::int32_t>(reasons->data.size()));
                    reasons->texts.push_back(std::move(text));
                }
                at->second = place->second;
            }
            // Rows without a reason leave `last` alone, so a run goes on across them without
            // another lookup.
            last = key;
            last_code = at->second;
        }
        reasons->codes[i] = last_code;
        // Bits count from the lowest: row 10 sets bit 2 of byte 1, which adds 4 to that byte.
        reasons->validity[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
    return reasons;
}

// ---------------------------------------------------------------------------
// Export through the Arrow C data interface. The structs own a reference to
// the reasons and may be released on any thread, without the interpreter.

namespace {

// Lives on the heap because the outer schema points at `dictionary` after export_schema has
// returned. The outer struct itself belongs to the consumer and is not freed here.
struct ExportedSchema {
    ArrowSchema dictionary;
};

void release_schema(ArrowSchema* schema) {
    auto* exported = static_cast<ExportedSchema*>(schema->private_data);
    // A null release means the dictionary is already released, so it must not be released again.
    // This has to happen before the delete, which frees the struct holding it.
    if (exported->dictionary.release != nullptr) exported->dictionary.release(&exported->dictionary);
    delete exported;
    schema->release = nullptr;
}

// Everything the exported array points to: the pointer tables are stored here, and the shared
// reference keeps the vectors behind them alive until release_array deletes this struct.
struct ExportedArray {
    std::shared_ptr<const Reasons> reasons;
    const void* buffers[2];
    const void* dictionary_buffers[3];
    ArrowArray dictionary;
};

void release_array(ArrowArray* array) {
    auto* exported = static_cast<ExportedArray*>(array->private_data);
    if (exported->dictionary.release != nullptr) exported->dictionary.release(&exported->dictionary);
    delete exported;
    array->release = nullptr;
}

void export_schema(ArrowSchema* out) {
    auto* exported = new ExportedSchema;
    // The outer format "i" gives the int32 index type and this inner "u" the utf8 values. Its
    // release has nothing to free, since the memory goes with the ExportedSchema.
    exported->dictionary = ArrowSchema{"u", "", nullptr, ARROW_FLAG_NULLABLE, 0, nullptr, nullptr,
                                       release_nothing<ArrowSchema>, nullptr};
    *out = ArrowSchema{"i", "", nullptr, ARROW_FLAG_NULLABLE, 0, nullptr, &exported->dictionary, release_schema,
                       exported};
}

void export_array(const std::shared_ptr<const Reasons>& reasons, ArrowArray* out) {
    auto* exported = new ExportedArray{reasons, {}, {}, {}};
    // Arrow allows a null validity buffer when there are no nulls, which lets consumers skip the
    // bitmap.
    exported->buffers[0] = reasons->null_count > 0 ? reasons->validity.data() : nullptr;
    exported->buffers[1] = reasons->codes.data();
    exported->dictionary_buffers[0] = nullptr;
    exported->dictionary_buffers[1] = reasons->offsets.data();
    exported->dictionary_buffers[2] = reasons->data.data();
    exported->dictionary = ArrowArray{static_cast<std::int64_t>(reasons->texts.size()), 0, 0, 3, 0,
                                      exported->dictionary_buffers, nullptr, nullptr, release_nothing<ArrowArray>,
                                      nullptr};
    *out = ArrowArray{reasons->length, reasons->null_count, 0, 2, 0, exported->buffers, nullptr,
                      &exported->dictionary, release_array, exported};
}

// ---------------------------------------------------------------------------
// The Python type

struct ReasonColumnObject {
    PyObject_HEAD
    std::shared_ptr<const Reasons> reasons;
    PyObject* texts;  // a tuple of str, by code
};

ReasonColumnObject* as_column(PyObject* o) { return reinterpret_cast<ReasonColumnObject*>(o); }

// The memory came from Python, so tp_free runs no C++ destructor. The shared pointer, built by
// placement new in new_reason_column, must be destroyed by hand before the memory goes.
void column_dealloc(PyObject* self) {
    Py_XDECREF(as_column(self)->texts);
    as_column(self)->reasons.~shared_ptr();
    Py_TYPE(self)->tp_free(self);
}

Py_ssize_t column_length(PyObject* self) { return static_cast<Py_ssize_t>(as_column(self)->reasons->length); }

// Python adds the length to a negative index before calling this slot, so column[-1] of 5 rows
// arrives as 4. The IndexError past the end is also what stops iteration, which goes through this
// slot.
PyObject* column_item(PyObject* self, Py_ssize_t i) {
    const Reasons& reasons = *as_column(self)->reasons;
    if (i < 0 || i >= reasons.length) {
        PyErr_SetString(PyExc_IndexError, "ReasonColumn index out of range");
        return nullptr;
    }
    const std::int32_t code = reasons.codes[static_cast<std::size_t>(i)];
    PyObject* item = code < 0 ? Py_None : PyTuple_GET_ITEM(as_column(self)->texts, code);
    Py_INCREF(item);
    return item;
}

PyObject* column_repr(PyObject* self) {
    const Reasons& reasons = *as_column(self)->reasons;
    return PyUnicode_FromFormat("<quorvel.ReasonColumn: %lld rows, %lld with a reason, %zd distinct>",
                                static_cast<long long>(reasons.length),
                                static_cast<long long>(reasons.length - reasons.null_count),
                                PyTuple_GET_SIZE(as_column(self)->texts));
}

// Returns a fresh list at each access, so a caller who changes it leaves the column's tuple as it
// was.
PyObject* column_categories(PyObject* self, void*) { return PySequence_List(as_column(self)->texts); }

// Copies the codes into a bytes object first. The memoryview keeps those bytes alive by itself,
// stays valid after the column is gone, and is read-only. The cast makes its items C ints instead
// of single bytes.
PyObject* column_codes(PyObject* self, void*) {
    return py::guarded([&]() -> PyObject* {
        const Reasons& reasons = *as_column(self)->reasons;
        const py::Ref bytes = py::Ref::steal(PyBytes_FromStringAndSize(
            reinterpret_cast<const char*>(reasons.codes.data()),
            static_cast<Py_ssize_t>(static_cast<std::size_t>(reasons.length) * sizeof(std::int32_t))));
        const py::Ref view = py::Ref::steal(PyMemoryView_FromObject(bytes.get()));
        return PyObject_CallMethod(view.get(), "cast", "s", "i");
    });
}

void export_column(PyObject* self, ArrowSchema* schema, ArrowArray* array) {
    export_schema(schema);
    export_array(as_column(self)->reasons, array);
}

// The slots are positional: length is the first and item the fourth. With no contains slot, `in`
// compares row by row.
PySequenceMethods column_sequence = {
    column_length, nullptr, nullptr, column_item, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

constexpr py::Method kArrowCArray = arrow_c_array_method<export_column>(
    "The column through the Arrow PyCapsule interface: dictionary<int32, utf8>,\n"
    "null where a row has no reason.");

PyMethodDef column_methods[] = {
    py::method_def<kArrowCArray>(),
    py::kEndOfMethods,
};

PyGetSetDef column_getset[] = {
    {"categories", column_categories, nullptr, "The distinct reasons, in order of first appearance.", nullptr},
    {"codes", column_codes, nullptr,
     "By row, the position of its reason in `categories`, or -1 (a memoryview of C ints).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject ReasonColumnType = blank_type();

void init_reason_column_type() {
    PyTypeObject& t = ReasonColumnType;
    t.tp_name = "quorvel.ReasonColumn";
    t.tp_basicsize = sizeof(ReasonColumnObject);
    // The type does not take part in cyclic garbage collection: its one Python member is a tuple
    // of str, which cannot form a cycle. A member that could refer back would need that support
    // added.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "Why each row of a batch or a table has no price: a sequence of str (the\n"
        "annotation of the row's undefined result) or None (a price, or no\n"
        "annotation). Arrow\n"
        "consumers import it as a dictionary-encoded column; `categories` and\n"
        "`codes` give the same encoding to any other library.";
    t.tp_dealloc = column_dealloc;
    t.tp_repr = column_repr;
    t.tp_as_sequence = &column_sequence;
    t.tp_methods = column_methods;
    t.tp_getset = column_getset;
    if (PyType_Ready(&t) < 0) py::raise();
}

// The tuple is filled before the object is allocated, so a failed decode drops just the tuple.
// After the allocation both members are set without a step that can fail, and column_dealloc never
// meets a half-built object.
py::Ref new_reason_column(std::shared_ptr<const Reasons> reasons) {
    py::Ref texts = py::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(reasons->texts.size())));
    for (std::size_t i = 0; i < reasons->texts.size(); ++i) {
        const std::string& text = reasons->texts[i];
        // Malformed UTF-8 becomes replacement characters instead of an error, so an odd text
        // cannot make the whole column unavailable.
        PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
        if (s == nullptr) py::raise();
        // The tuple takes over the reference to `s`, which therefore needs no release here.
        PyTuple_SET_ITEM(texts.get(), static_cast<Py_ssize_t>(i), s);
    }
    auto* o = allocate<ReasonColumnObject>(&ReasonColumnType);
    new (&o->reasons) std::shared_ptr<const Reasons>(std::move(reasons));
    o->texts = texts.release();
    return py::Ref::steal(reinterpret_cast<PyObject*>(o));
}

}  // namespace quorvel
