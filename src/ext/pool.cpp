#include "ext/pool.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

namespace quorvel::pool {
namespace {

// Deep programs recurse once per procedure reference; the stacks are only
// reserved address space until used.
constexpr std::size_t kWorkerStackSize = std::size_t{1} << 30;
// What an idle worker keeps of its stack: enough for ordinary programs.
// The pages below it, touched only by deep evaluations, go back to the system.
constexpr std::size_t kKeptStack = std::size_t{1} << 20;
// A batch is cut into about this many chunks per worker, so that a worker
// that finishes early takes over chunks of the others, and into chunks of at
// most kMaxChunk items, so that no single chunk holds up the end of a batch.
constexpr std::size_t kChunksPerWorker = 16;
constexpr std::size_t kMaxChunk = 256;

// Set on the pool's own threads: a job started on one (by Python code that
// a worker ran while it held the interpreter, a finalizer say) runs there,
// since waiting for the others could wait for this very thread.
thread_local bool on_worker = false;

struct Job {
    const std::function<void(std::size_t, std::size_t)>* task;
    std::size_t count;
    std::size_t chunk;
    std::atomic<std::size_t> next{0};
    // Guarded by the pool's mutex:
    int users = 0;                // workers inside the job
    std::exception_ptr failure;  // what the first failed chunk threw

    bool exhausted() const noexcept { return next.load(std::memory_order_relaxed) >= count; }
};

std::size_t usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// The part of this thread's stack that lies deeper than kKeptStack below
// where the thread started; empty when the bounds are unknown.
struct DeepStack {
    char* low = nullptr;
    std::size_t size = 0;

    static DeepStack of_this_thread() noexcept {
        DeepStack deep;
        pthread_attr_t attr;
        void* base = nullptr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return deep;
        pthread_attr_getstack(&attr, &base, &size);
        pthread_attr_destroy(&attr);
        const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        const auto low = reinterpret_cast<std::uintptr_t>(base);
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        if (base == nullptr || here <= low + kKeptStack || here > low + size) return deep;
        const std::uintptr_t begin = (low + page - 1) & ~(page - 1);
        const std::uintptr_t end = (here - kKeptStack) & ~(page - 1);
        if (end <= begin) return deep;
        deep.low = reinterpret_cast<char*>(begin);
        deep.size = end - begin;
        return deep;
    }

    // Frees whatever pages of it are resident; they come back zeroed on use.
    void release() const noexcept {
        if (size != 0) madvise(low, size, MADV_DONTNEED);
    }
};

class Pool {
public:
    Pool() {
        const std::size_t n = usable_cpus();
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kWorkerStackSize);
        for (std::size_t i = 0; i < n; ++i) {
            pthread_t thread;
            if (pthread_create(&thread, &attr, &Pool::worker_main, this) == 0) {
                pthread_detach(thread);
                ++workers_;
            }
        }
        pthread_attr_destroy(&attr);
    }

    std::size_t workers() const noexcept { return workers_; }

    // Returns when every chunk of the job has run, or been skipped after a
    // failure or when `keep_going` said stop, and no worker is inside it any
    // more. Returns false when `keep_going` said stop.
    bool run(Job& job, std::chrono::milliseconds interval = {}, const std::function<bool()>* keep_going = nullptr) {
        std::unique_lock lock(mutex_);
        jobs_.push_back(&job);
        active_.store(jobs_.size(), std::memory_order_relaxed);
        wake_.notify_all();
        const auto finished = [&] { return job.exhausted() && job.users == 0; };
        bool stopped = false;
        std::exception_ptr poll_failure;  // what `keep_going` threw, told once the job is out
        if (keep_going == nullptr) {
            done_.wait(lock, finished);
        } else {
            while (!done_.wait_for(lock, interval, finished)) {
                if (stopped) continue;
                lock.unlock();
                try {
                    stopped = !(*keep_going)();
                } catch (...) {
                    poll_failure = std::current_exception();
                    stopped = true;
                }
                lock.lock();
                if (stopped) job.next.store(job.count, std::memory_order_relaxed);
            }
        }
        retire(job);
        if (poll_failure) std::rethrow_exception(poll_failure);
        return !stopped;
    }

private:
    static void* worker_main(void* self) {
        static_cast<Pool*>(self)->serve();
        return nullptr;
    }

