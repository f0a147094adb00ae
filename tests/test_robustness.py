"""Hostile load: huge inputs, threads racing on one program, and leaks."""

import datetime as dt
import gc
import sys
import threading
import time

import pytest

import quorvel as q
from conftest import UNDER_ASAN, UNDEFINED, make_demand, run_python, slow_batch


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_matrix_of_100000_rows():
    matrix = q.MatrixProcedure()
    row = q.MatrixRow()
    for n in range(100_000):
        row = q.MatrixRow()
        row.add_condition_attr_is("n", n)
        row.add_variable("x", n)
        matrix.add_row(row, "x * 2")
    program = q.Program()
    program.add_matrix_procedure(1, matrix)
    demands = [make_demand(n=99_999), make_demand(n=5), make_demand(n=-1)]
    assert program.execute_many(demands, UNDEFINED) == [199_998.0, 10.0, UNDEFINED]


def test_batch_of_five_million_entries_stays_bounded():
    program = q.Program()
    program.add_getattr_procedure(1, "n")
    demands = [make_demand(n=1), make_demand(), make_demand(n=3)] * 1_666_667
    before = resident_bytes()
    results = program.execute_many(demands, UNDEFINED)
    assert len(results) == len(demands)
    assert results[:3] == [1.0, UNDEFINED, 3.0] and results[-3:] == [1.0, UNDEFINED, 3.0]
    # The list and its floats, plus the batch's own working memory: pins
    # and a number and a flag per demand, nothing per attribute.
    grown = resident_bytes() - before
    assert grown < len(demands) * (8 + 2 * 24 + 8 + 8 + 1)


def test_threads_racing_on_one_program():
    program = q.Program()
    program.add_getattr_procedure(0, "n")
    program.add_formula_procedure(1, "#1 * 2", [0])
    demands = [make_demand(n=i) for i in range(3000)]
    expected = [i * 2.0 for i in range(3000)]
    failures, refused, added = [], [], [0]
    stop = threading.Event()

    def reader(kind):
        try:
            while not stop.is_set():
                if kind == "execute":
                    assert [program.execute(d, None) for d in demands[:200]] == expected[:200]
                elif kind == "execute_many":
                    assert program.execute_many(demands, None) == expected
                elif kind == "copy":
                    assert program.copy().execute(demands[7], None) == 14.0
                else:
                    assert program.procedure_index >= 1
        except Exception as e:  # pragma: no cover - reported below
            failures.append(e)

    def writer():
        index = 1000
        while not stop.is_set():
            try:
                # Wrapping the entry point keeps every price the same.
                program.add_identity_procedure(index, program.procedure_index)
                added[0] += 1
                index += 1
            except RuntimeError as e:
                refused.append(e)
            except Exception as e:  # pragma: no cover - reported below
                failures.append(e)

    threads = [threading.Thread(target=reader, args=(kind,)) for kind in
               ("execute", "execute_many", "execute_many", "copy", "procedure_index")]
    threads += [threading.Thread(target=writer) for _ in range(2)]
    for t in threads:
        t.start()
    timer = threading.Timer(3.0, stop.set)
    timer.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert failures == []
    assert added[0] + len(refused) > 0
    assert program.execute_many(demands, None) == expected


def churn(rounds, undefined, code):
    """Builds, prices and throws away programs, demands, rows and matrices,
    with failures along the way."""
    for i in range(rounds):
        demand = q.UnitaryDemand(dt.datetime(2024, 1, 1), i, dt.datetime(2024, 1, 1),
                                 {"n": i, "tier": "gold", "p": ("catalog", i % 7), "d": dt.timedelta(days=i)})
        row = q.MatrixRow()
        row.add_condition_attr_is("tier", "gold")
        row.add_condition_quantity_in_range(0, 10**9)
        row.add_variable("x", i)
        matrix = q.MatrixProcedure()
        matrix.add_row(row, code)
        program = q.Program()
        program.add_matrix_procedure(1, matrix)
        program.add_getattr_procedure(2, "n")
        program.add_formula_procedure(3, "#1 + #2", [1, 2])
        program.add_branching_procedure_with_match_attr_pred(4, [("p", ("catalog", 3), 3)], 2, True)
        program.add_round_procedure(5, 2, "HALF-UP", 4)
        for bad in (lambda: program.add_constant_procedure(1, 1.0),
                    lambda: program.add_formula_procedure(6, "1 +", [1]),
                    lambda: program.add_identity_procedure(6, 99),
                    lambda: program.add_constant_procedure(6, undefined),
                    lambda: matrix.add_row(row, "#1"),
                    lambda: demand.replace_attr("a", [undefined])):
            try:
                bad()
            except (ValueError, TypeError):
                pass
        program.execute(demand, undefined)
        program.execute_many([demand, q.UnitaryDemand.default()], undefined)
        program.copy().execute(demand.replace_attr("tier", "silver"), undefined)


