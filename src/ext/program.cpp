// The Program type: construction, copy, the entry point and execution.
// The add_ methods live in the builders_*.cpp files.
#include "ext/program.h"

#include <memory>
#include <vector>

#include "ext/builders.h"
#include "ext/pool.h"

namespace quorvel {

PyTypeObject ProgramType = blank_type();

void raise_vm_error(const VMError& error) {
    if (error.kind == VMError::Kind::DuplicatedProcedure) py::raise(PyExc_ValueError, "Duplicated procedure index");
    PyErr_Format(PyExc_ValueError, "Missing procedure index %llu", static_cast<unsigned long long>(error.index));
    py::raise();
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
        return new_program(program->vm, program->entry, program->sources);
    });
}

PyObject* new_program(VM vm, ProcedureIndex entry, snapshot::ProgramSources sources) {
    auto* o = allocate<ProgramObject>(&ProgramType);
    new (&o->vm) VM(std::move(vm));
    o->entry = entry;
    new (&o->guard) AccessGuard();
    new (&o->sources) snapshot::ProgramSources(std::move(sources));
    o->token = nullptr;
    o->token_count = 0;
    return reinterpret_cast<PyObject*>(o);
}

namespace {

// The capacity is only a sizing hint; past this it is not worth reserving.
constexpr std::uint64_t kMaxReservedCapacity = 1 << 20;

PyObject* program_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return py::guarded([&]() -> PyObject* {
        static constexpr std::array<py::Param, 1> params{{{"capacity", false, false}}};
        auto a = py::bind("Program", params, args, kwargs);
        if (a[0] == nullptr || a[0] == Py_None) return new_program(VM(), 0, {});
        const std::uint64_t capacity = py::convert_arg("capacity", [&] { return convert::to_index(a[0]); });
        return new_program(VM(std::min(capacity, kMaxReservedCapacity)), 0, {});
    });
}

void program_dealloc(PyObject* self) {
    ProgramObject* program = as_program(self);
    program->vm.~VM();
    program->sources.~ProgramSources();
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

const UnitaryDemand& to_demand(PyObject* o) {
    if (!PyObject_TypeCheck(o, &UnitaryDemandType)) {
        PyErr_Format(PyExc_TypeError, "expected UnitaryDemand, got %.200s", Py_TYPE(o)->tp_name);
        py::raise();
    }
    return reinterpret_cast<UnitaryDemandObject*>(o)->demand;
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

PyObject* program_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        ProgramObject* program = as_program(self);
        SharedAccess access(program->guard, "Program");
        static constexpr std::array<py::Param, 2> params{{{"demand"}, {"undefined"}}};
        auto a = py::bind("execute", params, args, nargs, kwnames);
        const UnitaryDemand& demand = py::convert_arg("demand", [&]() -> const UnitaryDemand& { return to_demand(a[0]); });
        return map_result(evaluate(*program, demand), a[1]);
    });
}

// The demands of a batch, pinned: the items the sequence held when the call
// began, each held until the batch is over whatever other threads do to the
// sequence meanwhile. Workers read each demand object's native demand, which
// never changes, without the interpreter and without a copy.
class PinnedDemands {
public:
    explicit PinnedDemands(PyObject* demands) : sequence_(demands), size_(static_cast<std::size_t>(sequence_.size())) {
        PyObject* const* items = sequence_.items();
        for (std::size_t i = 0; i < size_; ++i) {
            // The demand objects are scattered over the heap: fetch ahead
            // so the misses overlap instead of stalling one after the other.
            if (i + kFetchAhead < size_) __builtin_prefetch(items[i + kFetchAhead]);
            to_demand(items[i]);
        }
    }

    std::size_t size() const noexcept { return size_; }
    const UnitaryDemand& operator[](std::size_t i) const noexcept {
        return reinterpret_cast<const UnitaryDemandObject*>(sequence_.items()[i])->demand;
    }
    void prefetch_object(std::size_t i) const noexcept {
        __builtin_prefetch(&(*this)[i]);
        __builtin_prefetch(&(*this)[i].attrs);
    }

private:
    static constexpr std::size_t kFetchAhead = 16;
    convert::Sequence sequence_;
    std::size_t size_;
};

