"""Program.execute_many: batch pricing on the worker pool."""

import math
import multiprocessing
import os
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time
import traceback

import pytest

from conftest import HYPOTHESIS_MISSING

pytest.importorskip("hypothesis", reason=HYPOTHESIS_MISSING)
from hypothesis import given, settings
from hypothesis import strategies as st

import engine_model as em
import quorvel as q
from conftest import UNDEFINED, make_demand, slow_batch

MATRIX_ROWS = 200


def matrix_program():
    """A program whose entry is a matrix of 200 rows: row j holds for k == j and gives j."""
    matrix = q.MatrixProcedure()
    for j in range(MATRIX_ROWS):
        row = q.MatrixRow()
        row.add_condition_attr_is("k", j)
        matrix.add_row(row, float(j))
    program = q.Program()
    program.add_matrix_procedure(1, matrix)
    return program, matrix


def price_of(k):
    return float(k) if 0 <= k < MATRIX_ROWS else UNDEFINED


def getattr_program(attr="n"):
    program = q.Program()
    program.add_getattr_procedure(1, attr)
    return program


# --- arguments and simple batches -------------------------------------------------


def test_empty_batches():
    program = getattr_program()
    for empty in ([], ()):
        result = program.execute_many(empty, UNDEFINED)
        assert result == [] and type(result) is list


def test_constant_program(demand):
    program = q.Program()
    program.add_constant_procedure(1, 3.5)
    demands = [demand, make_demand(n=1), make_demand(quantity=0)]
    result = program.execute_many(demands, UNDEFINED)
    assert result == [3.5, 3.5, 3.5] and all(type(x) is float for x in result)


def test_empty_program_gives_undefined_everywhere(demand):
    result = q.Program().execute_many([demand, make_demand(n=1), demand], UNDEFINED)
    assert len(result) == 3 and all(x is UNDEFINED for x in result)


def test_results_keep_the_order_of_the_demands():
    program = getattr_program()
    demands = [make_demand(n=n) for n in range(1, 10_001)]
    assert program.execute_many(demands, UNDEFINED) == [float(n) for n in range(1, 10_001)]
    reversed_demands = demands[::-1]
    assert program.execute_many(reversed_demands, None) == [float(n) for n in range(10_000, 0, -1)]


def test_results_keep_every_bit():
    # Equal results may share one float object; values that compare equal but
    # differ in their bits (signed zeros, NaN payloads) must not.
    nan_payload = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000123))[0]
    values = [0.0, -0.0, math.nan, nan_payload, -math.nan, 1.5, 1.5, -0.0, 0.0, math.inf] * 50
    demands = [make_demand(n=v) for v in values]
    results = getattr_program().execute_many(demands, UNDEFINED)
    assert [struct.pack("<d", r) for r in results] == [struct.pack("<d", v) for v in values]


def test_undefined_results_and_repeated_demands():
    program = getattr_program()
    one, missing, text, four = make_demand(n=1), make_demand(), make_demand(n="x"), make_demand(n=4)
    batch = [one, missing, one, text, four, missing, one]
    result = program.execute_many(batch, UNDEFINED)
    assert result[0] == result[2] == result[6] == 1.0 and result[4] == 4.0
    assert result[1] is UNDEFINED and result[3] is UNDEFINED and result[5] is UNDEFINED
    # Any object serves as the undefined value, None included.
    assert program.execute_many(batch, None) == [1.0, None, 1.0, None, 4.0, None, 1.0]
    marker = object()
    assert program.execute_many([missing], marker)[0] is marker


class DemandSequence:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class FailingSequence(DemandSequence):
    def __getitem__(self, i):
        if i == 1:
            raise ZeroDivisionError("item 1")
        return super().__getitem__(i)


class DemandList(list):
    pass


@pytest.mark.parametrize("wrap", [list, tuple, DemandSequence, DemandList])
def test_accepted_sequences(wrap):
    demands = [make_demand(n=1), make_demand(n=2)]
    assert getattr_program().execute_many(wrap(demands), UNDEFINED) == [1.0, 2.0]


@pytest.mark.parametrize(
    "make",
    [
        lambda d: (x for x in [d]),
        lambda d: iter([d]),
        lambda d: "ab",
        lambda d: "",
        lambda d: {d},
        lambda d: {d: 1},
        lambda d: None,
        lambda d: d,
        lambda d: 5,
        lambda d: b"ab",
        lambda d: [q.NullDemand()],
        lambda d: [d, None],
        lambda d: [d] * 1000 + [q.NullDemand()],
        lambda d: (d, [d]),
    ],
    ids=["generator", "iterator", "str", "empty-str", "set", "dict", "None", "demand", "int", "bytes",
         "null-demand", "None-item", "null-demand-last", "nested"],
)
@pytest.mark.parametrize("container", [list, tuple])
def test_refused_demands(make, container, demand):
    program = getattr_program()
    references = sys.getrefcount(demand)
    demands = make(demand)
    if isinstance(demands, list):
        demands = container(demands)
    with pytest.raises(TypeError) as info:
        program.execute_many(demands, UNDEFINED)
    assert str(info.value).startswith("argument 'demands': ")
    # The demands checked before the refused item are not left pinned.
    del demands
    assert sys.getrefcount(demand) == references
    # Nothing is held: the program can still grow and price.
    program.add_constant_procedure(2, 1.0)
    assert program.execute_many([demand], UNDEFINED) == [1.0]