def test_no_leaks():
    undefined, code = object(), "x * 2"
    churn(20_000, undefined, code)
    gc.collect()
    refs = (sys.getrefcount(undefined), sys.getrefcount(code))
    before = resident_bytes()
    churn(80_000, undefined, code)
    gc.collect()
    assert (sys.getrefcount(undefined), sys.getrefcount(code)) == refs
    assert resident_bytes() - before < 4 * 1024 * 1024


# --- hostile callers: each reproduction that could crash runs in a child process ------


def expect_output(script, expected, *args, **env):
    done = run_python(script, *args, **env)
    assert (done.returncode, done.stdout.strip()) == (0, expected), done.stderr[-3000:]


BATCH_OVER_A_CHANGING_LIST = """
    import sys, threading, datetime as dt
    import quorvel as q

    program = q.Program()
    program.add_getattr_procedure(1, "n")
    D = dt.datetime(2024, 1, 1)
    demands = [q.UnitaryDemand(D, 1.0, D, {"n": k}) for k in range(4)] * 250_000
    started, finished = threading.Event(), threading.Event()

    def mutate():
        started.wait()
        exec(sys.argv[1])
        finished.wait()

    # The mutator gets the interpreter lock only once the batch lets it go.
    sys.setswitchinterval(100)
    mutator = threading.Thread(target=mutate)
    mutator.start()
    started.set()
    results = program.execute_many(demands, None)
    finished.set()
    mutator.join()
    print(len(results), results == [float(i % 4) for i in range(1_000_000)])
"""


@pytest.mark.parametrize("mutation", ["demands.extend(demands[:1000] * 100)", "del demands[1000:]", "demands.clear()"])
def test_a_batch_prices_the_demands_its_list_held_when_it_began(mutation):
    expect_output(BATCH_OVER_A_CHANGING_LIST, "1000000 True", mutation)


# PYTHONMALLOC=malloc: a freed object's header is overwritten at once, so
# that a conversion reading an object it no longer holds crashes or fails
# instead of reading stale but intact memory.
HOSTILE_CONVERSIONS = """
    import sys, datetime as dt
    import quorvel as q

    D = dt.datetime(2024, 1, 1)
    junk = []
    holder = []  # the container the hooks below empty

    def empty_holder():
        holder[0].clear()
        # New tuples and floats take the memory just freed.
        junk.extend((tuple([None] * n), float(n) + 0.5) for n in range(2, 6) for _ in range(20))

    class Emptying:
        def __init__(self, value):
            self.value = value
        def __float__(self):
            empty_holder()
            return float(self.value)
        def __index__(self):
            empty_holder()
            return int(self.value)

    class TzinfoEmptying(dt.datetime):
        @property
        def tzinfo(self):
            empty_holder()
            return None

    class FoldEmptying(dt.datetime):
        @property
        def fold(self):
            empty_holder()
            return 0

    def held(container):
        holder.append(container)
        return container

    # Each list below is the only holder of its tuples, and each tuple of its items.
    def branching(kind, branches):
        program = q.Program()
        program.add_constant_procedure(1, 5.0)
        getattr(program, "add_branching_procedure_with_" + kind + "_pred")(2, held(branches), None, False)
        return program

    def formula():
        program = q.Program()
        program.add_constant_procedure(1, 5.0)
        program.add_formula_procedure(2, "#2", held([Emptying(1), int("1")]))
        return program

    def environment():
        program = q.Program()
        program.add_formula_procedure(1, "x + y", [])
        program.add_setenv_procedure(2, held({"x": Emptying(2.0), "y": float("3")}), 1)
        return program

    cases = {
        "quantity": lambda: branching("quantity", [(Emptying(0), float("9.5"), int("1"))]),
        "validity tzinfo": lambda: branching("validity", [(TzinfoEmptying(2024, 1, 1), None, int("1"))]),
        "execution fold": lambda: branching("execution", [(None, FoldEmptying(2025, 1, 1), int("1"))]),
        "reference id": lambda: branching("match_attr", [("p", ("catalog", Emptying(3)), int("1"))]),
        "range bound": lambda: branching("attr_in_range", [("p", ("catalog", Emptying(3)), None, int("1"))]),
        "formula list": formula,
        "environment": environment,
    }
    program = cases[sys.argv[1]]()
    attrs = held({"p": ("catalog", int("3")), "d": TzinfoEmptying(2024, 1, 1), "e": Emptying(1)})
    try:
        q.UnitaryDemand(D, 1.0, D, attrs)
    except TypeError:
        pass  # the last value is no typed value; what matters is reading the dict safely
    demand = q.UnitaryDemand(D, 1.0, D, {"p": q.ExternalObject("catalog", 3)})
    print(program.execute(demand, None), program.execute_many([demand], None))
"""


