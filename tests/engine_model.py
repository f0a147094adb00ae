"""A plain-Python model of the pricing engine, for testing the native one against it.

The model is written from the engine's rules, not from its code: procedures
are small dataclasses that evaluate themselves, frames are dicts copied on
every spawn, results are floats or ``Undef`` objects, and the backtracking
signal is a Python exception. It is slow and obviously right; the native
engine is fast and must give the same answers.

API
---
Typed values (demand attributes, predicate bounds, matrix conditions) are
plain Python objects: ``float``/``int``, ``str``, ``timedelta``, naive
``datetime`` and ``Ref(name, id)``, a 2-tuple that quorvel takes as an
external reference.

``typed_cmp(a, b) -> -1 | 0 | 1`` and ``typed_eq(a, b)``
    The total order of typed values: Number < Str < Duration < DateTime <
    Reference by kind first; numbers by value with NaN equal to every number;
    texts by code point; references by name, then id.

``Demand(date, quantity, start_date, attrs)``; ``.build()`` makes the
    ``quorvel.UnitaryDemand``.

``predicate_holds(kind, operands, demand)`` and ``condition_holds(condition,
    demand)``: one branch predicate (kind in ``BRANCH_KINDS``, operands as in
    the builder's branch tuple) or one matrix condition, tested on a Demand.

Formula trees: ``Num(v)`` (finite, non-negative), ``Var(name)``, ``Sub(k)``
    (1-based), ``Neg(e)``, ``Bin(op, left, right)`` with op one of "+-*/";
    ``render(expr)`` gives formula text that parses to the same computation.

Procedures: ``Constant(value)``, ``Undefined(title=None)``, ``GetAttr(name)``,
    ``Variable(name, default)``, ``SetEnv(env, proc)``,
    ``SetFallback(env, proc)``, ``Identity(proc)``, ``Formula(expr, procs)``,
    ``Round(digits, method, proc)``, ``Ceil(proc)``, ``Floor(proc)``,
    ``Branching(kind, branches, otherwise=None, backtrack=False)`` where kind
    is one of ``BRANCH_KINDS`` and each branch is the builder's tuple
    (predicate operands..., procedure index), and ``Matrix(rows)`` of
    ``Row(conditions, variables, defaults, result)`` where a condition is a
    tuple whose first item names a ``MatrixRow`` method (``CONDITION_KINDS``)
    and the rest are its arguments, variables and defaults are lists of
    (name, value) pairs, and the result is a float or a formula tree without
    ``Sub``.

``Model()``: ``.add(index, procedure)`` (the registry checks and messages of
    ``Program``, returns the model), ``.evaluate(demand)`` (a float, or the
    annotation text of the undefined result, exactly like
    ``quorvel._testhooks.evaluate``), ``.build()`` (the equivalent
    ``quorvel.Program``, built by the same sequence of ``add_`` calls).

``assert_engine_agrees(model, demands)`` checks the engine against the model.
``same_outcome(a, b)``: equality of two evaluation outcomes (NaN equals NaN,
    the sign of zero counts).

Random generators, each taking a ``random.Random`` (or hypothesis'
``randoms()``) and drawing from small pools so that bounds, demand values and
variable names often meet: ``random_demand(rng)``, ``random_formula(rng,
subs=0)``, ``random_condition(rng)``, ``random_row(rng, min_conditions=0)``,
``random_matrix(rng, max_rows=4, min_conditions=0)``,
``random_keyed_matrix(rng, min_rows=16, max_rows=40)`` (every row tests
attribute "a" for equality, as a price list by product does) and
``random_model(rng, max_procedures=16, kinds=PROCEDURE_KINDS, matrix_rows=4,
min_conditions=0, max_depth=6, leaf_probability=0.3)``: a random program drawn as a tree of
procedures of the given kinds (repeat a kind to draw it more often), numbered
bottom up under random distinct indices, so that every procedure is
reachable from the entry point. ``demands()``, ``environments()``,
``matrices(**options)``, ``keyed_matrices(**options)`` and ``models(**options)`` wrap them as hypothesis
strategies (seeded, so they are fast; a failure shows the drawn objects).
Typical use::

    @given(models(kinds=("matrix", "branching")), demands())
    def test_engine_agrees(model, demand):
        assert same_outcome(model.evaluate(demand),
                            quorvel._testhooks.evaluate(model.build(), demand.build()))
"""

