// The record of which thread holds what, kept so that a forked child can
// release the holds of the threads it does not have.
#include "access.h"

#include <pthread.h>

#include <mutex>

namespace quorvel {

// One per thread that ever held access; linked into a process-wide list.
struct ThreadHolds {
    Hold* top = nullptr;
    ThreadHolds* prev = nullptr;
    ThreadHolds* next = nullptr;

    static ThreadHolds& mine();
    static void release_other_threads_in_child() noexcept;
};

namespace {

std::mutex threads_mutex;
ThreadHolds* threads = nullptr;
thread_local ThreadHolds* this_thread = nullptr;

void lock_before_fork() noexcept { threads_mutex.lock(); }
void unlock_after_fork() noexcept { threads_mutex.unlock(); }

// Links this thread's record in for as long as the thread lives.
struct Registration {
    ThreadHolds holds;

    Registration() {
        static const bool registered =
            pthread_atfork(lock_before_fork, unlock_after_fork, ThreadHolds::release_other_threads_in_child) == 0;
        (void)registered;
        std::lock_guard lock(threads_mutex);
        holds.next = threads;
        if (threads) threads->prev = &holds;
        threads = &holds;
    }
    ~Registration() {
        std::lock_guard lock(threads_mutex);
        if (holds.prev) holds.prev->next = holds.next;
        else threads = holds.next;
        if (holds.next) holds.next->prev = holds.prev;
        this_thread = nullptr;
    }
};

}  // namespace

ThreadHolds& ThreadHolds::mine() {
    if (this_thread == nullptr) {
        thread_local Registration registration;
        this_thread = &registration.holds;
    }
    return *this_thread;
}

// Runs in the child, in the thread that forked, with threads_mutex held
// since before the fork.
void ThreadHolds::release_other_threads_in_child() noexcept {
    for (ThreadHolds* t = threads; t != nullptr; t = t->next) {
        if (t == this_thread) continue;
        for (Hold* h = t->top; h != nullptr; h = h->below_) {
            if (h->exclusive_) h->guard_.release_exclusive();
            else h->guard_.release_shared();
        }
    }
    threads = this_thread;
    if (this_thread) this_thread->prev = this_thread->next = nullptr;
    threads_mutex.unlock();
}

Hold::Hold(AccessGuard& guard, bool exclusive, const char* conflict, const char* type_name)
    : guard_(guard), exclusive_(exclusive) {
    ThreadHolds& holds = ThreadHolds::mine();
    if (!(exclusive ? guard.try_exclusive() : guard.try_shared())) {
        PyErr_Format(PyExc_RuntimeError, conflict, type_name);
        py::raise();
    }
    below_ = holds.top;
    holds.top = this;
}

Hold::~Hold() {
    ThreadHolds::mine().top = below_;
    if (exclusive_) guard_.release_exclusive();
    else guard_.release_shared();
}

}  // namespace quorvel
