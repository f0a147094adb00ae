// The Program type: construction, copy, the entry point and execution.
// The add_ methods live in the builders_*.cpp files.
#include "ext/program.h"

#include <memory>
#include <optional>
#include <vector>

#include "ext/builders.h"
#include "ext/pool.h"
#include "ext/reason_column.h"

namespace quorvel {

PyTypeObject ProgramType = blank_type();

void raise_vm_error(const VMError& error) {
    if (error.kind == VMError::Kind::DuplicatedProcedure) py::raise(PyExc_ValueError, "Duplicated procedure index");
    PyErr_Format(PyExc_ValueError, "Missing procedure index %llu", static_cast<unsigned long long>(error.index));
    py::raise();
}

const UnitaryDemand& to_demand(PyObject* o) {
    if (!PyObject_TypeCheck(o, &UnitaryDemandType)) py::raise_wrong_type("UnitaryDemand", o);
    return reinterpret_cast<UnitaryDemandObject*>(o)->demand;
}

PyObject* map_result(bool defined, double value, PyObject* undefined, SharedFloats* floats) {
    if (defined) return floats ? floats->get(value) : PyFloat_FromDouble(value);
    Py_INCREF(undefined);
    return undefined;
}

PyObject* program_copy(PyObject* self, PyObject*) {
    return py::guarded([&]() -> PyObject* {
        ProgramObject* program = as_program(self);
        SharedAccess access(program->guard, "Program");
        return new_program(program->vm, program->entry, program->sources, program->names);
    });
}

PyObject* new_program(VM vm, ProcedureIndex entry, snapshot::ProgramSources sources,
                      std::shared_ptr<const ProcedureNames> names) {
    auto* o = allocate<ProgramObject>(&ProgramType);
    new (&o->vm) VM(std::move(vm));
    o->entry = entry;
    new (&o->guard) AccessGuard();
    new (&o->sources) snapshot::ProgramSources(std::move(sources));
    new (&o->names) std::shared_ptr<const ProcedureNames>(std::move(names));
    o->token = nullptr;
    o->token_count = 0;
    return reinterpret_cast<PyObject*>(o);
}

namespace {

// The capacity is only a sizing hint; past this it is not worth reserving.
constexpr std::uint64_t kMaxReservedCapacity = 1 << 20;

PyObject* program_new(PyObject*, const py::Bound<1>& a) {
    if (a[0] == nullptr || a[0] == Py_None) return new_program(VM(), 0, {});
    const std::uint64_t capacity = py::convert_arg("capacity", [&] { return convert::to_index(a[0]); });
    return new_program(VM(std::min(capacity, kMaxReservedCapacity)), 0, {});
}

constexpr py::Method kProgram{
    "Program", py::params(py::optional("capacity")), "(capacity: int = None)",
    "A pricing program, as a native extension class.\n\n"
    "Its interface is delicate, so you may prefer the package's\n"
    "`create_program` function.\n\n"
    "Each procedure is identified by a unique unsigned integer, passed to every\n"
    "method as `index`; reusing an index raises ValueError. Sub-procedures must\n"
    "be added before the procedures that use them, which refer to them by their\n"
    "indices. The last procedure added is the entry point of the program.\n\n"
    "The methods fall into two groups: the `add_` methods, which build the\n"
    "program, and the methods that execute it for a demand.",
    program_new};

void program_dealloc(PyObject* self) {
    ProgramObject* program = as_program(self);
    program->vm.~VM();
    program->sources.~ProgramSources();
    program->names.~shared_ptr();
    Py_XDECREF(program->token);
    Py_TYPE(self)->tp_free(self);
}

PyObject* program_procedure_index(PyObject* self, void*) {
    return py::guarded([&]() -> PyObject* {
        ProgramObject* program = as_program(self);
        SharedAccess access(program->guard, "Program");
        return PyLong_FromUnsignedLongLong(program->entry);
    });
}

// Evaluates on the calling thread; a program nested deeper than this
// thread's stack allows is evaluated again on a worker's large stack.
ProcessResult evaluate(const ProgramObject& program, const UnitaryDemand& demand) {
    Outcome outcome = program.vm.execute(demand, program.entry);
    if (outcome.flow == Flow::Error && outcome.error == ErrorKind::StackExhausted) {
        // Other Python threads go on while this one waits for the worker.
        py::without_interpreter_lock(
            [&] { pool::run_on_large_stack([&] { outcome = program.vm.execute(demand, program.entry); }); });
    }
    return VM::result_of(outcome);
}

PyObject* program_execute(PyObject* self, const py::Bound<2>& a) {
    ProgramObject* program = as_program(self);
    SharedAccess access(program->guard, "Program");
    const UnitaryDemand& demand = py::convert_arg("demand", [&]() -> const UnitaryDemand& { return to_demand(a[0]); });
    return map_result(evaluate(*program, demand), a[1]);
}

constexpr py::Method kExecute{
    "execute", py::params("demand", "undefined"), "($self, demand, undefined)",
    "Executes the program on a unitary demand.\n\n"
    "`undefined` is any Python object; it is returned when the program's\n"
    "result is undefined.",
    program_execute};

// The demands of a batch, pinned: the items the sequence held when the call
// began, each held until the batch is over whatever other threads do to the
// sequence meanwhile. Workers read each demand object's native demand, which
// never changes, without the interpreter and without a copy.
class PinnedDemands {
public:
    explicit PinnedDemands(PyObject* demands) {
        if (PyList_Check(demands)) {
            // Read in place, and each item pinned in the same pass: no
            // Python code runs until the last one is pinned, so no other
            // thread can change the list meanwhile.
            size_ = static_cast<std::size_t>(PyList_GET_SIZE(demands));
            pinned_.reserve(size_);
            check(PySequence_Fast_ITEMS(demands), true);
            items_ = pinned_.data();
        } else {
            // A tuple holds its items, other sequences are copied into one.
            sequence_.emplace(demands);
            size_ = static_cast<std::size_t>(sequence_->size());
            check(sequence_->items(), false);
            items_ = sequence_->items();
        }
    }
    ~PinnedDemands() {
        for (std::size_t i = unpinned_; i < pinned_.size(); ++i) Py_DECREF(pinned_[i]);
    }
    PinnedDemands(const PinnedDemands&) = delete;
    PinnedDemands& operator=(const PinnedDemands&) = delete;

