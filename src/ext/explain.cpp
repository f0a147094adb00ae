// Program.explain: one demand evaluated as execute evaluates it, recorded
// step by step (see core/trace.h), handed to quorvel._explanation as plain
// Python values to make the explanation object.
#include <string_view>
#include <type_traits>
#include <variant>

#include "ext/pool.h"
#include "ext/program.h"

namespace quorvel {
namespace {

// Decodes with replacement, so a name or code that is not valid UTF-8 still shows in the
// explanation instead of making it fail.
py::Ref text(std::string_view s) {
    return py::Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}
py::Ref number(double x) { return py::Ref::steal(PyFloat_FromDouble(x)); }
py::Ref whole(std::uint64_t n) { return py::Ref::steal(PyLong_FromUnsignedLongLong(n)); }
py::Ref none() { return py::Ref::borrow(Py_None); }
py::Ref flag(bool b) { return py::Ref::borrow(b ? Py_True : Py_False); }

// The items come by value: each Ref drops its reference when the call ends, which leaves the tuple
// holding its own.
template <class... Items>
py::Ref tuple(Items... items) {
    // PyTuple_Pack takes new references of its own.
    return py::Ref::steal(PyTuple_Pack(sizeof...(Items), items.get()...));
}

// Builds a Python dict by chained calls. done() moves the dict out, so it has to be the last call
// on the builder.
class Dict {
public:
    Dict() : dict_(py::Ref::steal(PyDict_New())) {}
    // Taken by string literals, which convert to a pointer directly.
    Dict& set(const char* key, const py::Ref& value) {
        if (PyDict_SetItemString(dict_.get(), key, value.get()) < 0) py::raise();
        return *this;
    }
    // Taken by names from the program. These may hold any bytes and need no ending null, so the
    // key goes through text().
    Dict& set(std::string_view key, const py::Ref& value) {
        if (PyDict_SetItem(dict_.get(), text(key).get(), value.get()) < 0) py::raise();
        return *this;
    }
    py::Ref done() { return std::move(dict_); }

private:
    py::Ref dict_;
};

py::Ref list_of(const std::vector<std::uint32_t>& positions) {
    py::Ref list = py::Ref::steal(PyList_New(0));
    // PyList_Append takes a reference of its own, so the temporary number can be released at the
    // end of each turn.
    for (const std::uint32_t p : positions)
        if (PyList_Append(list.get(), whole(p).get()) < 0) py::raise();
    return list;
}

py::Ref bindings(const Bindings& b) {
    Dict d;
    for (const auto& [name, value] : b.entries()) d.set(name.text, number(value));
    return d.done();
}

// What the formula's variables were where it ran: a number, or None when unbound.
py::Ref variables(const formulae::Formula& formula, const TraceStep& step) {
    Dict d;
    // Values and names are paired by position, up to the end of the shorter list: a name with no
    // recorded value is left out, while one recorded as unbound is set to None.
    for (std::size_t i = 0; i < step.variables.size() && i < formula.variables.size(); ++i)
        d.set(formula.variables[i].text, step.variables[i] ? number(*step.variables[i]) : none());
    return d.done();
}

// Gives the spelling that the rounding builder accepts, so HALF_UP is written with a hyphen. The
// empty text is for a value outside the enumerators.
const char* method_name(RoundingMethod m) {
    switch (m) {
    case RoundingMethod::UP: return "UP";
    case RoundingMethod::DOWN: return "DOWN";
    case RoundingMethod::HALF_UP: return "HALF-UP";
    }
    return "";
}

// A value as the builders take it: a reference as its (name, id) tuple,
// which plain data tools read.
py::Ref typed(const TypedValue& v) {
    // from_typed_value would make an external reference object here; the tuple form is one that
    // reference_from_tuple accepts back.
    if (v.kind == TypedValue::Kind::Reference) return tuple(text(v.text), whole(v.id));
    return convert::from_typed_value(v);
}

py::Ref bound(const std::optional<TypedValue>& v) { return v ? typed(*v) : none(); }

// A branch's condition as the builders take it: the predicate's name, then
// its operands ("otherwise" has none).
py::Ref predicate(const Condition& c) {
    using Subject = Condition::Subject;
    switch (c.subject) {
    case Subject::DemandDate: return tuple(text("validity"), bound(c.lower), bound(c.upper));
    case Subject::StartDate: return tuple(text("execution"), bound(c.lower), bound(c.upper));
    case Subject::Quantity: return tuple(text("quantity"), bound(c.lower), bound(c.upper));
    case Subject::Attribute:
        // An equality keeps the value it compares with in lower, so upper is not reported for it.
        if (c.equality) return tuple(text("match_attr"), text(c.attribute.text), bound(c.lower));
        return tuple(text("attr_in_range"), text(c.attribute.text), bound(c.lower), bound(c.upper));
    case Subject::Always: break;
    }
    return tuple(text("otherwise"));
}

// The branch taken, the branches whose predicates failed and those that
// were tried and signalled backtracking, as positions in the branch list.
py::Ref branching(const std::vector<Branch>& branches, bool backtrack, const TraceStep& step,
                  const std::vector<TraceStep>& trace) {
    // holding lists the positions of branches whose predicates held, and the first `tried` of them
    // were evaluated. Say 5 branches, holding 1, 3 and 4, two children and the second not
    // signalling: tried is 2, branch 3 is taken, 1 is backtracked, 0 and 2 failed. last_child is
    // looked at only when something was tried, as otherwise there is no child step to index.
    const std::size_t tried = std::min<std::size_t>(step.children, step.holding.size());
    // A plain branching takes the branch it evaluates, whatever comes back;
    // a backtracking one, the branch that did not signal.
    const bool chosen = tried > 0 && (!backtrack || trace[step.last_child].outcome.flow != Flow::Backtrack);
    // With no branch taken this is one past the last position, so the loop below looks at the
    // whole list; it must not be used as an index then.
    const std::size_t taken = chosen ? step.holding[tried - 1] : branches.size();
    // chosen counts as 1 in the subtraction, which keeps the taken branch, the last one tried, out
    // of the backtracked ones.
    std::vector<std::uint32_t> failed, backtracked(step.holding.begin(), step.holding.begin() + tried - chosen);
    // h moves only forward alongside i, which relies on holding being in ascending order.
    for (std::uint32_t i = 0, h = 0; i < taken; ++i) {
        while (h < step.holding.size() && step.holding[h] < i) ++h;
        if (h < tried && step.holding[h] == i) continue;  // tried, not failed
        failed.push_back(i);
    }
    return Dict()
        .set("backtrack", flag(backtrack))
        .set("branches", whole(branches.size()))
        .set("taken", chosen ? whole(taken) : none())
        .set("when", chosen ? predicate(branches[taken].condition) : none())
        .set("failed", list_of(failed))
        .set("backtracked", list_of(backtracked))
        .done();
}

py::Ref matrix(const MatrixTable& table, const TraceStep& step) {
    Dict d;
    d.set("rows", whole(table.results.size()));
    const bool matched = step.row != TraceStep::kNone;
    d.set("row", matched ? whole(step.row) : none());
    // Rows are numbered from 0, so the matched row's number is also the count of rows before it: a
    // match on row 3 means 3 rejected. Without a match the whole table was rejected.
    d.set("rejected", whole(matched ? step.row : table.results.size()));
    const formulae::Formula* formula = nullptr;
    if (matched) {
        // The result is found by its number and not by its place in the list. A constant result
        // leaves formula null, so code is None and variables is empty.
        for (const MatrixTable::Result& r : table.results)
            if (r.number == step.row && r.formula != MatrixTable::kConstant) formula = table.formula_of(r);
    }
    d.set("code", formula ? text(formula->code) : none());
    d.set("variables", formula ? variables(*formula, step) : Dict().done());
    return d.done();
}

// What the procedure of the step is and what it chose.
std::pair<const char*, py::Ref> kind_and_detail(const VM& vm, const TraceStep& step,
                                                const std::vector<TraceStep>& trace) {
    // Visits the procedure at the step's slot and pairs a fixed kind word with a dict of details.
    // What was written comes from the procedure, and what happened in this evaluation comes from
    // the step.
    return std::visit(
        [&](const auto& p) -> std::pair<const char*, py::Ref> {
            using Kind = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<Kind, kinds::ReturnConstant>) {
                return {"constant", Dict().done()};
            } else if constexpr (std::is_same_v<Kind, kinds::ReturnUndefined>) {
                return {"undefined", Dict().set("title", p.title ? text(*p.title) : none()).done()};
            } else if constexpr (std::is_same_v<Kind, kinds::GetAttribute>) {
                return {"getattr", Dict().set("attribute", text(p.attribute.text)).done()};
            } else if constexpr (std::is_same_v<Kind, kinds::GetVariable>) {
                // The default is reported even when it was not used; only bound tells whether the
                // variable had a value at this step.
                return {"varname", Dict()
                                       .set("variable", text(p.variable.text))
                                       .set("default", number(p.default_value))
                                       .set("bound", flag(step.bound))
                                       .done()};
            } else if constexpr (std::is_same_v<Kind, kinds::Round>) {
                return {"round",
                        Dict().set("digits", whole(p.digits)).set("method", text(method_name(p.method))).done()};
            } else if constexpr (std::is_same_v<Kind, kinds::Ceil>) {
                return {"ceil", Dict().done()};
            } else if constexpr (std::is_same_v<Kind, kinds::Floor>) {
                return {"floor", Dict().done()};
            } else if constexpr (std::is_same_v<Kind, kinds::SetEnv>) {
                return {"setenv", Dict().set("environment", bindings(p.environment)).done()};
            } else if constexpr (std::is_same_v<Kind, kinds::SetFallback>) {
                return {"setfallback", Dict().set("environment", bindings(p.environment)).done()};
            } else if constexpr (std::is_same_v<Kind, kinds::MatchBranch>) {
                return {"branching", branching(p.branches, false, step, trace)};
            } else if constexpr (std::is_same_v<Kind, kinds::MatchBacktrackingBranch>) {
                return {"branching", branching(p.branches, true, step, trace)};
            } else if constexpr (std::is_same_v<Kind, kinds::Formula>) {
                // The code and the variable names are taken from the same formula, because
                // variables() matches names to recorded values by position.
                const formulae::Formula& written = p.as_written();
                return {"formula",
                        Dict().set("code", text(written.code)).set("variables", variables(written, step)).done()};
            } else if constexpr (std::is_same_v<Kind, kinds::Identity>) {
                return {"identity", Dict().done()};
            } else {
                // A kind added to the variant without a case above stops the build here instead of
                // being treated as a matrix.
                static_assert(std::is_same_v<Kind, kinds::Matrix>);
                return {"matrix", matrix(p.table, step)};
            }
        },
        vm.procedure_at(step.slot));
}

py::Ref annotation(const ProcessResult& r) { return r.has_annotation() ? text(r.annotation_text()) : none(); }

// The name the program gave the procedure, or None.
py::Ref name_of(const ProcedureNames* names, ProcedureIndex index) {
    // Two cases give None: a program without a name table, and a procedure that is not in it.
    if (names == nullptr) return none();
    const auto found = names->find(index);
    return found == names->end() ? none() : text(found->second);
}

// (depth, index, kind, outcome, value, reason, detail, name)
py::Ref step_tuple(const VM& vm, const ProcedureNames* names, const TraceStep& step,
                   const std::vector<TraceStep>& trace) {
    auto [kind, detail] = kind_and_detail(vm, step, trace);
    const Outcome& o = step.outcome;
    // Starts from the error case, whose reason is the text of the result made from the error. The
    // tests below replace it for a backtrack, a value or an undefined result; the last may have no
    // reason at all.
    const char* outcome = "error";
    py::Ref value = none(), reason = text(VM::result_of(o).annotation_text());
    if (o.flow == Flow::Backtrack) {
        outcome = "backtrack";
        reason = none();
    } else if (o.is_result() && o.result.defined) {
        outcome = "value";
        value = number(o.result.value);
        reason = none();
    } else if (o.is_result()) {
        outcome = "undefined";
        reason = annotation(o.result);
    }
    // A step records the slot where the VM keeps the procedure, while names are looked up by the
    // program's index, so the slot is translated first.
    const ProcedureIndex index = vm.index_at(step.slot);
    return tuple(whole(step.depth), whole(index), text(kind), text(outcome), std::move(value), std::move(reason),
                 std::move(detail), name_of(names, index));
}

PyObject* program_explain(PyObject* self, const py::Bound<1>& a) {
    ProgramObject* program = as_program(self);
    // Declared outside the block so that it outlives the shared access, which ends at the closing
    // brace before the import and the call below run Python code.
    py::Ref made;
    {
        SharedAccess access(program->guard, "Program");
        // The lambda spells out its reference return type because it would otherwise return a copy
        // of the demand.
        const UnitaryDemand& demand =
            py::convert_arg("demand", [&]() -> const UnitaryDemand& { return to_demand(a[0]); });
        const VM& vm = program->vm;
        Trace trace;
        Outcome outcome = vm.explain(demand, program->entry, trace);
        // Only an exhausted stack leads to a second evaluation, from the entry again and on a
        // larger stack. Any other error is the program's answer and is explained as it stands.
        if (outcome.flow == Flow::Error && outcome.error == ErrorKind::StackExhausted) {
            pool::run_on_large_stack([&] { outcome = vm.explain(demand, program->entry, trace); });
        }
        const ProcessResult result = VM::result_of(outcome);
        // PyList_New leaves the slots null and PyList_SET_ITEM takes over the reference it is
        // given, hence release(). The list must not reach Python code before the loop has filled
        // it.
        py::Ref steps = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(trace.steps().size())));
        for (std::size_t i = 0; i < trace.steps().size(); ++i)
            PyList_SET_ITEM(steps.get(), static_cast<Py_ssize_t>(i),
                            step_tuple(vm, program->names.get(), trace.steps()[i], trace.steps()).release());
        // The value, reason and steps are Python objects by now, with texts copied out of the
        // program, so the tuple stays valid once access is given up.
        made = tuple(result.defined ? number(result.value) : none(), annotation(result), std::move(steps));
    }
    // The explanation object is the package's; the program is no longer read.
    const py::Ref module = py::Ref::steal(PyImport_ImportModule("quorvel._explanation"));
    const py::Ref factory = py::Ref::steal(PyObject_GetAttrString(module.get(), "Explanation"));
    // The tuple is spread into positional arguments, so Explanation receives value, reason and
    // steps in that order; changing the order above means changing the class too.
    return PyObject_CallObject(factory.get(), made.get());
}

constexpr py::Method kExplain{"explain", py::params("demand"), "($self, demand)",
                              "Evaluates the program for a unitary demand as `execute` does and tells why:\n"
                              "an `Explanation` with the result (None when undefined), the reason of an\n"
                              "undefined result, and every procedure evaluated with its outcome and\n"
                              "what it chose.",
                              program_explain};

}  // namespace

// Adds this one entry and not the null entry that has to end a method table before Python reads
// it.
void append_explain_method(std::vector<PyMethodDef>& methods) { methods.push_back(py::method_def<kExplain>()); }

}  // namespace quorvel