from __future__ import annotations

import datetime as dt
import math
import random
import re
from dataclasses import dataclass, field
from typing import NamedTuple, Optional, Union

from hypothesis import strategies as st

import quorvel as q
from conftest import hooks


# Typed values and their order

class Ref(NamedTuple):
    """An external reference; quorvel reads a 2-tuple (name, id) as one."""

    name: str
    id: int


def _rank(v) -> int:
    if isinstance(v, tuple):
        return 4
    if isinstance(v, (int, float)):
        return 0
    if isinstance(v, str):
        return 1
    if isinstance(v, dt.datetime):
        return 3
    if isinstance(v, dt.timedelta):
        return 2
    raise TypeError(f"not a typed value: {v!r}")


def _sign(a, b) -> int:
    return -1 if a < b else (1 if a > b else 0)


def typed_cmp(a, b) -> int:
    ra, rb = _rank(a), _rank(b)
    if ra != rb:
        return _sign(ra, rb)
    if ra == 0:
        return _sign(float(a), float(b))  # NaN: neither below nor above, so equal
    if ra == 1:
        return _sign(a.encode(), b.encode())
    if ra == 4:
        return _sign((a[0].encode(), a[1]), (b[0].encode(), b[1]))
    return _sign(a, b)


def typed_eq(a, b) -> bool:
    return typed_cmp(a, b) == 0


@dataclass(frozen=True)
class Demand:
    date: dt.datetime = dt.datetime(2024, 1, 1)
    quantity: float = 1.0
    start_date: dt.datetime = dt.datetime(2024, 1, 1)
    attrs: dict = field(default_factory=dict)

    def build(self) -> q.UnitaryDemand:
        return q.UnitaryDemand(self.date, self.quantity, self.start_date, dict(self.attrs))


# Results

@dataclass(frozen=True)
class Undef:
    annotation: str = ""


Result = Union[float, Undef]


class Backtrack(Exception):
    """The signal asking the nearest backtracking procedure for its next branch."""


def _div(a: float, b: float) -> float:
    if b != 0.0:
        return a / b
    if a == 0.0 or math.isnan(a):
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


_OPS = {"+": lambda a, b: a + b, "-": lambda a, b: a - b, "*": lambda a, b: a * b, "/": _div}


def arith(op: str, left: Result, right: Result) -> Result:
    if isinstance(left, Undef):
        return left
    if isinstance(right, Undef):
        return right
    return _OPS[op](left, right)


def negate(r: Result) -> Result:
    return r if isinstance(r, Undef) else -r


def same_outcome(a, b) -> bool:
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    return type(a) is type(b) and a == b


def assert_engine_agrees(model: "Model", demands) -> None:
    """Builds the model's program and checks, demand by demand, that the
    engine gives the model's outcome."""
    program = model.build()
    for demand in demands:
        expected = model.evaluate(demand)
        actual = hooks.evaluate(program, demand.build())
        assert same_outcome(actual, expected), (demand, actual, expected)


# Frames: copied maps, as the rules describe them

class Frame(NamedTuple):
    env: dict
    level: int

    def with_variables(self, env) -> "Frame":
        return Frame({**self.env, **dict(env)}, self.level)  # the given values win

    def with_defaults(self, env) -> "Frame":
        return Frame({**dict(env), **self.env}, self.level)  # the parent's values win

    def backtracking(self) -> "Frame":
        return Frame(self.env, self.level + 1)


# Formula trees

@dataclass(frozen=True)
class Num:
    value: float


@dataclass(frozen=True)
class Var:
    name: str


@dataclass(frozen=True)
class Sub:
    k: int


@dataclass(frozen=True)
class Neg:
    operand: object


@dataclass(frozen=True)
class Bin:
    op: str
    left: object
    right: object


_IDENTIFIER = re.compile(r"[a-zA-Z][a-zA-Z_0-9]*\Z")


