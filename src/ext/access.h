// The per-object access guard: any number of shared holders or one
// exclusive holder. A request that conflicts with the current holders fails
// at once with RuntimeError; nothing ever waits.
#pragma once

#include <atomic>

#include "ext/py.h"

namespace quorvel {

class AccessGuard {
public:
    bool try_shared() noexcept {
        int s = state_.load(std::memory_order_relaxed);
        while (s >= 0) {
            if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return true;
        }
        return false;
    }
    void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
    bool try_exclusive() noexcept {
        int expected = 0;
        return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
    }
    void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

private:
    std::atomic<int> state_{0};  // > 0: shared holders; -1: one exclusive holder
};

// Scoped holds; the constructors raise RuntimeError on a conflict.
class SharedAccess {
public:
    SharedAccess(AccessGuard& guard, const char* type_name) : guard_(guard) {
        if (!guard.try_shared()) {
            PyErr_Format(PyExc_RuntimeError, "%s is being modified and cannot be used at the same time", type_name);
            py::raise();
        }
    }
    ~SharedAccess() { guard_.release_shared(); }
    SharedAccess(const SharedAccess&) = delete;
    SharedAccess& operator=(const SharedAccess&) = delete;

private:
    AccessGuard& guard_;
};

class ExclusiveAccess {
public:
    ExclusiveAccess(AccessGuard& guard, const char* type_name) : guard_(guard) {
        if (!guard.try_exclusive()) {
            PyErr_Format(PyExc_RuntimeError, "%s is in use and cannot be modified at the same time", type_name);
            py::raise();
        }
    }
    ~ExclusiveAccess() { guard_.release_exclusive(); }
    ExclusiveAccess(const ExclusiveAccess&) = delete;
    ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;

private:
    AccessGuard& guard_;
};

}  // namespace quorvel
