// The Python face of the builders, through an embedded interpreter: every
// builder that converts a container (the branch lists of the five branching
// builders and their tuples, a formula's sub-procedure list, an environment,
// a demand's attributes) gets containers whose items run
// Python code while they are converted (`__float__`, `__index__`, a datetime
// subclass's `tzinfo` and `fold`) and that code changes the very container
// being converted: it empties it, drops items, appends, replaces items or
// keys, or raises.
//
// Python objects come from the system allocator (PYTHONMALLOC=malloc), so
// AddressSanitizer sees a conversion that reads an object it no longer
// holds. Besides, each call is made twice: on the hostile containers, and on
// a calm twin whose hooks return the same values and change nothing. A
// builder converts what its container held when the call began, so both
// calls must fail with the same exception type or build programs that price
// a few demands the same; the program must be unchanged after a failure.
#include <Python.h>

#include <cstdio>
#include <cstdlib>

extern "C" PyObject* PyInit__lowlevel();

namespace {

const char kDriver[] = R"PY(
import datetime as dt
import _lowlevel as q

D = dt.datetime(2024, 1, 1)
DEMANDS = [
    q.UnitaryDemand(D, 1.0, D, {"a": 1.0, "p": q.ExternalObject("c", 3), "t": "x"}),
    q.UnitaryDemand(D + dt.timedelta(days=400), 20.0, D, {"a": 7.5, "p": q.ExternalObject("c", 9)}),
    q.UnitaryDemand.default(),
]


class Input:
    def __init__(self, data):
        self.data, self.at = data, 0

    def byte(self):
        if self.at >= len(self.data):
            return 0
        self.at += 1
        return self.data[self.at - 1]

    def pick(self, options):
        return options[self.byte() % len(options)]


class Hook:
    """Shared by the hooks of one call: the container they change, and
    whether they change it (the hostile call) or not (the calm twin)."""

    def __init__(self):
        self.container, self.active = None, False