def test_errors_of_the_sequence_pass_unchanged(demand):
    with pytest.raises(ZeroDivisionError, match="item 1"):
        getattr_program().execute_many(FailingSequence([demand, demand]), UNDEFINED)


def test_arguments(demand):
    program = getattr_program()
    d = make_demand(n=2)
    assert program.execute_many(demands=[d], undefined=UNDEFINED) == [2.0]
    assert program.execute_many([demand], undefined=7) == [7]
    for call in (
        lambda: program.execute_many([d]),
        lambda: program.execute_many(undefined=None),
        lambda: program.execute_many([d], None, None),
        lambda: program.execute_many([d], None, demands=[d]),
        lambda: program.execute_many(demand=[d], undefined=None),
    ):
        with pytest.raises(TypeError):
            call()
    assert q.Program.execute_many.__text_signature__ == "($self, demands, undefined)"
    assert not q.Program.execute_many.__doc__


# --- the batch prices exactly as execute does -----------------------------------------


def same(a, b):
    if a is UNDEFINED or b is UNDEFINED:
        return a is b
    if math.isnan(a):
        return math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


@settings(max_examples=150, deadline=None)
@given(em.models(max_procedures=8), st.lists(em.demands(), max_size=10), st.data())
def test_batch_equals_one_by_one(model, demands, data):
    program = model.build()
    built = [d.build() for d in demands]
    batch = built + data.draw(st.lists(st.sampled_from(built), max_size=5)) if built else []
    expected = [program.execute(d, UNDEFINED) for d in batch]
    for result in (program.execute_many(batch, UNDEFINED), program.execute_many(tuple(batch), UNDEFINED)):
        assert len(result) == len(batch)
        assert all(same(r, e) for r, e in zip(result, expected)), (result, expected)


# --- threads ------------------------------------------------------------------------


def test_add_during_a_batch_is_refused():
    program, matrix = matrix_program()
    ks = [199, 150, 500, 0]
    demands = [make_demand(k=k) for k in ks] * 75_000
    expected = [price_of(k) for k in ks] * 75_000
    next_index = 1000
    refused = 0
    for _attempt in range(10):
        results = []
        batch = threading.Thread(target=lambda: results.append(program.execute_many(demands, UNDEFINED)))
        batch.start()
        while batch.is_alive():
            try:
                # The same matrix again: if the add lands (before the batch took the
                # program, or after it let go) the prices stay the same.
                program.add_matrix_procedure(next_index, matrix)
            except RuntimeError:
                refused += 1
                # Shared access goes on meanwhile.
                assert program.execute(demands[0], UNDEFINED) == 199.0
                assert program.copy().execute(demands[1], UNDEFINED) == 150.0
            else:
                next_index += 1
                time.sleep(0.001)
        batch.join()
        assert len(results) == 1 and results[0] == expected
        if refused:
            break
    assert refused > 0, "no add was ever refused while a batch ran"
    # A refused add changed nothing: the entry point is the last add that landed.
    assert program.procedure_index == (next_index - 1 if next_index > 1000 else 1)
    program.add_constant_procedure(next_index, 5.0)
    assert program.execute_many(demands[:2], UNDEFINED) == [5.0, 5.0]