def render(e) -> str:
    """Formula text for a tree; every operation is parenthesised."""
    if isinstance(e, Num):
        assert math.isfinite(e.value) and e.value >= 0
        return repr(float(e.value))
    if isinstance(e, Var):
        return e.name if _IDENTIFIER.match(e.name) else f"'{e.name}'"
    if isinstance(e, Sub):
        return f"#{e.k}"
    if isinstance(e, Neg):
        return f"-({render(e.operand)})"
    return f"({render(e.left)} {e.op} {render(e.right)})"


def eval_formula(e, model: "Model", frame: Frame, demand: Demand, procs) -> Result:
    if isinstance(e, Num):
        return float(e.value)
    if isinstance(e, Var):
        return frame.env[e.name] if e.name in frame.env else Undef(f"Varible {e.name} is missing")
    if isinstance(e, Sub):
        if e.k - 1 < len(procs):
            return model.run(procs[e.k - 1], frame, demand)
        return Undef(f"IndexError {e.k}")
    if isinstance(e, Neg):
        return negate(eval_formula(e.operand, model, frame, demand, procs))
    left = eval_formula(e.left, model, frame, demand, procs)  # a signal stops here
    right = eval_formula(e.right, model, frame, demand, procs)
    return arith(e.op, left, right)


# Procedures

class Procedure:
    def subprocedures(self) -> list:
        return []


@dataclass
class Constant(Procedure):
    value: float

    def run(self, model, frame, demand):
        return float(self.value)

    def add_to(self, program, index):
        program.add_constant_procedure(index, self.value)


@dataclass
class Undefined(Procedure):
    title: Optional[str] = None

    def run(self, model, frame, demand):
        return Undef(self.title or "")

    def add_to(self, program, index):
        program.add_undefined_procedure(index, self.title)


@dataclass
class GetAttr(Procedure):
    name: str

    def run(self, model, frame, demand):
        if self.name not in demand.attrs:
            return Undef(f"Missing attribute {self.name}")
        value = demand.attrs[self.name]
        if _rank(value) != 0:
            return Undef(f"Attribute {self.name} had the wrong type")
        return float(value)

    def add_to(self, program, index):
        program.add_getattr_procedure(index, self.name)


@dataclass
class Variable(Procedure):
    name: str
    default: float

    def run(self, model, frame, demand):
        return float(frame.env.get(self.name, self.default))

    def add_to(self, program, index):
        program.add_varname_procedure(index, self.name, self.default)


@dataclass
class SetEnv(Procedure):
    env: dict
    proc: int

    def subprocedures(self):
        return [self.proc]

    def run(self, model, frame, demand):
        return model.run(self.proc, frame.with_variables(self.env), demand)

    def add_to(self, program, index):
        program.add_setenv_procedure(index, dict(self.env), self.proc)


@dataclass
class SetFallback(Procedure):
    env: dict
    proc: int

    def subprocedures(self):
        return [self.proc]

    def run(self, model, frame, demand):
        return model.run(self.proc, frame.with_defaults(self.env), demand)

    def add_to(self, program, index):
        program.add_setfallback_procedure(index, dict(self.env), self.proc)


@dataclass
class Identity(Procedure):
    proc: int

    def subprocedures(self):
        return [self.proc]

    def run(self, model, frame, demand):
        return model.run(self.proc, frame, demand)

    def add_to(self, program, index):
        program.add_identity_procedure(index, self.proc)


@dataclass
class Formula(Procedure):
    expr: object
    procs: list

    def subprocedures(self):
        return list(self.procs)

    def run(self, model, frame, demand):
        return eval_formula(self.expr, model, frame, demand, self.procs)

    def add_to(self, program, index):
        program.add_formula_procedure(index, render(self.expr), list(self.procs))


def _map_value(result: Result, f) -> Result:
    return result if isinstance(result, Undef) else f(result)


def _integral(x: float, f) -> float:
    if not math.isfinite(x):
        return x
    r = float(f(x))
    return math.copysign(0.0, x) if r == 0.0 else r  # C keeps the sign of zero


