// A worker's own copy of a table's one batch, whose deferred columns (see
// Table::read_deferring) hold the rows of the chunk it converted last: the
// worker converts a chunk of Python objects with the interpreter held, then
// prices it without, so that while one worker converts the other prices.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/columns/row_demand.h"
#include "ext/python_column.h"
#include "ext/table_input.h"

namespace quorvel {

class ChunkBatch {
public:
    ChunkBatch(const Table& table, std::chrono::nanoseconds contended);

    // Takes the interpreter and converts rows [from, to) of every deferred
    // column; false (no error left set) when one cannot be converted so: the
    // call then reads the table again without deferring, which tells the
    // error as it always has, or leaves a pandas column to Arrow. False too
    // when taking the interpreter took `contended` or longer: a thread
    // running Python code had to be asked to let it go, as it would be for
    // every chunk, and the table is read faster on the calling thread.
    bool convert(std::int64_t from, std::int64_t to);
    const columns::TableBatch& batch() const noexcept { return batch_; }

private:
    // One place a deferred column's rows go, with the entries of its values
    // (each place its own: a column giving two fields is converted twice).
    struct Target {
        const DeferredColumn* column;
        columns::Column* place;
        std::unique_ptr<PythonEntries> entries;
    };
    bool convert_target(Target& target, std::int64_t from, std::int64_t to);

    std::chrono::nanoseconds contended_;
    columns::TableBatch batch_;
    std::vector<columns::Column> checked_;  // deferred columns read by nothing, only checked
    std::vector<Target> targets_;
};

// The threads' copies of a deferring table's batch for one call, each kept
// from chunk to chunk (the entries it converted stay for the next). Owned by
// the call, not by the thread: a call made on a worker while it converts (by
// a finalizer that a collection runs there) has copies of its own.
class ChunkBatches {
public:
    // For a deferring table, reads the interpreter's switch interval (with
    // the interpreter held): a wait for it that long tells a busy interpreter.
    explicit ChunkBatches(const Table& table);

    ChunkBatch& of_this_thread();

private:
    const Table& table_;
    std::chrono::nanoseconds contended_;
    std::mutex mutex_;
    std::vector<std::pair<std::thread::id, std::unique_ptr<ChunkBatch>>> batches_;
};

}  // namespace quorvel