PyObject* program_execute_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        ProgramObject* program = as_program(self);
        SharedAccess access(program->guard, "Program");
        static constexpr std::array<py::Param, 2> params{{{"demands"}, {"undefined"}}};
        auto a = py::bind("execute_many", params, args, nargs, kwnames);
        PinnedDemands demands = py::convert_arg("demands", [&] { return PinnedDemands(a[0]); });

        // Only the numbers and which of them are defined: a batch of millions
        // keeps no annotations.
        const std::unique_ptr<double[]> values(new double[demands.size()]);
        const std::unique_ptr<bool[]> defined(new bool[demands.size()]);
        const VM& vm = program->vm;
        const std::optional<std::uint32_t> entry = vm.slot_of(program->entry);
        const bool fetch_ahead = vm.reads_demand();
        const std::function<void(std::size_t, std::size_t)> price = [&](std::size_t begin, std::size_t end) {
            const ThreadScratch scratch = ThreadScratch::for_this_thread();
            for (std::size_t i = begin; i < end; ++i) {
                // Demands are scattered over the heap: fetch the next ones
                // while this one is priced (the object two ahead, then the
                // attributes of the one after this, whose object is here by now).
                if (fetch_ahead && i + 2 < end) demands.prefetch_object(i + 2);
                if (fetch_ahead && i + 1 < end) demands[i + 1].attrs.prefetch();
                const ProcessResult r = entry ? VM::result_of(vm.execute_slot(demands[i], *entry, scratch)) : ProcessResult();
                values[i] = r.value;
                defined[i] = r.defined;
            }
        };
        py::without_interpreter_lock([&] { pool::run(demands.size(), price); });

        py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(demands.size())));
        if (!list) py::raise();
        SharedFloats floats(demands.size());
        for (std::size_t i = 0; i < demands.size(); ++i) {
            PyObject* item = map_result(defined[i], values[i], a[1], &floats);
            if (item == nullptr) py::raise();
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    });
}

PyMethodDef copy_method = {"copy", program_copy, METH_NOARGS,
     "copy($self)\n--\n\n"
     "Makes a deep copy of the program.\n\n"
     "Useful to cache a program that needs further procedures: for instance, to\n"
     "wrap its top procedure in a new enclosing procedure while leaving the\n"
     "program it was copied from unaffected."};

PyMethodDef execute_methods[] = {
    {"execute", py::as_cfunction(program_execute), METH_FASTCALL | METH_KEYWORDS,
     "execute($self, demand, undefined)\n--\n\n"
     "Executes the program on a unitary demand.\n\n"
     "`undefined` is any Python object; it is returned when the program's\n"
     "result is undefined."},
    {"execute_many", py::as_cfunction(program_execute_many), METH_FASTCALL | METH_KEYWORDS,
     "execute_many($self, demands, undefined)\n--\n\n"},
};

PyGetSetDef program_getset[] = {
    {"procedure_index", program_procedure_index, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

void init_program_type() {
    PyTypeObject& t = ProgramType;
    t.tp_name = "quorvel.Program";
    t.tp_basicsize = sizeof(ProgramObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "Program(capacity: int = None)\n--\n\n"
        "A pricing program, as a native extension class.\n\n"
        "Its interface is delicate, so you may prefer the package's\n"
        "`create_program` function.\n\n"
        "Each procedure is identified by a unique unsigned integer, passed to every\n"
        "method as `index`; reusing an index raises ValueError. Sub-procedures must\n"
        "be added before the procedures that use them, which refer to them by their\n"
        "indices. The last procedure added is the entry point of the program.\n\n"
        "The methods fall into two groups: the `add_` methods, which build the\n"
        "program, and the methods that execute it for a demand.";
    t.tp_new = program_new;
    t.tp_dealloc = program_dealloc;
    static std::vector<PyMethodDef> methods;
    methods.push_back(copy_method);
    append_builder_methods(methods);
    append_snapshot_methods(methods);
    for (const PyMethodDef& m : execute_methods) methods.push_back(m);
    methods.push_back({nullptr, nullptr, 0, nullptr});
    t.tp_methods = methods.data();
    t.tp_getset = program_getset;
}

}  // namespace quorvel
