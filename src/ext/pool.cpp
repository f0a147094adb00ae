#include "ext/pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace quorvel::pool {
namespace {

// Deep programs recurse once per procedure reference; the stacks are only
// reserved address space until used.
constexpr std::size_t kWorkerStackSize = std::size_t{1} << 30;
// A batch is cut into about this many chunks per worker, so that a worker
// that finishes early takes over chunks of the others, and into chunks of at
// most kMaxChunk items, so that no single chunk holds up the end of a batch.
constexpr std::size_t kChunksPerWorker = 16;
constexpr std::size_t kMaxChunk = 256;

struct Job {
    const std::function<void(std::size_t, std::size_t)>* task;
    std::size_t count;
    std::size_t chunk;
    std::atomic<std::size_t> next{0};
    int users = 0;  // workers inside the job; guarded by the pool's mutex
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

void work_on(Job& job) {
    for (;;) {
        const std::size_t begin = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
        if (begin >= job.count) return;
        (*job.task)(begin, std::min(begin + job.chunk, job.count));
    }
}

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

    void run(Job& job) {
        std::unique_lock lock(mutex_);
        jobs_.push_back(&job);
        wake_.notify_all();
        // Wait until every chunk has been claimed and every worker that
        // claimed one has left the job.
        done_.wait(lock, [&] { return job.next.load() >= job.count; });
        jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), &job), jobs_.end());
        done_.wait(lock, [&] { return job.users == 0; });
    }

private:
    static void* worker_main(void* self) {
        static_cast<Pool*>(self)->serve();
        return nullptr;
    }

    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !jobs_.empty(); });
            Job& job = *jobs_.front();
            ++job.users;
            lock.unlock();
            work_on(job);
            lock.lock();
            --job.users;
            // The job is exhausted: take it off the queue so that idle
            // workers move on to the next one.
            if (!jobs_.empty() && jobs_.front() == &job) jobs_.pop_front();
            done_.notify_all();
        }
    }

    std::size_t workers_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job*> jobs_;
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

void run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& task) {
    if (count == 0) return;
    Pool& pool = the_pool();
    if (pool.workers() == 0) {
        task(0, count);
        return;
    }
    Job job;
    job.task = &task;
    job.count = count;
    job.chunk = std::clamp<std::size_t>(count / (pool.workers() * kChunksPerWorker), 1, kMaxChunk);
    pool.run(job);
}

void run_on_large_stack(const std::function<void()>& fn) {
    const std::function<void(std::size_t, std::size_t)> task = [&](std::size_t, std::size_t) { fn(); };
    run(1, task);
}

}  // namespace quorvel::pool