@dataclass
class Round(Procedure):
    digits: int
    method: str
    proc: int

    def subprocedures(self):
        return [self.proc]

    def run(self, model, frame, demand):
        return _map_value(model.run(self.proc, frame, demand),
                          lambda x: hooks.round_literal(x, self.digits, self.method))

    def add_to(self, program, index):
        program.add_round_procedure(index, self.digits, self.method, self.proc)


@dataclass
class Ceil(Procedure):
    proc: int

    def subprocedures(self):
        return [self.proc]

    def run(self, model, frame, demand):
        return _map_value(model.run(self.proc, frame, demand), lambda x: _integral(x, math.ceil))

    def add_to(self, program, index):
        program.add_ceil_procedure(index, self.proc)


@dataclass
class Floor(Procedure):
    proc: int

    def subprocedures(self):
        return [self.proc]

    def run(self, model, frame, demand):
        return _map_value(model.run(self.proc, frame, demand), lambda x: _integral(x, math.floor))

    def add_to(self, program, index):
        program.add_floor_procedure(index, self.proc)


def _in_range(lower, upper, value, cmp) -> bool:
    return (lower is None or cmp(lower, value) <= 0) and (upper is None or cmp(value, upper) < 0)


def _quantity_holds(lower, upper, quantity) -> bool:
    return (lower is None or lower <= quantity) and (upper is None or quantity < upper)


def predicate_holds(kind: str, operands: tuple, demand: Demand) -> bool:
    if kind == "validity":
        return _in_range(*operands, demand.date, _sign)
    if kind == "execution":
        return _in_range(*operands, demand.start_date, _sign)
    if kind == "quantity":
        lower, upper = (None if b is None else float(b) for b in operands)
        return _quantity_holds(lower, upper, demand.quantity)
    if kind == "match_attr":
        name, expected = operands
        return name in demand.attrs and typed_eq(demand.attrs[name], expected)
    name, lower, upper = operands
    return name in demand.attrs and _in_range(lower, upper, demand.attrs[name], typed_cmp)


BRANCH_KINDS = ("validity", "execution", "quantity", "match_attr", "attr_in_range")


@dataclass
class Branching(Procedure):
    kind: str
    branches: list
    otherwise: Optional[int] = None
    backtrack: bool = False

    def _pairs(self):
        pairs = [(tuple(b[:-1]), b[-1]) for b in self.branches]
        if self.otherwise is not None:
            pairs.append((None, self.otherwise))
        return pairs

    def subprocedures(self):
        return [proc for _, proc in self._pairs()]

    def _holding(self, demand):
        for operands, proc in self._pairs():
            if operands is None or predicate_holds(self.kind, operands, demand):
                yield proc

    def run(self, model, frame, demand):
        if not self.backtrack:
            for proc in self._holding(demand):
                return model.run(proc, frame, demand)  # whatever it is, signals included
            return Undef("No branch matched")
        inner = frame.backtracking()
        for proc in self._holding(demand):
            try:
                return model.run(proc, inner, demand)
            except Backtrack:
                continue
        if inner.level > 1:
            raise Backtrack()
        return Undef("No matching branch")

    def add_to(self, program, index):
        add = getattr(program, f"add_branching_procedure_with_{self.kind}_pred")
        add(index, [tuple(b) for b in self.branches], self.otherwise, self.backtrack)


CONDITION_KINDS = (
    "demand_date_in_range", "demand_date_is", "start_date_in_range", "start_date_is",
    "quantity_in_range", "quantity_is", "attr_in_range", "attr_is",
)


def condition_holds(condition: tuple, demand: Demand) -> bool:
    kind, *args = condition
    if kind == "demand_date_in_range":
        return args[0] <= demand.date < args[1]
    if kind == "demand_date_is":
        return demand.date == args[0]
    if kind == "start_date_in_range":
        return args[0] <= demand.start_date < args[1]
    if kind == "start_date_is":
        return demand.start_date == args[0]
    if kind == "quantity_in_range":
        return float(args[0]) <= demand.quantity < float(args[1])
    if kind == "quantity_is":
        return abs(float(args[0]) - demand.quantity) < 1e-9
    name = args[0]
    if name not in demand.attrs:
        return False
    value = demand.attrs[name]
    if kind == "attr_is":
        return typed_eq(value, args[1])
    return typed_cmp(args[1], value) <= 0 and typed_cmp(value, args[2]) < 0


