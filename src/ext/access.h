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

// A scoped hold on a guard, recorded on its thread's stack of holds: a
// child made by fork() has only the forking thread, so it releases the holds
// of every other thread (a batch, or a conversion that let the interpreter
// lock go), which would otherwise never end there.
class Hold {
public:
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

protected:
    // Raises RuntimeError with `conflict` (naming the type) when the guard
    // refuses the hold.
    Hold(AccessGuard& guard, bool exclusive, const char* conflict, const char* type_name);
    ~Hold();

private:
    friend struct ThreadHolds;
    AccessGuard& guard_;
    const bool exclusive_;
    Hold* below_;
};

class SharedAccess : Hold {
public:
    SharedAccess(AccessGuard& guard, const char* type_name)
        : Hold(guard, false, "%s is being modified and cannot be used at the same time", type_name) {}
};

class ExclusiveAccess : Hold {
public:
    ExclusiveAccess(AccessGuard& guard, const char* type_name)
        : Hold(guard, true, "%s is in use and cannot be modified at the same time", type_name) {}
};

}  // namespace quorvel