def test_batches_from_several_threads():
    program, _ = matrix_program()
    batches = [[make_demand(k=(j * 37 + t) % 230) for j in range(20_000)] for t in range(4)]
    expected = [[price_of((j * 37 + t) % 230) for j in range(20_000)] for t in range(4)]
    barrier = threading.Barrier(4)
    outcomes = [None] * 4

    def run(t):
        try:
            barrier.wait()
            outcomes[t] = all(program.execute_many(batches[t], UNDEFINED) == expected[t] for _ in range(3))
        except BaseException as exc:  # noqa: BLE001 - reported by the assertion below
            outcomes[t] = exc

    threads = [threading.Thread(target=run, args=(t,)) for t in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert outcomes == [True] * 4
    program.add_constant_procedure(2, 1.0)  # every shared access was released


# --- deep programs and fork ----------------------------------------------------------


def deep_chain(depth, value=42.0):
    """Floors alternating with identities, with "#1 + 1" every 1,000 steps: evaluation nests once per step."""
    program = q.Program()
    program.add_constant_procedure(0, value)
    for i in range(1, depth + 1):
        if i % 1000 == 0:
            program.add_formula_procedure(i, "#1 + 1", [i - 1])
        elif i % 2:
            program.add_floor_procedure(i, i - 1)
        else:
            program.add_identity_procedure(i, i - 1)
    return program, value + depth // 1000


@pytest.fixture(scope="module")
def identity_chain():
    program = q.Program()
    program.add_constant_procedure(0, 42.0)
    for i in range(1, 200_001):
        program.add_identity_procedure(i, i - 1)
    return program, 42.0


@pytest.fixture(scope="module")
def nested_chain():
    return deep_chain(200_000)


@pytest.mark.parametrize("chain", ["identity_chain", "nested_chain"])
def test_deep_programs(chain, request):
    program, value = request.getfixturevalue(chain)
    demand = make_demand()
    assert program.execute(demand, UNDEFINED) == value
    assert program.execute_many([demand] * 16, UNDEFINED) == [value] * 16
    # From a Python thread other than the main one, too.
    seen = []
    thread = threading.Thread(target=lambda: seen.append(program.execute(demand, UNDEFINED)))
    thread.start()
    thread.join()
    assert seen == [value]


def child_prices_correctly(program, nested):
    """What a forked child checks: an inherited program, a new one, a deep one."""
    demands = [make_demand(k=k) for k in range(MATRIX_ROWS + 10)] * 20
    if program.execute_many(demands, UNDEFINED) != [price_of(k) for k in range(MATRIX_ROWS + 10)] * 20:
        return False
    own = getattr_program()
    if own.execute_many([make_demand(n=n) for n in range(5000)], None) != [float(n) for n in range(5000)]:
        return False
    deep, value = nested
    return deep.execute(make_demand(), None) == value and deep.execute_many([make_demand()] * 3, None) == [value] * 3


def wait_for_child(pid, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the forked child hung")
        time.sleep(0.01)


@pytest.fixture
def program_used_in_parent():
    program, _ = matrix_program()
    # The parent has run batches, so its worker pool exists when it forks.
    assert program.execute_many([make_demand(k=3)] * 1000, UNDEFINED) == [3.0] * 1000
    return program


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_os_fork_child_prices_its_batches(program_used_in_parent, nested_chain):
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if child_prices_correctly(program_used_in_parent, nested_chain) else 3
        except BaseException:  # noqa: BLE001 - the exit code reports it
            traceback.print_exc()
            code = 2
        finally:
            os._exit(code)
    assert wait_for_child(pid) == 0
    # The parent's pool still serves.
    assert program_used_in_parent.execute_many([make_demand(k=5)] * 100, UNDEFINED) == [5.0] * 100


def multiprocessing_child(program, nested):
    if not child_prices_correctly(program, nested):
        raise SystemExit(3)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_multiprocessing_fork_child_prices_its_batches(program_used_in_parent, nested_chain):
    context = multiprocessing.get_context("fork")
    child = context.Process(target=multiprocessing_child, args=(program_used_in_parent, nested_chain))
    child.start()
    child.join(60)
    if child.is_alive():
        child.kill()
        child.join()
        pytest.fail("the forked child hung")
    assert child.exitcode == 0
    assert program_used_in_parent.execute_many([make_demand(k=5)] * 100, UNDEFINED) == [5.0] * 100


class SlowFloat:
    """A float whose conversion lets the interpreter lock go until told to finish."""

    def __init__(self):
        self.inside, self.finish = threading.Event(), threading.Event()

    def __float__(self):
        self.inside.set()
        self.finish.wait(30)
        return 1.0


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("holder", ["batch", "builder"])
def test_a_forked_child_is_not_locked_by_threads_it_lacks(holder):
    program, demands = slow_batch(2.0)
    slow_float = SlowFloat()
    if holder == "batch":
        thread = threading.Thread(target=program.execute_many, args=(demands, None))
    else:
        thread = threading.Thread(target=program.add_constant_procedure, args=(5000, slow_float))
    thread.start()
    if holder == "batch":
        time.sleep(0.3)
    else:
        assert slow_float.inside.wait(30)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            # The thread holding the program did not survive the fork.
            program.add_constant_procedure(6000, 2.5)
            ok = program.execute(make_demand(), None) == 2.5 and program.execute_many(demands[:3], None) == [2.5] * 3
            code = 0 if ok else 3
        except BaseException:  # noqa: BLE001 - the exit code reports it
            traceback.print_exc()
            code = 2
        finally:
            os._exit(code)
    try:
        assert wait_for_child(pid) == 0
    finally:
        slow_float.finish.set()
        thread.join()
    # In the parent the holder was real and has let go.
    program.add_constant_procedure(7000, 3.0)
    assert program.execute(make_demand(), None) == 3.0


def test_deep_program_on_a_thread_with_a_small_stack():
    script = textwrap.dedent("""
        import threading, quorvel as q
        program = q.Program()
        program.add_constant_procedure(0, 42.0)
        for i in range(1, 20001):
            program.add_floor_procedure(i, i - 1)
        threading.stack_size(256 * 1024)
        seen = []
        thread = threading.Thread(target=lambda: seen.append(program.execute(q.UnitaryDemand.default(), None)))
        thread.start()
        thread.join()
        print(seen)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    assert (done.returncode, done.stdout.strip()) == (0, "[42.0]")
