// The Arrow C data and C stream interfaces: the structs a producer hands
// over, copied from the Arrow format's documentation (they are a stable ABI
// meant to be copied into consumers), and owners that release them once.
#pragma once

#include <cstdint>
#include <utility>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);
    void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
    int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
    int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
    const char* (*get_last_error)(struct ArrowArrayStream*);
    void (*release)(struct ArrowArrayStream*);
    void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE
}

namespace quorvel::arrow {

// Owns one released-once Arrow struct: moved into on import, released when
// the owner goes (a struct whose release is null is already released).
template <class Struct>
class Owned {
public:
    Owned() noexcept { value_.release = nullptr; }
    // Takes the struct over and marks the source released, as the interface
    // prescribes for a move.
    explicit Owned(Struct* source) noexcept : value_(*source) { source->release = nullptr; }
    Owned(Owned&& o) noexcept : value_(o.value_) { o.value_.release = nullptr; }
    Owned& operator=(Owned&& o) noexcept {
        if (this != &o) {
            reset();
            value_ = o.value_;
            o.value_.release = nullptr;
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    void reset() noexcept {
        if (value_.release != nullptr) value_.release(&value_);
        value_.release = nullptr;
    }
    Struct* get() noexcept { return &value_; }
    const Struct* get() const noexcept { return &value_; }
    const Struct& operator*() const noexcept { return value_; }
    const Struct* operator->() const noexcept { return &value_; }
    bool released() const noexcept { return value_.release == nullptr; }

private:
    Struct value_;
};

using OwnedSchema = Owned<ArrowSchema>;
using OwnedArray = Owned<ArrowArray>;
using OwnedStream = Owned<ArrowArrayStream>;

}  // namespace quorvel::arrow
