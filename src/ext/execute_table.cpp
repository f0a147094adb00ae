// Program.execute_table: prices every row of a columnar table on the worker
// pool, the interpreter released, without a Python object per row.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "ext/chunk_batch.h"
#include "ext/pool.h"
#include "ext/py_compat.h"
#include "ext/price_column.h"
#include "ext/program.h"
#include "ext/reason_column.h"
#include "ext/table_input.h"

namespace quorvel {
namespace {

// The attribute names the program can read, so that a table's other
// columns are never touched.
std::vector<Name> attributes_read(const VM& vm) {
    std::vector<Name> names;
    NameList list(names);
    const auto add = [&](const std::vector<Name>& more) {
        for (const Name& n : more) list.position_of(n);
    };
    // Every kind is named, so that a kind that comes to read attributes
    // elsewhere fails to compile here rather than reading no column.
    for (const Procedure& procedure : vm.procedures()) {
        std::visit(
            [&](const auto& p) {
                using Kind = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<Kind, kinds::GetAttribute>) {
                    list.position_of(p.attribute);
                } else if constexpr (std::is_same_v<Kind, kinds::Formula>) {
                    add(p.formula.attributes);
                } else if constexpr (std::is_same_v<Kind, kinds::MatchBranch> ||
                                     std::is_same_v<Kind, kinds::MatchBacktrackingBranch>) {
                    add(p.compiled.conditions.attributes());
                } else if constexpr (std::is_same_v<Kind, kinds::Matrix>) {
                    add(p.table.conditions.attributes());
                } else {
                    static_assert(std::is_same_v<Kind, kinds::ReturnConstant> || std::is_same_v<Kind, kinds::ReturnUndefined> ||
                                  std::is_same_v<Kind, kinds::GetVariable> || std::is_same_v<Kind, kinds::Round> ||
                                  std::is_same_v<Kind, kinds::Ceil> || std::is_same_v<Kind, kinds::Floor> ||
                                  std::is_same_v<Kind, kinds::SetEnv> || std::is_same_v<Kind, kinds::SetFallback> ||
                                  std::is_same_v<Kind, kinds::Identity>,
                                  "a procedure kind that may read attributes");
                }
            },
            procedure);
    }
    return names;
}

ColumnChoice column_choice(PyObject* columns, PyObject* attributes) {
    ColumnChoice choice;
    if (columns != nullptr && columns != Py_None) {
        py::convert_arg("columns", [&] {
            if (!PyDict_Check(columns)) py::raise_wrong_type("dict", columns);
            py::Ref items = py::Ref::steal(PyDict_Items(columns));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
                PyObject* item = PyList_GET_ITEM(items.get(), i);
                const std::string field = convert::to_text(PyTuple_GET_ITEM(item, 0));
                const std::string column = convert::to_text(PyTuple_GET_ITEM(item, 1));
                int f = 0;
                while (f < 3 && field != (f == 0 ? "date" : f == 1 ? "quantity" : "start_date")) ++f;
                if (f == 3)
                    py::raise(PyExc_ValueError, ("columns: unknown field '" + field +
                                                 "' (the fields are 'date', 'quantity' and 'start_date')").c_str());
                choice.fields[f] = column;
            }
        });
    }
    if (attributes != nullptr && attributes != Py_None) {
        choice.attributes = py::convert_arg("attributes", [&] {
            return convert::to_list<std::string>(attributes, [](PyObject* o) { return convert::to_text(o); });
        });
    }
    return choice;
}

// Each thread's demand for the rows of one call, kept from chunk to chunk:
// a chunk is a few hundred rows, and making the demand's shapes anew for
// each would cost a good part of pricing them. `call` tells the calls apart
// (a table's address may come again); a stale demand is only ever replaced.
std::atomic<std::uint64_t> calls{0};

columns::RowDemand& row_demand_of_this_thread(const Table& table, std::uint64_t call) {
    struct Kept {
        std::uint64_t call = 0;
        std::unique_ptr<columns::RowDemand> demand;
    };
    thread_local Kept kept;
    if (kept.call != call || !kept.demand) {
        kept.demand = std::make_unique<columns::RowDemand>(table.attribute_names());
        kept.call = call;
    }
    return *kept.demand;
}

// A chunk of a deferring table whose Python objects could not be converted
// on the workers: the call reads the table again, without deferring.
struct ReadAgain {};

// The reason of a row that is never priced, where reasons are asked for.
const std::string kNullFieldReason = "Null date, quantity or start date";