@pytest.mark.parametrize("case", ["quantity", "validity tzinfo", "execution fold", "reference id", "range bound",
                                  "formula list", "environment"])
def test_conversions_that_empty_their_container_convert_what_it_held(case):
    expect_output(HOSTILE_CONVERSIONS, "5.0 [5.0]", case, PYTHONMALLOC="malloc")


OUT_OF_MEMORY_ON_A_WORKER = """
    import ctypes, resource, sys
    import quorvel as q

    # Large blocks come from fresh mappings (M_MMAP_THRESHOLD) or the main
    # heap (M_ARENA_MAX 1), never from address space a thread's own malloc
    # arena reserved before the limit.
    libc = ctypes.CDLL(None)
    libc.mallopt(-3, 128 * 1024)
    libc.mallopt(-8, 1)

    demand = q.UnitaryDemand.default()
    program = q.Program()
    # Evaluating it needs a value stack of 8 MB.
    n = 1_000_000
    program.add_formula_procedure(0, "1+(" * (n - 1) + "1" + ")" * (n - 1), [])
    if sys.argv[1] == "execute":
        # Too deep for this thread's stack: execute moves to a worker's.
        floors = q.Program()
        floors.add_constant_procedure(0, 0.0)
        for i in range(1, 100_001):
            program.add_floor_procedure(i, i - 1)
            floors.add_floor_procedure(i, i - 1)
        # Under the limit this thread's stack could not grow: map it first.
        floors.execute(demand, None)
    q.Program().execute_many([demand] * 8, None)  # the pool exists
    size = int(open("/proc/self/statm").read().split()[0]) * 4096
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size + 4 * 2**20, hard))
    try:
        program.execute_many([demand] * 4, None) if sys.argv[1] == "batch" else program.execute(demand, None)
        outcome = "priced"
    except MemoryError:
        outcome = "MemoryError"
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    print(outcome, program.procedure_index, program.execute(demand, None), program.execute_many([demand] * 2, None))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's operator new reports exhaustion instead of throwing")
@pytest.mark.parametrize("call, entry", [("batch", 0), ("execute", 100_000)])
def test_out_of_memory_on_a_worker_is_a_memory_error(call, entry):
    expect_output(OUT_OF_MEMORY_ON_A_WORKER, f"MemoryError {entry} 1000000.0 [1000000.0, 1000000.0]", call)


def test_a_long_batch_neither_starves_other_calls_nor_holds_the_interpreter_lock():
    slow, demands = slow_batch(5.0)
    quick = q.Program()
    quick.add_getattr_procedure(1, "n")
    small = [make_demand(n=n) for n in range(1000)]
    deep = q.Program()  # deeper than the main thread's stack: evaluated on a worker's
    deep.add_constant_procedure(0, 1.5)
    for i in range(1, 100_001):
        deep.add_floor_procedure(i, i - 1)

    ticks, stop = [time.monotonic()], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    results = []
    long_batch = threading.Thread(target=lambda: results.append(slow.execute_many(demands, None)))
    ticker = threading.Thread(target=tick)
    long_batch.start()
    ticker.start()
    time.sleep(0.3)
    try:
        # Both are served within a few chunks of the long batch, not after it.
        assert quick.execute_many(small, UNDEFINED) == [float(n) for n in range(1000)]
        assert long_batch.is_alive()
        assert deep.execute(make_demand(), UNDEFINED) == 1.0
        assert long_batch.is_alive()
    finally:
        stop.set()
        ticker.join()
        long_batch.join()
    assert results == [[2000.0] * len(demands)]
    # The ticker never waited long for the interpreter lock.
    assert max(b - a for a, b in zip(ticks, ticks[1:])) < 2.5  # the long batch lasts 5 s


WORKER_STACKS_AFTER_A_DEEP_BATCH = """
    import time
    import quorvel as q

    def resident():
        return int(open("/proc/self/statm").read().split()[1]) * 4096

    demand = q.UnitaryDemand.default()
    program = q.Program()
    program.add_constant_procedure(0, 0.0)
    for i in range(1, 100_001):  # about 1 KB of a worker's stack per level
        program.add_formula_procedure(i, "#1 + 1", [i - 1])
    q.Program().execute_many([demand] * 8, None)  # the pool exists
    before = resident()
    priced = program.execute_many([demand] * 4, None) == [100_000.0] * 4
    deadline = time.monotonic() + 10
    while resident() - before > 50 * 2**20 and time.monotonic() < deadline:
        time.sleep(0.05)
    print(priced, resident() - before < 50 * 2**20)
"""


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's shadow of the stacks stays resident")
def test_worker_stacks_give_back_what_a_deep_batch_used():
    expect_output(WORKER_STACKS_AFTER_A_DEEP_BATCH, "True True")