@dataclass
class Row:
    conditions: list = field(default_factory=list)
    variables: list = field(default_factory=list)
    defaults: list = field(default_factory=list)
    result: object = 0.0  # a float, or a formula tree without Sub

    def build(self) -> q.MatrixRow:
        row = q.MatrixRow()
        for kind, *args in self.conditions:
            getattr(row, f"add_condition_{kind}")(*args)
        for name, value in self.variables:
            row.add_variable(name, value)
        for name, value in self.defaults:
            row.add_default(name, value)
        return row

    def code(self):
        return self.result if isinstance(self.result, (int, float)) else render(self.result)


@dataclass
class Matrix(Procedure):
    rows: list

    def run(self, model, frame, demand):
        for row in self.rows:
            if not all(condition_holds(c, demand) for c in row.conditions):
                continue
            if isinstance(row.result, (int, float)):
                return float(row.result)
            inner = frame.with_variables(row.variables).with_defaults(row.defaults)
            return eval_formula(row.result, model, inner, demand, [])
        if frame.level >= 1:
            raise Backtrack()
        return Undef("Not matched row in matrix")

    def build(self) -> q.MatrixProcedure:
        matrix = q.MatrixProcedure()
        for row in self.rows:
            matrix.add_row(row.build(), row.code())
        return matrix

    def add_to(self, program, index):
        program.add_matrix_procedure(index, self.build())


# The registry

class Model:
    def __init__(self):
        self.procedures = {}
        self.order = []
        self.entry = 0

    def add(self, index: int, procedure: Procedure) -> "Model":
        for sub in procedure.subprocedures():
            if sub not in self.procedures:
                raise ValueError(f"Missing procedure index {sub}")
        if index in self.procedures:
            raise ValueError("Duplicated procedure index")
        self.procedures[index] = procedure
        self.order.append(index)
        self.entry = index
        return self

    def run(self, index: int, frame: Frame, demand: Demand) -> Result:
        return self.procedures[index].run(self, frame, demand)

    def evaluate(self, demand: Demand):
        if self.entry not in self.procedures:
            return "An error occurred"
        try:
            result = self.run(self.entry, Frame({}, 0), demand)
        except Backtrack:  # pragma: no cover - the rules make this impossible
            raise AssertionError("a backtracking signal reached the root") from None
        return result.annotation if isinstance(result, Undef) else result

    def build(self) -> q.Program:
        program = q.Program()
        for index in self.order:
            self.procedures[index].add_to(program, index)
        return program

    def __repr__(self):
        lines = [f"{i}: {self.procedures[i]!r}" for i in self.order]
        return "Model(\n  " + "\n  ".join(lines) + "\n)"


# Random programs and demands
#
# The generators take a random.Random (or hypothesis' randoms()) and draw from
# small pools, so that bounds, demand values and variable names often meet.

DATES = (
    dt.datetime(2023, 12, 31, 23, 59, 59, 999999), dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 1, 0, 0, 0, 1),
    dt.datetime(2024, 6, 1), dt.datetime(2025, 1, 1),
)
QUANTITIES = (0.0, -0.0, 1.0, 9.999, 10.0, 10.0000000005, 10.000000002, 50.0, math.nan, math.inf, -math.inf)
ATTRIBUTE_NAMES = ("a", "b")
TYPED_VALUES = (
    0.0, -0.0, 5, 5.5, math.nan, math.inf, -math.inf,
    "", "a", "b", "\u00e9", "\U00010000",
    dt.timedelta(0), dt.timedelta(days=1), dt.timedelta(microseconds=-1),
    dt.datetime(1, 1, 1), dt.datetime(2024, 1, 1),
    Ref("m", 1), Ref("m", 2), Ref("n", 0),
)
VARIABLE_NAMES = ("x", "y", "unit price")
SMALL_NUMBERS = (0.0, 1.0, 2.5, 3.0, 10.0)
LITERALS = (0.0, 0.5, 1.0, 2.0, 3.0, 1e3)
METHODS = ("UP", "DOWN", "HALF-UP")
CONSTANTS = SMALL_NUMBERS + (-2.5, math.nan, math.inf)