// Prices rows [begin, end) of the table (of `chunk`, the worker's converted
// copy of its one batch, when it defers columns) into `values` and the validity
// bitmap, and with kKeepResults each row's result into `results` (to tell
// its reason); returns how many rows have no price. `begin` is a multiple of
// 8 and `end` one too or the last row: the bitmap's bytes are the caller's alone.
template <bool kKeepResults>
std::int64_t price_rows(const VM& vm, std::uint32_t entry, const Table& table, const columns::TableBatch* chunk,
                        std::uint64_t call, std::int64_t begin, std::int64_t end, double* values,
                        std::uint8_t* validity, double undefined, ProcessResult* results) {
    const ThreadScratch scratch = ThreadScratch::for_this_thread();
    columns::RowDemand& row_demand = row_demand_of_this_thread(table, call);
    const std::vector<std::int64_t>& starts = table.starts();
    // The batch holding row `begin`: the last one starting at or before it.
    std::size_t b = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end() - 1, begin) - starts.begin()) - 1;
    std::int64_t nulls = 0;
    unsigned bits = 0;
    for (std::int64_t row = begin; row < end; ++row) {
        while (row >= starts[b + 1]) ++b;
        const UnitaryDemand* demand = row_demand.read(chunk != nullptr ? *chunk : table.batches()[b], row - starts[b]);
        ProcessResult r;
        if (demand != nullptr) r = VM::result_of(vm.execute_slot(*demand, entry, scratch));
        values[row] = r.defined ? r.value : undefined;
        nulls += !r.defined;
        bits |= static_cast<unsigned>(r.defined) << (row & 7);
        if ((row & 7) == 7 || row + 1 == end) {
            validity[row >> 3] = static_cast<std::uint8_t>(bits);
            bits = 0;
        }
        if constexpr (kKeepResults)
            results[row] = demand != nullptr ? r : ProcessResult::undefined(Annotation::Title, &kNullFieldReason);
    }
    return nulls;
}

// How often the calling thread looks for signals while the workers price,
// so that Ctrl-C stops a long table at once.
constexpr std::chrono::milliseconds kSignalInterval{20};

