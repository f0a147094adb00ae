import datetime as dt
import os
import subprocess
import sys
import textwrap
import time

import pytest

import quorvel as q

HOOKS_MISSING = (
    "needs quorvel._testhooks, which this build lacks: reinstall with "
    'pip install ".[test]" --config-settings=cmake.define.QUORVEL_TEST_HOOKS=ON'
)

HYPOTHESIS_MISSING = 'needs hypothesis: pip install ".[test]"'


class TestHooks:
    """quorvel._testhooks, imported on first use: a test that reaches for it
    is skipped, with the way to build it, when the module was not built."""

    __test__ = False  # not a test class

    def __getattr__(self, name):
        if name.startswith("_") or name.startswith("pytest"):  # pytest's own probes
            raise AttributeError(name)
        try:
            import quorvel._testhooks as module
        except ImportError:
            pytest.skip(HOOKS_MISSING, allow_module_level=True)
        return getattr(module, name)


hooks = TestHooks()


@pytest.fixture
def demand():
    return q.UnitaryDemand.default()


def make_demand(date=dt.datetime(2024, 1, 1), quantity=1.0, start_date=dt.datetime(2024, 1, 1), **attrs):
    return q.UnitaryDemand(date, quantity, start_date, attrs)


def unpriced_program():
    """By the attribute "k": a price, the attribute "price" (0), a missing variable (1),
    an undefined procedure without title (2), no branch (3); where "price" is absent,
    k = 0 and 1 have a missing attribute."""
    program = q.Program()
    program.add_getattr_procedure(1, "price")
    program.add_formula_procedure(2, "#1 * rate", [1])
    program.add_undefined_procedure(3)
    program.add_branching_procedure_with_match_attr_pred(4, [("k", 0, 1), ("k", 1, 2), ("k", 2, 3)], None, False)
    return program


# The message of MatrixProcedure.add_row for a formula naming sub-procedures,
# followed by the highest position named.
SUBSTEPS_IN_MATRIX_ROW = "Unexpected sub-procedures in Matrix result specification, found "


class Undefined:
    """A sentinel whose identity the tests check."""

    def __repr__(self):
        return "<undefined>"


UNDEFINED = Undefined()


# Whether this interpreter runs with the AddressSanitizer runtime preloaded.
UNDER_ASAN = any("libasan" in line for line in open("/proc/self/maps"))


def run_python(script, *args, timeout=120, **env):
    """Runs `script` in a fresh interpreter (where a crash can do no harm, or
    where the import order must be the script's own), with `env` added to the
    environment, and returns what it did."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args], capture_output=True, text=True,
                          timeout=timeout, env=env)


def slow_batch(seconds):
    """A program and a list of demands that its execute_many prices in about
    `seconds` on the whole worker pool: each demand nests 2,000 formulas."""
    program = q.Program()
    program.add_constant_procedure(0, 0.0)
    for i in range(1, 2001):
        program.add_formula_procedure(i, "#1 + 1", [i - 1])
    demand = q.UnitaryDemand.default()
    start = time.perf_counter()
    program.execute_many([demand] * 10_000, None)
    per_demand = max(time.perf_counter() - start, 1e-6) / 10_000
    return program, [demand] * max(10_000, int(seconds / per_demand))


# Datetimes the engine refuses: an aware one, and a naive one with fold=1
# (an ambiguous local time that a naive date cannot stand for).
AWARE = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
FOLDED = dt.datetime(2024, 1, 1, fold=1)


class IndexLike:
    """Not an int, but converts to one through __index__; given an exception
    instead of a value, its __index__ raises it."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

    def __repr__(self):
        return f"IndexLike({self.value})"


class FloatLike:
    """Not a float, but converts to one through __float__ (which may return
    anything but an exception: given one, it raises it)."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

    def __repr__(self):
        return f"FloatLike({self.value!r})"


class CallsBack:
    """A number whose conversion (to a float or an index) first runs
    `action`, Python code run in the middle of a call, and records in `seen`
    how it ended: None, or the exception it raised."""

    def __init__(self, action, value=1):
        self.action, self.value, self.seen = action, value, []

    def _run(self):
        try:
            self.action()
            self.seen.append(None)
        except Exception as error:  # noqa: BLE001 - recorded for the test
            self.seen.append(error)

    def __float__(self):
        self._run()
        return float(self.value)

    def __index__(self):
        self._run()
        return int(self.value)
