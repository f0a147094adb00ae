// Programs that travel: to_bytes and from_bytes, pickling and copying
// through them, and the content token Dask hashes a program by.
#include <array>
#include <string>
#include <string_view>

#include "ext/program.h"
#include "core/snapshot_format.h"
#include "ext/snapshot_io.h"

namespace quorvel {
namespace {

// Serializes the recorded sources, not the compiled vm, which is why new_program and add_procedure
// keep the two in step. The names pointer is null when none were given.
PyObject* program_to_bytes(PyObject* self, PyObject*) {
    return py::guarded([&]() -> PyObject* {
        ProgramObject* program = as_program(self);
        SharedAccess access(program->guard, "Program");
        return bytes_of(snapshot::program_bytes(program->sources, program->names.get())).release();
    });
}

// Loads everything into native values before a Python object exists, so refused bytes leave no
// half-built program. The parts are then moved into new_program, which starts the object with a
// fresh guard and no cached token.
PyObject* program_from_bytes(PyObject*, const py::Bound<1>& a) {
    const ReadBuffer data = py::convert_arg("data", [&] { return ReadBuffer(a[0]); });
    snapshot::Loaded<snapshot::LoadedProgram> loaded = snapshot::load_program(data.view());
    if (!loaded.value) raise_invalid_snapshot(loaded.error);
    snapshot::LoadedProgram& p = *loaded.value;
    std::shared_ptr<const ProcedureNames> names;
    // An empty map stays a null pointer, the same state as a program that was never named.
    if (!p.names.empty()) names = std::make_shared<const ProcedureNames>(std::move(p.names));
    return new_program(std::move(p.vm), p.entry, std::move(p.sources), std::move(names));
}

constexpr py::Method kFromBytes{"from_bytes", py::params(py::positional_only("data")), "($cls, data, /)",
                                "Makes the program a snapshot made by `Program.to_bytes` holds.\n\n"
                                "Every procedure is checked as the add_ methods check it. Truncated,\n"
                                "corrupted or foreign bytes, and snapshots of a newer format, raise\n"
                                "ValueError.",
                                program_from_bytes, METH_CLASS};

// Pickles as a call of Program.from_bytes on the snapshot.
PyObject* program_reduce(PyObject* self, PyObject*) {
    // Takes no access itself, since program_to_bytes does. That function reports failure as null
    // with the exception set, and steal turns this back into an Error for this boundary.
    return py::guarded([&]() -> PyObject* {
        py::Ref from_bytes = py::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&ProgramType), "from_bytes"));
        py::Ref data = py::Ref::steal(program_to_bytes(self, nullptr));
        // Builds the (callable, arguments) pair pickle expects, here (from_bytes, (data,)); "O"
        // adds its own references, so both Refs may release theirs.
        return Py_BuildValue("(O(O))", from_bytes.get(), data.get());
    });
}

// Copies natively through program_copy, without making a snapshot. The memo goes unused because no
// nested Python object is deep-copied.
PyObject* program_deepcopy(PyObject* self, PyObject*) { return program_copy(self, nullptr); }

// A digest of the sources and names, made once per size of the program and
// again after naming (which drops it): Dask hashes
// the arguments of every task, and a program of many rows would otherwise be
// pickled for each.
PyObject* program_dask_tokenize(PyObject* self, PyObject*) {
    return py::guarded([&]() -> PyObject* {
        ProgramObject* program = as_program(self);
        SharedAccess access(program->guard, "Program");
        // The cached token holds while the count matches: one made at a count of 3 is returned
        // until the count differs, say 4. A change that keeps the count must clear the token, as
        // name_procedures does.
        if (program->token == nullptr || program->token_count != program->sources.count) {
            const std::string& records = program->sources.records;
            // Read in place: the shared access keeps the program from changing meanwhile.
            py::Ref view = py::Ref::steal(PyMemoryView_FromMemory(const_cast<char*>(records.data()),
                                                                  static_cast<Py_ssize_t>(records.size()), PyBUF_READ));
            py::Ref hashlib = py::Ref::steal(PyImport_ImportModule("hashlib"));
            py::Ref hasher = py::Ref::steal(PyObject_GetAttrString(hashlib.get(), "blake2b"));
            py::Ref args = py::Ref::steal(PyTuple_Pack(1, view.get()));
            py::Ref kwargs = py::Ref::steal(Py_BuildValue("{s:i}", "digest_size", 20));
            // The view borrows the records' memory without owning it, so it must not outlive the
            // access held here. blake2b consumes the bytes during this call and keeps no reference
            // to them.
            py::Ref digest = py::Ref::steal(PyObject_Call(hasher.get(), args.get(), kwargs.get()));
            if (program->names) {
                // The names travel with the program, so they are part of its content.
                std::string names;
                // An empty map writes no bytes, so it gives the same digest as no map at all.
                snapshot::Writer w(names);
                for (const auto& [index, name] : *program->names) {
                    w.varint(index);
                    w.text(name);
                }
                py::Ref data = bytes_of(names);
                // The result of update is None; steal is there to raise if the call failed and to
                // drop that reference.
                py::Ref::steal(PyObject_CallMethod(digest.get(), "update", "O", data.get()));
            }
            py::Ref hex = py::Ref::steal(PyObject_CallMethod(digest.get(), "hexdigest", nullptr));
            // The 20-byte digest becomes 40 hex characters. "K" reads an unsigned long long from
            // the variable arguments, hence the cast.
            py::Ref token = py::Ref::steal(Py_BuildValue("(sKO)", "quorvel.Program", static_cast<unsigned long long>(program->sources.count), hex.get()));
            // Stored only once the new tuple is complete: after a failure above, the old token and
            // count stay, still fail the check, and the next call tries again.
            Py_XSETREF(program->token, token.release());
            program->token_count = program->sources.count;
        }
        // The caller gets its own reference, while the program keeps the one it caches.
        Py_INCREF(program->token);
        return program->token;
    });
}

}  // namespace

// The plain entries receive raw arguments and run their bodies inside py::guarded themselves,
// __deepcopy__ by way of program_copy; a function added here the same way must do so too, or a C++
// exception would escape into the interpreter. __deepcopy__ is METH_O because Python passes it the
// memo.
void append_snapshot_methods(std::vector<PyMethodDef>& methods) {
    methods.insert(
        methods.end(),
        {
            py::plain_method_def("to_bytes", program_to_bytes, METH_NOARGS, "($self, /)",
                                 "A snapshot of the program: compact bytes from which `Program.from_bytes`\n"
                                 "makes a program that prices every demand exactly as this one does. The\n"
                                 "first byte is the version of the format."),
            py::method_def<kFromBytes>(),
            py::plain_method_def("__reduce__", program_reduce, METH_NOARGS, "($self, /)",
                                 "Pickles through the snapshot."),
            py::plain_method_def("__copy__", program_copy, METH_NOARGS, "($self, /)",
                                 "A deep copy, as `copy` makes."),
            py::plain_method_def("__deepcopy__", program_deepcopy, METH_O, "($self, memo, /)",
                                 "A deep copy, as `copy` makes."),
            py::plain_method_def("__dask_tokenize__", program_dask_tokenize, METH_NOARGS, "($self, /)",
                                 "A digest of the program's content, computed once per size of the program."),
        });
}

}  // namespace quorvel
