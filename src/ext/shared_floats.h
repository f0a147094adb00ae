// Python floats for a batch's results, shared between equal results.
//
// A price list has far fewer prices than it prices demands, so most results
// of a batch repeat an earlier one. Handing out the same (immutable) float
// object for the same value saves making a new object per result, and keeps
// the result list of a million demands from holding a million floats. Values
// are told apart by their bits, so -0.0, 0.0 and NaN payloads stay distinct.
#pragma once

#include <Python.h>

#include <bit>
#include <cstdint>
#include <memory>

namespace quorvel {

class SharedFloats {
public:
    // Room for up to `expected` distinct values, at most some thousands.
    explicit SharedFloats(std::size_t expected) {
        while (size_ < expected && size_ < kMaxSize) size_ *= 2;
        slots_ = std::make_unique<Slot[]>(size_);
    }
    ~SharedFloats() {
        for (std::size_t i = 0; i < size_; ++i) Py_XDECREF(slots_[i].object);
    }
    SharedFloats(const SharedFloats&) = delete;
    SharedFloats& operator=(const SharedFloats&) = delete;

    // A new reference to a float of `value`, or nullptr with a Python error set.
    PyObject* get(double value) {
        const auto bits = std::bit_cast<std::uint64_t>(value);
        Slot& slot = slots_[mix(bits) & (size_ - 1)];
        if (slot.object == nullptr || slot.bits != bits) {
            PyObject* made = PyFloat_FromDouble(value);
            if (made == nullptr) return nullptr;
            Py_XDECREF(slot.object);  // a value seen before is simply made again
            slot = {bits, made};
        }
        Py_INCREF(slot.object);
        return slot.object;
    }

private:
    // Round prices often differ only in their high bits: mix them all in.
    static std::uint64_t mix(std::uint64_t h) noexcept {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 33;
        return h;
    }

    struct Slot {
        std::uint64_t bits = 0;
        PyObject* object = nullptr;  // owned
    };
    static constexpr std::size_t kMaxSize = 1 << 14;
    std::size_t size_ = 16;
    std::unique_ptr<Slot[]> slots_;
};

}  // namespace quorvel