def random_demand(rng) -> Demand:
    names = [n for n in ATTRIBUTE_NAMES if rng.random() < 0.6]
    return Demand(rng.choice(DATES), rng.choice(QUANTITIES), rng.choice(DATES),
                  {n: rng.choice(TYPED_VALUES) for n in names})


def random_environment(rng) -> dict:
    return {rng.choice(VARIABLE_NAMES): rng.choice(SMALL_NUMBERS) for _ in range(rng.randint(0, 2))}


def random_formula(rng, subs: int = 0, depth: int = 3):
    """A formula tree; with subs > 0 it may refer to #1 .. #subs+1 (one past the list)."""
    if depth == 0 or rng.random() < 0.4:
        roll = rng.random()
        if subs and roll < 0.5:
            return Sub(rng.randint(1, subs + 1))
        if roll < 0.75:
            return Var(rng.choice(VARIABLE_NAMES))
        return Num(rng.choice(LITERALS))
    if rng.random() < 0.2:
        return Neg(random_formula(rng, subs, depth - 1))
    return Bin(rng.choice("+-*/"), random_formula(rng, subs, depth - 1), random_formula(rng, subs, depth - 1))


_CONDITION_ARGS = {
    "demand_date_in_range": lambda rng: (rng.choice(DATES), rng.choice(DATES)),
    "demand_date_is": lambda rng: (rng.choice(DATES),),
    "start_date_in_range": lambda rng: (rng.choice(DATES), rng.choice(DATES)),
    "start_date_is": lambda rng: (rng.choice(DATES),),
    "quantity_in_range": lambda rng: (rng.choice(QUANTITIES), rng.choice(QUANTITIES)),
    "quantity_is": lambda rng: (rng.choice(QUANTITIES),),
    "attr_in_range": lambda rng: (rng.choice(ATTRIBUTE_NAMES), rng.choice(TYPED_VALUES), rng.choice(TYPED_VALUES)),
    "attr_is": lambda rng: (rng.choice(ATTRIBUTE_NAMES), rng.choice(TYPED_VALUES)),
}


def random_condition(rng) -> tuple:
    kind = rng.choice(CONDITION_KINDS)
    return (kind, *_CONDITION_ARGS[kind](rng))


def _bindings(rng) -> list:
    return [(rng.choice(VARIABLE_NAMES), rng.choice(SMALL_NUMBERS)) for _ in range(rng.randint(0, 2))]


def random_row(rng, min_conditions: int = 0) -> Row:
    conditions = [random_condition(rng) for _ in range(rng.randint(min_conditions, max(min_conditions, 3)))]
    result = rng.choice(SMALL_NUMBERS) if rng.random() < 0.4 else random_formula(rng)
    return Row(conditions, _bindings(rng), _bindings(rng), result)


def random_matrix(rng, max_rows: int = 4, min_conditions: int = 0) -> Matrix:
    return Matrix([random_row(rng, min_conditions) for _ in range(rng.randint(0, max_rows))])


def random_keyed_matrix(rng, min_rows: int = 16, max_rows: int = 40) -> Matrix:
    """Many rows, each testing attribute "a" for equality with a value that is
    not a number (values repeat across rows), like a price list by product."""
    keys = [v for v in TYPED_VALUES if not isinstance(v, (int, float))]
    rows = []
    for _ in range(rng.randint(min_rows, max_rows)):
        row = random_row(rng)
        row.conditions.insert(0 if rng.random() < 0.8 else rng.randint(0, len(row.conditions)),
                              ("attr_is", "a", rng.choice(keys)))
        rows.append(row)
    return Matrix(rows)


def _optional(rng, pool):
    return None if rng.random() < 0.3 else rng.choice(pool)


_BRANCH_OPERANDS = {
    "validity": lambda rng: (_optional(rng, DATES), _optional(rng, DATES)),
    "execution": lambda rng: (_optional(rng, DATES), _optional(rng, DATES)),
    "quantity": lambda rng: (_optional(rng, QUANTITIES), _optional(rng, QUANTITIES)),
    "match_attr": lambda rng: (rng.choice(ATTRIBUTE_NAMES), rng.choice(TYPED_VALUES)),
    "attr_in_range": lambda rng: (rng.choice(ATTRIBUTE_NAMES), _optional(rng, TYPED_VALUES),
                                  _optional(rng, TYPED_VALUES)),
}