    def fire(self, action):
        if action == 1:
            raise ValueError("hook")  # in both calls alike
        if not self.active:
            return
        c = self.container
        if isinstance(c, dict):
            if action == 2:
                c.clear()
            elif action == 3 and c:
                c.pop(next(iter(c)))
            elif action == 4:
                c["zz" + str(len(c))] = 1.0
            elif action == 5:
                for k in list(c):
                    c[k] = None
        else:
            if action == 2:
                c.clear()
            elif action == 3 and c:
                c.pop()
            elif action == 4:
                c.append(c[0] if c else None)
            elif action == 5:
                c[:] = [None] * len(c)
            elif action == 6:
                del c[: len(c) // 2]
        # Reuse what was freed at once.
        Hook.junk = [tuple([None] * n) for n in range(1, 6) for _ in range(8)]


class Number:
    def __init__(self, hook, value, action):
        self.hook, self.value, self.action = hook, value, action

    def __float__(self):
        self.hook.fire(self.action)
        return float(self.value)

    def __index__(self):
        self.hook.fire(self.action)
        return int(self.value)


class TzDate(dt.datetime):
    @property
    def tzinfo(self):
        self.hook.fire(self.action)
        return None


class FoldDate(dt.datetime):
    @property
    def fold(self):
        self.hook.fire(self.action)
        return 0


def number(inp, hook, integer=False):
    value = inp.byte() % 4 if integer else inp.pick((0.0, 1.0, 5.0, 10.0, 25.0))
    if inp.byte() % 2:
        return Number(hook, value, inp.byte() % 7)
    return value


def dated(cls, inp, hook):
    day = inp.byte() % 3 * 200
    d = cls(2024, 1, 1) + dt.timedelta(days=day)
    d = cls(d.year, d.month, d.day)
    d.hook, d.action = hook, inp.byte() % 7
    return d


def typed(inp, hook):
    return inp.pick((
        lambda: number(inp, hook),
        lambda: ("c", number(inp, hook, True)),
        lambda: q.ExternalObject("c", inp.byte() % 10),
        lambda: inp.pick(("x", "y", "")),
        lambda: dated(inp.pick((TzDate, FoldDate)), inp, hook),
        lambda: dt.timedelta(days=inp.byte() % 3),
    ))()


def operand(inp, hook, kind):
    if inp.byte() % 4 == 0:
        return None
    if kind in ("validity", "execution"):
        return dated(inp.pick((TzDate, FoldDate, TzDate)), inp, hook) if inp.byte() % 2 else D
    if kind == "quantity":
        return number(inp, hook)
    return typed(inp, hook)


def branches(inp, hook):
    kind = inp.pick(("validity", "execution", "quantity", "match_attr", "attr_in_range"))
    items = []
    for _ in range(1 + inp.byte() % 4):
        if kind in ("match_attr", "attr_in_range"):
            head = (inp.pick(("a", "p", "t")),)
            body = (typed(inp, hook),) if kind == "match_attr" else (operand(inp, hook, kind), operand(inp, hook, kind))
        else:
            head, body = (), (operand(inp, hook, kind), operand(inp, hook, kind))
        items.append(head + body + (Number(hook, 1 + inp.byte() % 2, inp.byte() % 7),))
    otherwise = inp.pick((None, 1, 2))
    backtrack = inp.pick((False, True))
    return (lambda p, c: getattr(p, "add_branching_procedure_with_" + kind + "_pred")(10, c, otherwise, backtrack)), items


def formula(inp, hook):
    items = [number(inp, hook, True) for _ in range(1 + inp.byte() % 4)]
    code = inp.pick(("#1", "#1 + #2", "#2 * #3 - #1", "#4"))
    return (lambda p, c: p.add_formula_procedure(10, code, c)), items


def environment(inp, hook):
    items = {inp.pick(("x", "y", "z")) + str(i): number(inp, hook) for i in range(1 + inp.byte() % 4)}
    return (lambda p, c: p.add_setenv_procedure(10, c, 3)), items


def attributes(inp, hook):
    items = {inp.pick(("a", "p", "t")) + str(i): typed(inp, hook) for i in range(1 + inp.byte() % 4)}
    items["a"] = number(inp, hook)

    def build(p, c):
        demand = q.UnitaryDemand(D, 1.0, D, c)
        p.add_constant_procedure(10, demand.attr("a") or 0.0)
    return build, items


def program():
    p = q.Program()
    p.add_constant_procedure(1, 2.0)
    p.add_getattr_procedure(2, "a")
    p.add_formula_procedure(3, "x0 + y1 * 2 + z2", [])
    return p


def attempt(build, container):
    p = program()
    try:
        build(p, container)
    except (TypeError, ValueError, OverflowError) as e:
        assert p.procedure_index == 3, "a failed add changed the program"
        return type(e), [p.execute(d, None) for d in DEMANDS]
    assert p.procedure_index == 10
    return None, [p.execute(d, None) for d in DEMANDS] + p.execute_many(DEMANDS, None)


def same(a, b):
    return a == b or (a != a and b != b)


def run(data):
    inp = Input(data)
    make = inp.pick((branches, branches, formula, environment, attributes))
    hook = Hook()
    build, hostile = make(inp, hook)
    calm = type(hostile)(hostile)  # the same items; its hooks change nothing
    hook.container, hook.active = hostile, True
    outcome = attempt(build, hostile)
    hook.active = False
    twin = attempt(build, calm)
    assert outcome[0] == twin[0], (outcome, twin)
    assert len(outcome[1]) == len(twin[1]) and all(map(same, outcome[1], twin[1])), (outcome, twin)
)PY";

PyObject* run = nullptr;

void fail_with_python_error() {
    PyErr_Print();
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PyPreConfig pre;
    PyPreConfig_InitIsolatedConfig(&pre);
    pre.allocator = PYMEM_ALLOCATOR_MALLOC;
    if (PyStatus_Exception(Py_PreInitialize(&pre))) std::abort();
    if (PyImport_AppendInittab("_lowlevel", PyInit__lowlevel) < 0) std::abort();
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    if (PyStatus_Exception(Py_InitializeFromConfig(&config))) std::abort();
    PyConfig_Clear(&config);
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* done = PyRun_String(kDriver, Py_file_input, globals, globals);
    if (done == nullptr) fail_with_python_error();
    Py_DECREF(done);
    run = PyDict_GetItemString(globals, "run");
    if (run == nullptr) std::abort();
    Py_INCREF(run);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, unsigned long size) {
    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size));
    if (bytes == nullptr) fail_with_python_error();
    PyObject* result = PyObject_CallOneArg(run, bytes);
    Py_DECREF(bytes);
    if (result == nullptr) fail_with_python_error();
    Py_DECREF(result);
    return 0;
}