    std::size_t size() const noexcept { return size_; }
    const UnitaryDemand& operator[](std::size_t i) const noexcept {
        return reinterpret_cast<const UnitaryDemandObject*>(items_[i])->demand;
    }
    void prefetch_object(std::size_t i) const noexcept {
        __builtin_prefetch(&(*this)[i]);
        __builtin_prefetch(&(*this)[i].attrs);
    }
    // Lets go of demand i; called in order as the results are made, so that
    // both happen in one pass over the demands.
    void unpin(std::size_t i) noexcept {
        if (i >= pinned_.size()) return;
        if (i + kFetchAhead < pinned_.size()) __builtin_prefetch(pinned_[i + kFetchAhead], 1);
        Py_DECREF(pinned_[i]);
        unpinned_ = i + 1;
    }

private:
    static constexpr std::size_t kFetchAhead = 16;

    void check(PyObject* const* items, bool pin) {
        try {
            for (std::size_t i = 0; i < size_; ++i) {
                // The demand objects are scattered over the heap: fetch ahead
                // so the misses overlap instead of stalling one after the other.
                if (i + kFetchAhead < size_) __builtin_prefetch(items[i + kFetchAhead], 1);
                to_demand(items[i]);
                if (pin) {
                    Py_INCREF(items[i]);
                    pinned_.push_back(items[i]);
                }
            }
        } catch (...) {
            for (PyObject* o : pinned_) Py_DECREF(o);  // a refused item leaves nothing pinned
            throw;
        }
    }

    std::optional<convert::Sequence> sequence_;
    std::vector<PyObject*> pinned_;
    PyObject* const* items_ = nullptr;
    std::size_t size_ = 0;
    std::size_t unpinned_ = 0;
};

// Prices every demand on the worker pool, the interpreter lock released,
// into `values` and `defined`; with `results`, each whole result too (its
// annotation says why it is undefined). A batch of millions otherwise keeps
// no annotations.
void price_batch(const ProgramObject& program, const PinnedDemands& demands, double* values, bool* defined,
                 ProcessResult* results) {
    const VM& vm = program.vm;
    const std::optional<std::uint32_t> entry = vm.slot_of(program.entry);
    const bool fetch_ahead = vm.reads_demand();
    const auto pricing = [&](auto keep_results) {
        return [&](std::size_t begin, std::size_t end) {
            const ThreadScratch scratch = ThreadScratch::for_this_thread();
            for (std::size_t i = begin; i < end; ++i) {
                // Demands are scattered over the heap: fetch the next ones
                // while this one is priced (the object two ahead, then the
                // attributes of the one after this, whose object is here by now).
                if (fetch_ahead && i + 2 < end) demands.prefetch_object(i + 2);
                if (fetch_ahead && i + 1 < end) demands[i + 1].attrs.prefetch();
                const ProcessResult r =
                    VM::result_of(entry ? vm.execute_slot(demands[i], *entry, scratch)
                                        : Outcome::failure(ErrorKind::MissingProcedure, program.entry));
                values[i] = r.value;
                defined[i] = r.defined;
                if constexpr (decltype(keep_results)::value) results[i] = r;
            }
        };
    };
    const std::function<void(std::size_t, std::size_t)> price =
        results ? std::function<void(std::size_t, std::size_t)>(pricing(std::true_type{})) : pricing(std::false_type{});
    py::without_interpreter_lock([&] { pool::run(demands.size(), price); });
}

// Makes the result list and lets go of each demand in the same pass.
py::Ref price_list(PinnedDemands& demands, const double* values, const bool* defined, PyObject* undefined) {
    py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(demands.size())));
    if (!list) py::raise();
    SharedFloats floats(demands.size());
    for (std::size_t i = 0; i < demands.size(); ++i) {
        PyObject* item = map_result(defined[i], values[i], undefined, &floats);
        if (item == nullptr) py::raise();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        demands.unpin(i);
    }
    return list;
}