PyObject* program_execute_table(PyObject* self, const py::Bound<5>& a) {
    ProgramObject* program = as_program(self);
    SharedAccess access(program->guard, "Program");
    const double undefined = a[1] == nullptr ? std::numeric_limits<double>::quiet_NaN()
                                             : py::convert_arg("undefined", [&] { return convert::to_double(a[1]); });
    ColumnChoice choice = column_choice(a[2], a[3]);
    const bool with_reasons = a[4] != nullptr && py::convert_arg("reasons", [&] { return convert::to_flag(a[4]); });
    const VM& vm = program->vm;
    choice.read = attributes_read(vm);
    // Columns of Python objects (a dict's sequences, a pandas frame's object
    // columns) are converted by the workers, a chunk at a time, while others
    // price: only where every thread may take this interpreter (the main
    // one). Such a table can be read twice (an Arrow stream cannot).
    // Not while the interpreter is ending: a thread taking it then is ended.
    const bool defer = PyInterpreterState_Get() == PyInterpreterState_Main() && !Py_IsFinalizing() &&
                       (PyDict_Check(a[0]) || is_pandas_frame(a[0]));
    std::unique_ptr<Table> table = py::convert_arg("table", [&] {
        if (defer) {
            // A table refused so is read again without deferring, which
            // tells its faults in the order it always has.
            try {
                std::unique_ptr<Table> deferring = Table::read_deferring(a[0], choice);
                if (!deferring->read_again()) return deferring;
            } catch (const py::Error&) {
                PyErr_Clear();
            }
        }
        return Table::read(a[0], choice);
    });

    auto prices = std::make_shared<Prices>();
    const std::int64_t rows = table->rows();
    const auto n = static_cast<std::size_t>(rows);
    prices->length = rows;
    prices->values.reset(new double[n]);
    prices->validity.reset(new std::uint8_t[(n + 7) / 8]());
    const std::unique_ptr<ProcessResult[]> results(with_reasons ? new ProcessResult[n] : nullptr);

    const std::optional<std::uint32_t> entry = vm.slot_of(program->entry);
    // Nothing may leave a worker: a failure (memory) is told to the caller.
    std::atomic<bool> failed{false};
    std::atomic<std::int64_t> nulls{0};
    // Prices every row of `table`; false when a worker could not convert a
    // deferred column.
    const auto price_table = [&](const Table& table) {
        const std::uint64_t call = calls.fetch_add(1, std::memory_order_relaxed) + 1;
        ChunkBatches batches(table);
        failed = false;
        nulls = 0;
        // The workers take rows 8 at a time, so that each writes whole bytes of the bitmap.
        const std::function<void(std::size_t, std::size_t)> task = [&](std::size_t begin, std::size_t end) {
            const auto from = static_cast<std::int64_t>(begin) * 8;
            const auto to = std::min(static_cast<std::int64_t>(end) * 8, rows);
            const columns::TableBatch* chunk = nullptr;
            if (!table.deferred().empty()) {
                ChunkBatch& batch = batches.of_this_thread();
                if (!batch.convert(from, to)) throw ReadAgain{};
                chunk = &batch.batch();
            }
            try {
                if (entry && results) {
                    nulls += price_rows<true>(vm, *entry, table, chunk, call, from, to, prices->values.get(),
                                              prices->validity.get(), undefined, results.get());
                    return;
                }
                if (entry) {
                    nulls += price_rows<false>(vm, *entry, table, chunk, call, from, to, prices->values.get(),
                                               prices->validity.get(), undefined, nullptr);
                    return;
                }
            } catch (...) {
                failed = true;
            }
            for (std::int64_t i = from; i < to; ++i) {
                prices->values[i] = undefined;
                prices->validity[i >> 3] = 0;
                if (results) results[i] = VM::result_of(Outcome::failure(ErrorKind::MissingProcedure));
            }
            nulls += to - from;
        };
        // One job for the whole table, so that the workers never wait for this
        // thread between parts of it; this thread takes the interpreter back only
        // to see signals.
        bool converted = true;
        Py_BEGIN_ALLOW_THREADS
        try {
            pool::run((n + 7) / 8, task, kSignalInterval, [&] {
                Py_BLOCK_THREADS
                const bool no_signal = PyErr_CheckSignals() == 0;
                Py_UNBLOCK_THREADS
                return no_signal;
            });
        } catch (const ReadAgain&) {
            converted = false;
        } catch (...) {
            failed = true;
        }
        Py_END_ALLOW_THREADS
        return converted;
    };
    if (!price_table(*table) && !PyErr_Occurred()) {
        // Read without deferring, the table tells its error as it always has
        // (or leaves a pandas column to Arrow); otherwise (a value that could
        // not be converted on a worker, or an interpreter that another thread
        // kept busy) it is priced so.
        table.reset();
        table = py::convert_arg("table", [&] { return Table::read(a[0], choice); });
        if (table->rows() != rows) py::raise(PyExc_ValueError, "the table changed its length while it was read");
        price_table(*table);
    }
    if (PyErr_Occurred() || PyErr_CheckSignals() < 0) py::raise();
    if (failed) py::raise(PyExc_MemoryError, "not enough memory to price the table");
    prices->null_count = nulls;
    py::Ref column = new_price_column(std::move(prices));
    if (!with_reasons) return column.release();
    // The annotations point into the program, which is still held.
    std::shared_ptr<const Reasons> reasons;
    py::without_interpreter_lock([&] { reasons = encode_reasons(results.get(), n); });
    return PyTuple_Pack(2, column.get(), new_reason_column(std::move(reasons)).get());
}

constexpr py::Method kExecuteTable{
    "execute_table",
    py::params("table", py::optional("undefined"), py::keyword_only("columns"), py::keyword_only("attributes"),
               py::keyword_only("reasons")),
    "($self, table, undefined=math.nan, *, columns=None, attributes=None, reasons=False)",
    "Prices every row of a columnar table, on all workers.\n\n"
    "`table` is an object with the Arrow PyCapsule interface (a pyarrow\n"
    "Table, RecordBatch or RecordBatchReader, a polars or pandas DataFrame)\n"
    "or a dict of columns (numpy arrays, buffers or sequences). The columns\n"
    "`date`, `quantity` and `start_date` give the demand's fields (rename\n"
    "them with `columns`); every other column, or those listed in\n"
    "`attributes`, is an attribute. A null attribute is an absent one; a row\n"
    "whose date, quantity or start date is null has no price.\n\n"
    "Returns a PriceColumn of float64 prices in row order, `undefined` (NaN\n"
    "by default) where a row has none. With `reasons=True` it returns the pair\n"
    "(prices, reasons): `reasons` is a `ReasonColumn` holding, per row, the\n"
    "reason it has no price (None for a price), as `explain` gives it for the\n"
    "row's demand; a row with a null date, quantity or start date has the\n"
    "reason \"Null date, quantity or start date\".",
    program_execute_table};

}  // namespace

void append_table_methods(std::vector<PyMethodDef>& methods) { methods.push_back(py::method_def<kExecuteTable>()); }

}  // namespace quorvel