    // Each turn takes the next job in rotation and runs one chunk of it, so
    // concurrent jobs share the workers chunk by chunk: a small job waits
    // for about one chunk of a long one, not for all of it. While a job is
    // the only one, a worker stays with it without taking the lock.
    void serve() {
        on_worker = true;
        const DeepStack deep = DeepStack::of_this_thread();
        bool worked = false;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (jobs_.empty()) {
                if (worked) {
                    // Idle: give back what deep evaluations touched.
                    worked = false;
                    lock.unlock();
                    deep.release();
                    lock.lock();
                    continue;
                }
                wake_.wait(lock, [&] { return !jobs_.empty(); });
                continue;
            }
            Job& job = *jobs_[turn_++ % jobs_.size()];
            ++job.users;
            lock.unlock();
            worked = true;
            run_chunks(job);
            lock.lock();
            --job.users;
            if (job.exhausted()) {
                retire(job);
                if (job.users == 0) done_.notify_all();
            }
        }
    }

    void run_chunks(Job& job) {
        do {
            const std::size_t begin = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
            if (begin >= job.count) return;
            try {
                (*job.task)(begin, std::min(begin + job.chunk, job.count));
            } catch (abi::__forced_unwind&) {
                // The thread is being ended (a task that took the interpreter
                // at its exit): it must go.
                throw;
            } catch (...) {
                // Nothing may leave a worker: the job skips its remaining
                // chunks and its caller gets the exception.
                std::lock_guard lock(mutex_);
                if (!job.failure) job.failure = std::current_exception();
                job.next.store(job.count, std::memory_order_relaxed);
                return;
            }
        } while (active_.load(std::memory_order_relaxed) == 1);
    }

    // Takes an exhausted job out of the rotation; called with the mutex held.
    void retire(Job& job) noexcept {
        const auto it = std::find(jobs_.begin(), jobs_.end(), &job);
        if (it == jobs_.end()) return;
        jobs_.erase(it);
        active_.store(jobs_.size(), std::memory_order_relaxed);
    }

    std::size_t workers_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<Job*> jobs_;           // the jobs with chunks left to claim
    std::atomic<std::size_t> active_{0};  // jobs_.size(), read without the mutex
    std::size_t turn_ = 0;
};

// Made on first use. A child made by fork() has none of its parent's
// threads, so it forgets the parent's pool (leaving it alone: its mutex may
// have been held at the fork) and makes its own on its first batch.
std::mutex instance_mutex;
Pool* instance = nullptr;

void forget_pool_in_child() {
    instance = nullptr;
    new (&instance_mutex) std::mutex();
}

Pool& the_pool() {
    std::lock_guard lock(instance_mutex);
    if (instance == nullptr) {
        static const bool registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child) == 0;
        (void)registered;
        instance = new Pool();
    }
    return *instance;
}

}  // namespace

namespace {

bool run_job(std::size_t count, const std::function<void(std::size_t, std::size_t)>& task,
             std::chrono::milliseconds interval, const std::function<bool()>* keep_going) {
    if (count == 0) return true;
    Pool& pool = the_pool();
    if (pool.workers() == 0 || on_worker) {
        // No worker could be started, or this is one: this thread runs the chunks itself.
        auto last_call = std::chrono::steady_clock::now();
        for (std::size_t begin = 0; begin < count; begin += kMaxChunk) {
            task(begin, std::min(begin + kMaxChunk, count));
            if (keep_going == nullptr || std::chrono::steady_clock::now() - last_call < interval) continue;
            if (!(*keep_going)()) return false;
            last_call = std::chrono::steady_clock::now();
        }
        return true;
    }
    Job job;
    job.task = &task;
    job.count = count;
    job.chunk = std::clamp<std::size_t>(count / (pool.workers() * kChunksPerWorker), 1, kMaxChunk);
    const bool completed = pool.run(job, interval, keep_going);
    if (job.failure) std::rethrow_exception(job.failure);
    return completed;
}

}  // namespace

void run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& task) {
    run_job(count, task, {}, nullptr);
}

bool run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& task,
         std::chrono::milliseconds interval, const std::function<bool()>& keep_going) {
    return run_job(count, task, interval, &keep_going);
}

void run_on_large_stack(const std::function<void()>& fn) {
    const std::function<void(std::size_t, std::size_t)> task = [&](std::size_t, std::size_t) { fn(); };
    run(1, task);
}

}  // namespace quorvel::pool