PyObject* program_execute_many(PyObject* self, const py::Bound<2>& a) {
    ProgramObject* program = as_program(self);
    SharedAccess access(program->guard, "Program");
    PinnedDemands demands = py::convert_arg("demands", [&] { return PinnedDemands(a[0]); });
    const std::unique_ptr<double[]> values(new double[demands.size()]);
    const std::unique_ptr<bool[]> defined(new bool[demands.size()]);
    price_batch(*program, demands, values.get(), defined.get(), nullptr);
    return price_list(demands, values.get(), defined.get(), a[1]).release();
}

constexpr py::Method kExecuteMany{"execute_many", py::params("demands", "undefined"),
                                  "($self, demands, undefined)", "", program_execute_many};

// execute_many, and with `reasons` the reason of every unpriced demand.
PyObject* program_execute_batch(PyObject* self, const py::Bound<3>& a) {
    ProgramObject* program = as_program(self);
    SharedAccess access(program->guard, "Program");
    PinnedDemands demands = py::convert_arg("demands", [&] { return PinnedDemands(a[0]); });
    const bool with_reasons =
        a[2] != nullptr && py::convert_arg("reasons", [&] { return convert::to_flag(a[2]); });
    const std::size_t n = demands.size();
    const std::unique_ptr<double[]> values(new double[n]);
    const std::unique_ptr<bool[]> defined(new bool[n]);
    const std::unique_ptr<ProcessResult[]> results(with_reasons ? new ProcessResult[n] : nullptr);
    price_batch(*program, demands, values.get(), defined.get(), results.get());
    py::Ref prices = price_list(demands, values.get(), defined.get(), a[1]);
    if (!with_reasons) return prices.release();
    // The annotations point into the program, which is still held.
    std::shared_ptr<const Reasons> reasons;
    py::without_interpreter_lock([&] { reasons = encode_reasons(results.get(), n); });
    const py::Ref column = new_reason_column(std::move(reasons));
    return PyTuple_Pack(2, prices.get(), column.get());
}

constexpr py::Method kExecuteBatch{
    "execute_batch", py::params("demands", "undefined", py::optional("reasons")),
    "($self, demands, undefined, reasons=False)",
    "Prices the demands as `execute_many` does. With `reasons=True` it returns\n"
    "the pair (prices, reasons): `reasons` is a `ReasonColumn` holding, per\n"
    "demand, the reason it has no price (None for a price), which Arrow\n"
    "consumers import as a dictionary-encoded column.",
    program_execute_batch};

PyGetSetDef program_getset[] = {
    {"procedure_index", program_procedure_index, nullptr, nullptr, nullptr},
    procedure_names_getter,
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

void init_program_type() {
    PyTypeObject& t = ProgramType;
    init_closed_type<ProgramObject, kProgram>(t, "quorvel.Program");
    t.tp_dealloc = program_dealloc;
    static std::vector<PyMethodDef> methods;
    methods.push_back(py::plain_method_def("copy", program_copy, METH_NOARGS, "($self)",
                                           "Makes a deep copy of the program.\n\n"
                                           "Useful to cache a program that needs further procedures: for instance, to\n"
                                           "wrap its top procedure in a new enclosing procedure while leaving the\n"
                                           "program it was copied from unaffected."));
    append_builder_methods(methods);
    append_naming_methods(methods);
    append_snapshot_methods(methods);
    methods.insert(methods.end(), {py::method_def<kExecute>(), py::method_def<kExecuteMany>(),
                                   py::method_def<kExecuteBatch>()});
    append_table_methods(methods);
    append_explain_method(methods);
    methods.push_back(py::kEndOfMethods);
    t.tp_methods = methods.data();
    t.tp_getset = program_getset;
}

}  // namespace quorvel
