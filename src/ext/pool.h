// The process-wide worker pool that batch pricing runs on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace quorvel::pool {

// Calls `task(begin, end)` over consecutive chunks covering [0, count) on
// the worker threads, which claim chunks as they become free and share
// themselves fairly between concurrent calls, and returns when every chunk
// is done. Should a chunk throw, the remaining chunks are skipped and the
// exception is rethrown here. The caller must not hold the interpreter lock.
void run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& task);

// As run, and meanwhile calls `keep_going` on the calling thread about every
// `interval` (to see signals, say); once it returns false (or throws, which
// is rethrown when the running chunks are done), the chunks not yet begun are
// skipped. Returns false when chunks were skipped so.
bool run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& task,
         std::chrono::milliseconds interval, const std::function<bool()>& keep_going);

// Runs `fn` on a worker thread, whose stack is large enough for very deep
// programs, and waits for it; rethrows what `fn` throws. The caller must not
// hold the interpreter lock.
void run_on_large_stack(const std::function<void()>& fn);

}  // namespace quorvel::pool