LEAF_KINDS = ("constant", "undefined", "getattr", "variable", "matrix")
PROCEDURE_KINDS = LEAF_KINDS + (
    "setenv", "setfallback", "identity", "formula", "round", "ceil", "floor", "branching")


def random_leaf(rng, kind, matrix_rows=4, min_conditions=0) -> Procedure:
    if kind == "constant":
        return Constant(rng.choice(CONSTANTS))
    if kind == "undefined":
        return Undefined(rng.choice((None, "", "why")))
    if kind == "getattr":
        return GetAttr(rng.choice(ATTRIBUTE_NAMES))
    if kind == "variable":
        return Variable(rng.choice(VARIABLE_NAMES), rng.choice(SMALL_NUMBERS))
    if kind == "matrix":
        return random_matrix(rng, matrix_rows, min_conditions)
    raise ValueError(kind)


def random_model(rng, max_procedures: int = 16, kinds=PROCEDURE_KINDS, matrix_rows: int = 4,
                 min_conditions: int = 0, max_depth: int = 6, leaf_probability: float = 0.3) -> Model:
    """A random program: a tree of procedures of the given kinds, numbered bottom up.

    Repeat a kind in `kinds` to draw it more often. Every procedure is
    reachable from the entry point, the root of the tree; the procedures get
    random distinct indices.
    """
    leaves = [k for k in kinds if k in LEAF_KINDS] or ["constant"]
    inner = [k for k in kinds if k not in LEAF_KINDS]
    model = Model()
    budget = [max_procedures]

    def fresh_index():
        while True:
            index = rng.choice((rng.randint(0, 20), rng.randint(0, 2**64 - 1)))
            if index not in model.procedures:
                return index

    def node(depth):
        budget[0] -= 1
        if not inner or depth == 0 or budget[0] <= 0 or rng.random() < leaf_probability:
            procedure = random_leaf(rng, rng.choice(leaves), matrix_rows, min_conditions)
        else:
            kind = rng.choice(inner)
            if kind == "branching":
                bkind = rng.choice(BRANCH_KINDS)
                branches = [(*_BRANCH_OPERANDS[bkind](rng), node(depth - 1)) for _ in range(rng.choice((0, 1, 2, 2, 3, 3, 4)))]
                otherwise = node(depth - 1) if rng.random() < 0.4 else None
                procedure = Branching(bkind, branches, otherwise, rng.random() < 0.6)
            elif kind == "formula":
                subs = [node(depth - 1) for _ in range(rng.randint(0, 3))]
                procedure = Formula(random_formula(rng, len(subs)), subs)
            elif kind in ("setenv", "setfallback"):
                procedure = (SetEnv if kind == "setenv" else SetFallback)(random_environment(rng), node(depth - 1))
            elif kind == "round":
                procedure = Round(rng.randint(0, 3), rng.choice(METHODS), node(depth - 1))
            else:
                procedure = {"identity": Identity, "ceil": Ceil, "floor": Floor}[kind](node(depth - 1))
        index = fresh_index()
        model.add(index, procedure)
        return index

    node(max_depth)
    return model


def _seeded(generate, **options):
    return st.integers(0, 2**64 - 1).map(lambda seed: generate(random.Random(seed), **options))


def demands():
    """Hypothesis strategy for random demands."""
    return _seeded(random_demand)


def environments():
    """Hypothesis strategy for random set-environment bindings."""
    return _seeded(random_environment)


def matrices(**options):
    """Hypothesis strategy for random matrices; `options` go to random_matrix."""
    return _seeded(random_matrix, **options)


def keyed_matrices(**options):
    """Hypothesis strategy for random keyed matrices; `options` go to random_keyed_matrix."""
    return _seeded(random_keyed_matrix, **options)


def models(**options):
    """Hypothesis strategy for random programs; `options` go to random_model."""
    return _seeded(random_model, **options)
