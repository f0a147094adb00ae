#include "ext/chunk_batch.h"

#include <algorithm>

namespace quorvel {

namespace {

columns::Column& place_in(columns::TableBatch& batch, std::size_t slot) {
    switch (slot) {
        case 0: return batch.date;
        case 1: return batch.quantity;
        case 2: return batch.start_date;
        default: return batch.attributes[slot - 3];
    }
}

// A thread waiting for the interpreter asks its holder to let go after the
// switch interval; a wait that long means it had to ask.
std::chrono::nanoseconds contended_wait() {
    double seconds = 0.005;  // the interpreter's default
    PyObject* getswitchinterval = PySys_GetObject("getswitchinterval");
    py::Ref interval = py::Ref::adopt(getswitchinterval ? PyObject_CallNoArgs(getswitchinterval) : nullptr);
    if (interval && PyFloat_Check(interval.get())) seconds = PyFloat_AS_DOUBLE(interval.get());
    PyErr_Clear();
    const std::chrono::duration<double> wait(std::clamp(0.9 * seconds, 0.001, 60.0));
    return std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
}

}  // namespace

ChunkBatch::ChunkBatch(const Table& table, std::chrono::nanoseconds contended)
    : contended_(contended), batch_(table.batches().front()) {
    std::size_t unplaced = 0;
    for (const DeferredColumn& d : table.deferred()) unplaced += d.slots.empty();
    checked_.resize(unplaced);  // never resized again: targets point into it
    std::size_t next = 0;
    for (const DeferredColumn& d : table.deferred()) {
        std::vector<columns::Column*> places;
        for (std::size_t slot : d.slots) places.push_back(&place_in(batch_, slot));
        if (places.empty()) {
            checked_[next] = unconverted_column(d.name, d.values, d.rows());
            places.push_back(&checked_[next++]);
        }
        for (columns::Column* place : places)
            targets_.push_back({&d, place, std::make_unique<PythonEntries>(*place, d.values)});
    }
}

bool ChunkBatch::convert_target(Target& target, std::int64_t from, std::int64_t to) {
    columns::Column& c = *target.place;
    // RowDemand reads row r of the batch at batch.offset + r; this chunk's
    // rows start at `from`.
    c.offset = -(from + batch_.offset);
    if (target.column->objects) return read_object_rows(*target.column->objects, from, to, *target.entries, c);
    // Python code of an item's own runs on the calling thread, as ever: an
    // item that could run some is left to the table read again there.
    try {
        return convert_python_rows(*target.column->items, from, to, *target.entries, c, true);
    } catch (const py::Error&) {
        PyErr_Clear();
        return false;
    }
}

bool ChunkBatch::convert(std::int64_t from, std::int64_t to) {
    const auto asked = std::chrono::steady_clock::now();
    const PyGILState_STATE state = PyGILState_Ensure();
    if (std::chrono::steady_clock::now() - asked >= contended_) {
        PyGILState_Release(state);
        return false;
    }
    bool converted = true;
    try {
        for (Target& target : targets_)
            if (!(converted = convert_target(target, from, to))) break;
    } catch (...) {
        PyGILState_Release(state);
        throw;
    }
    PyGILState_Release(state);
    return converted;
}

ChunkBatches::ChunkBatches(const Table& table)
    : table_(table), contended_(table.deferred().empty() ? std::chrono::nanoseconds::max() : contended_wait()) {}

ChunkBatch& ChunkBatches::of_this_thread() {
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    for (auto& [thread, batch] : batches_)
        if (thread == me) return *batch;
    batches_.emplace_back(me, std::make_unique<ChunkBatch>(table_, contended_));
    return *batches_.back().second;
}

}  // namespace quorvel
