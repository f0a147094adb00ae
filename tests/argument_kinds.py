"""The argument-conversion framework of the property tests: each parameter of
every Program, MatrixProcedure and MatrixRow method described by a small
"kind" that can draw a valid value, a value of the wrong type (possibly deep
inside a container) or a value that fails otherwise, and the calls that use
them.
"""

import datetime as dt
import math
import types
from decimal import Decimal
from fractions import Fraction

import engine_model as em
import quorvel as q
from conftest import AWARE, FOLDED, SUBSTEPS_IN_MATRIX_ROW, UNDEFINED, FloatLike, IndexLike

MAX_INDEX = 2**64 - 1


class Boom(Exception):
    """Raised by the caller's own objects; must pass through unchanged."""


class Reenter:
    """An index whose conversion calls back into the program being built."""

    def __init__(self, action, value):
        self.action, self.value = action, value

    def __index__(self):
        self.action()
        return self.value


class BoomSequence:
    """A sequence whose item `at` raises Boom."""

    def __init__(self, items, at):
        self.items, self.at = list(items), at

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i == self.at:
            raise Boom(f"item {i}")
        return self.items[i]


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class DictSub(dict):
    pass


class TupleSub(tuple):
    pass


class DateTimeSub(dt.datetime):
    pass


class AwareSub(dt.datetime):
    """Naive underneath, but says it has a time zone."""

    @property
    def tzinfo(self):
        return dt.timezone.utc


class FoldedSub(dt.datetime):
    @property
    def fold(self):
        return 2


class UTC1(dt.tzinfo):
    def utcoffset(self, _):
        return dt.timedelta(hours=1)


class Ctx:
    """What a kind needs to draw values: the randomness and the program's indices.

    `sub()` draws an existing index; when `missing_at` is k, its k-th call gives the
    missing index instead (drawing the same random numbers, so that two draws from
    the same seed differ only there).
    """

    def __init__(self, rng, existing, target, missing=None, missing_at=None, program=None):
        self.rng, self.existing, self.target = rng, existing, target
        self.missing, self.missing_at, self.program = missing, missing_at, program
        self.subs = 0

    def wrap_index(self, value):
        roll = self.rng.random()
        if roll < 0.15:
            return IndexLike(value)
        if roll < 0.25:
            return IntSub(value)
        return value

    def sub(self):
        value = self.wrap_index(self.rng.choice(self.existing))
        k, self.subs = self.subs, self.subs + 1
        return self.missing if k == self.missing_at else value


def qualname_message(value):
    return f"Invalid type as typed value in programs '{type(value).__qualname__}'"


class Kind:
    """One parameter kind. type_bad: (value, exact inner message or None); other_bad: (value, exception, message)."""

    optional = False

    def good(self, ctx):
        raise NotImplementedError

    def type_bad(self, ctx):
        return None

    def other_bad(self, ctx):
        return None


def shallow(ctx, values, optional):
    """A plain wrong-typed value; None counts only where the parameter is not optional."""
    return ctx.rng.choice([v for v in values if not (optional and v is None)]), None


NOT_AN_INDEX = ("1", 1.0, math.nan, None, [1], b"1", object(), Decimal("1"), Fraction(1), 1j, dt.timedelta(1))


class IndexKind(Kind):
    """A procedure index: the one being added, an existing sub-procedure, or any number."""

    def __init__(self, role, optional=False):
        self.role, self.optional = role, optional

    def good(self, ctx):
        if self.optional and ctx.rng.random() < 0.3:
            return None
        if self.role == "target":
            return ctx.wrap_index(ctx.target)
        if self.role == "sub":
            return ctx.sub()
        if self.role == "small":
            return ctx.wrap_index(ctx.rng.randint(0, 100))
        return ctx.wrap_index(ctx.rng.choice((0, 1, ctx.rng.randint(0, MAX_INDEX), MAX_INDEX)))

    def type_bad(self, ctx):
        if ctx.rng.random() < 0.2:
            return IndexLike(TypeError("no index here")), "no index here"
        return shallow(ctx, NOT_AN_INDEX, self.optional)

    def other_bad(self, ctx):
        options = [(-1, OverflowError, None), (MAX_INDEX + 1, OverflowError, None),
                   (IndexLike(-5), OverflowError, None), (IndexLike(Boom("boom")), Boom, "boom")]
        if ctx.program is not None and self.role in ("target", "sub"):
            # the program is held exclusively while its arguments convert: reading or
            # adding from inside a conversion is refused at once
            program, target = ctx.program, ctx.target
            value = target if self.role == "target" else ctx.rng.choice(ctx.existing)
            options += [
                (Reenter(lambda: program.add_constant_procedure(target, 99.0), value), RuntimeError, None),
                (Reenter(lambda: program.execute(q.UnitaryDemand.default(), None), value), RuntimeError, None),
                (Reenter(lambda: program.execute_many([], None), value), RuntimeError, None),
                (Reenter(lambda: program.copy(), value), RuntimeError, None),
                (Reenter(lambda: program.procedure_index, value), RuntimeError, None),
            ]
        return ctx.rng.choice(options)


class SmallCountKind(Kind):
    def good(self, ctx):
        return ctx.wrap_index(ctx.rng.randint(0, 4))

    def type_bad(self, ctx):
        if ctx.rng.random() < 0.2:
            return IndexLike(TypeError("no index here")), "no index here"
        return shallow(ctx, ("2", 2.0, None, [2], object(), Decimal(2), 2j), False)

    def other_bad(self, ctx):
        return ctx.rng.choice([(256, OverflowError, None), (-1, OverflowError, None),
                               (MAX_INDEX + 1, OverflowError, None), (IndexLike(Boom("boom")), Boom, "boom")])


class FloatKind(Kind):
    def __init__(self, optional=False):
        self.optional = optional

    def good(self, ctx):
        if self.optional and ctx.rng.random() < 0.3:
            return None
        return ctx.rng.choice((1.5, 2, True, False, -0.0, math.nan, math.inf, 10.0, 0,
                               FloatLike(2.5), IndexLike(3), Fraction(1, 2), Decimal("1.5"), FloatSub(4.0)))

    def type_bad(self, ctx):
        roll = ctx.rng.random()
        if roll < 0.15:
            return FloatLike(TypeError("no float here")), "no float here"
        if roll < 0.25:
            return FloatLike("not a float"), None
        return shallow(ctx, ("1", None, [1.0], b"1", object(), 1j, dt.timedelta(1), {}), self.optional)

    def other_bad(self, ctx):
        return ctx.rng.choice([(10**400, OverflowError, None), (-(10**400), OverflowError, None),
                               (FloatLike(Boom("boom")), Boom, "boom"),
                               (FloatLike(ValueError("no")), ValueError, "no")])


class TextKind(Kind):
    def __init__(self, pool=("a", "b", "x", "unit price"), optional=False, invalid=()):
        self.pool, self.optional, self.invalid = pool, optional, invalid

    def good(self, ctx):
        if self.optional and ctx.rng.random() < 0.3:
            return None
        text = ctx.rng.choice(self.pool)
        return StrSub(text) if ctx.rng.random() < 0.2 else text

    def type_bad(self, ctx):
        return shallow(ctx, (1, None, b"a", ["a"], 1.5, object(), ("a",)), self.optional)

    def other_bad(self, ctx):
        return ctx.rng.choice(self.invalid) if self.invalid else None


FORMULA_TEXT = TextKind(
    pool=("1", "#1 + x", "#2 * 2 - #1", "-(x / 2)", "'unit price' * $1"),
    invalid=tuple((text, ValueError, None) for text in ("1 +", "", "(", ")", "1 2", "#0", "x %", "* 2", "((1)"))
    + (("#1 +", ValueError, None),),
)
METHOD_TEXT = TextKind(
    pool=em.METHODS,
    invalid=tuple((text, ValueError, f"Invalid rounding method {text}")
                  for text in ("half-up", "", " UP", "UP ", "FLOOR", "HALF_UP", "up", "DOWN\0")),
)


class FlagKind(Kind):
    def good(self, ctx):
        return ctx.rng.random() < 0.5

    def type_bad(self, ctx):
        return shallow(ctx, (1, 0, None, "True", 1.0, IndexLike(1), [True]), False)




class DateTimeKind(Kind):
    def __init__(self, optional=False):
        self.optional = optional

    def good(self, ctx):
        if self.optional and ctx.rng.random() < 0.3:
            return None
        value = ctx.rng.choice(em.DATES)
        return DateTimeSub(*value.timetuple()[:6], value.microsecond) if ctx.rng.random() < 0.1 else value

    def type_bad(self, ctx):
        return shallow(ctx, (dt.date(2024, 1, 1), "2024-01-01", 0, 1.5, dt.timedelta(1), None, (2024, 1, 1)),
                       self.optional)

    def other_bad(self, ctx):
        return ctx.rng.choice([
            (AWARE, ValueError, "Cannot pass a tz-aware datetime"),
            (dt.datetime(2024, 1, 1, tzinfo=UTC1()), ValueError, "Cannot pass a tz-aware datetime"),
            (FOLDED, ValueError, "Cannot pass a folded datetime"),
            (dt.datetime(2024, 1, 1, fold=1, tzinfo=dt.timezone.utc), ValueError, "Cannot pass a tz-aware datetime"),
            (AwareSub(2024, 1, 1), ValueError, "Cannot pass a tz-aware datetime"),
            (FoldedSub(2024, 1, 1), ValueError, "Cannot pass a folded datetime"),
        ])


NOT_TYPED = (None, [1], dt.date(2024, 1, 1), Decimal("1"), set(), frozenset(), b"x", object(), 1j,
             Fraction(1, 2), {"a": 1}, IndexLike(1), FloatLike(1.0))


class TypedKind(Kind):
    def __init__(self, optional=False):
        self.optional = optional

    def good(self, ctx):
        if self.optional and ctx.rng.random() < 0.3:
            return None
        roll = ctx.rng.random()
        if roll < 0.1:
            return q.ExternalObject("m", ctx.rng.randint(0, 3))
        if roll < 0.15:
            return TupleSub(("m", IndexLike(1)))
        return ctx.rng.choice(em.TYPED_VALUES)

    def type_bad(self, ctx):
        if ctx.rng.random() < 0.3:  # inside the reference tuple: the name, then the id
            value = ctx.rng.choice([("m", "1"), ("m", 1.5), ("m", None), (1, 1), (None, 1), (b"m", 1),
                                    ("m", IndexLike(TypeError("no index here")))])
            return value, None
        candidates = [v for v in NOT_TYPED if not (self.optional and v is None)]
        value = ctx.rng.choice(candidates)
        return value, qualname_message(value)

    def other_bad(self, ctx):
        return ctx.rng.choice([
            (AWARE, ValueError, "Cannot pass a tz-aware datetime"),
            (FOLDED, ValueError, "Cannot pass a folded datetime"),
            (("m",), ValueError, "Expected a tuple with exactly two items"),
            (("m", 1, 2), ValueError, "Expected a tuple with exactly two items"),
            ((), ValueError, "Expected a tuple with exactly two items"),
            (("m", -1), OverflowError, None),
            (("m", MAX_INDEX + 1), OverflowError, None),
            (10**400, OverflowError, None),
            (("m", IndexLike(Boom("boom"))), Boom, "boom"),
        ])


class ListKind(Kind):
    def __init__(self, item, max_size=3):
        self.item, self.max_size = item, max_size

    def _goods(self, ctx, size):
        return [self.item.good(ctx) for _ in range(size)]

    def good(self, ctx):
        items = self._goods(ctx, ctx.rng.randint(0, self.max_size))
        return tuple(items) if ctx.rng.random() < 0.3 else items

    def type_bad(self, ctx):
        if ctx.rng.random() < 0.3:
            value = ctx.rng.choice(["12", "", {1, 2}, frozenset(), (x for x in ()), {1: 1}, 5, None, object(),
                                    iter([])])
            return value, None
        inner = self.item.type_bad(ctx)
        items = self._goods(ctx, ctx.rng.randint(0, self.max_size))
        items.insert(ctx.rng.randint(0, len(items)), inner[0])
        return (tuple(items) if ctx.rng.random() < 0.3 else items), inner[1]

    def other_bad(self, ctx):
        items = self._goods(ctx, ctx.rng.randint(0, self.max_size))
        inner = self.item.other_bad(ctx)
        if inner is None or ctx.rng.random() < 0.3:
            items.append(None)
            return BoomSequence(items, ctx.rng.randrange(len(items))), Boom, None
        items.insert(ctx.rng.randint(0, len(items)), inner[0])
        return items, inner[1], inner[2]


class TupleKind(Kind):
    def __init__(self, *items):
        self.items = items

    def _goods(self, ctx):
        return [item.good(ctx) for item in self.items]

    def good(self, ctx):
        items = self._goods(ctx)
        return TupleSub(items) if ctx.rng.random() < 0.2 else tuple(items)

    def type_bad(self, ctx):
        items = self._goods(ctx)
        roll = ctx.rng.random()
        if roll < 0.2:
            return items, None  # a list is not a tuple
        if roll < 0.3:
            return ctx.rng.choice(["abc", None, 1, {0: 1}]), None
        position = ctx.rng.randrange(len(items))
        inner = self.items[position].type_bad(ctx)
        if inner is None:
            return items, None
        items[position] = inner[0]
        return tuple(items), inner[1]

    def other_bad(self, ctx):
        items = self._goods(ctx)
        candidates = [i for i, item in enumerate(self.items) if item.other_bad(ctx) is not None]
        if candidates and ctx.rng.random() < 0.6:
            position = ctx.rng.choice(candidates)
            inner = self.items[position].other_bad(ctx)
            items[position] = inner[0]
            return tuple(items), inner[1], inner[2]
        if ctx.rng.random() < 0.5:
            del items[ctx.rng.randrange(len(items))]
        else:
            items.insert(ctx.rng.randint(0, len(items)), items[-1])
        return tuple(items), ValueError, None  # a wrong length is a ValueError: no argument prefix


class DictKind(Kind):
    def __init__(self, value):
        self.value = value

    def _goods(self, ctx):
        return {TEXT.good(ctx): self.value.good(ctx) for _ in range(ctx.rng.randint(0, 3))}

    def good(self, ctx):
        entries = self._goods(ctx)
        return DictSub(entries) if ctx.rng.random() < 0.2 else entries

    def type_bad(self, ctx):
        entries = self._goods(ctx)
        roll = ctx.rng.random()
        if roll < 0.3:
            value = ctx.rng.choice([types.MappingProxyType(entries), list(entries.items()), None, 1, "a",
                                    frozenset(entries)])
            return value, None
        items = list(entries.items())
        if roll < 0.6:
            bad = (ctx.rng.choice([1, None, b"a", (1, 2), 1.5]), self.value.good(ctx))
            message = None
        else:
            inner = self.value.type_bad(ctx)
            bad, message = ("zz", inner[0]), inner[1]
        items.insert(ctx.rng.randint(0, len(items)), bad)
        return dict(items), message

    def other_bad(self, ctx):
        inner = self.value.other_bad(ctx)
        items = list(self._goods(ctx).items())
        items.insert(ctx.rng.randint(0, len(items)), ("zz", inner[0]))
        return dict(items), inner[1], inner[2]


class ObjectKind(Kind):
    """An instance of one class (a matrix, a row, a demand); anything else is a TypeError."""

    def __init__(self, make, wrong):
        self.make, self.wrong = make, wrong

    def good(self, ctx):
        return self.make(ctx)

    def type_bad(self, ctx):
        value = ctx.rng.choice(self.wrong)
        return (value() if callable(value) else value), None


class CodeKind(Kind):
    """The result of a matrix row: a formula without sub-procedures, or a number."""

    def good(self, ctx):
        return ctx.rng.choice((1.5, 5, True, FloatLike(2.0), IndexLike(3), "x * 2", "1", "-'unit price'"))

    def type_bad(self, ctx):
        if ctx.rng.random() < 0.2:
            return FloatLike(TypeError("no float here")), "no float here"
        return ctx.rng.choice([None, [1], object(), {}, dt.datetime(2024, 1, 1), 1j, ("1",), {1.0}]), None

    def other_bad(self, ctx):
        return ctx.rng.choice([
            ("#1", ValueError, SUBSTEPS_IN_MATRIX_ROW + "1"),
            ("$1 + x * #3", ValueError, SUBSTEPS_IN_MATRIX_ROW + "3"),
            ("1 +", ValueError, None),
            ("", ValueError, None),
            (10**400, OverflowError, None),
            (FloatLike(Boom("boom")), Boom, "boom"),
        ])


class AnyKind(Kind):
    def good(self, ctx):
        return ctx.rng.choice((None, UNDEFINED, 0, "", [], q.NullDemand()))


def make_matrix(ctx):
    return em.random_matrix(ctx.rng, max_rows=3).build()


def make_row(ctx):
    return em.random_row(ctx.rng).build()


def make_demand(ctx):
    return em.random_demand(ctx.rng).build()


TEXT = TextKind()
INDEX = IndexKind("target")
SUB = IndexKind("sub")
MATRIX = ObjectKind(make_matrix, (q.MatrixRow, None, [], 1, q.Program, q.NullDemand))
ROW = ObjectKind(make_row, (q.MatrixProcedure, None, [], 1, q.Program, "row"))
DEMAND = ObjectKind(make_demand, (q.NullDemand, None, {}, 1, "d", q.MatrixRow, q.Program))


class P:
    def __init__(self, name, kind, required=True):
        self.name, self.kind, self.required = name, kind, required


class Method:
    """A callable of the API: how to reach it from a context, and its parameters in order."""

    def __init__(self, name, params, reach, positional_only=False, program_add=False):
        self.name, self.params, self.reach = name, params, reach
        self.positional_only, self.program_add = positional_only, program_add

    def __repr__(self):
        return self.name


def program_method(name, *params, positional_only=False):
    return Method(name, params, lambda ctx: getattr(ctx.program, name), positional_only, program_add=True)


def branching(kind, *operands):
    return program_method(
        f"add_branching_procedure_with_{kind}_pred",
        P("index", INDEX),
        P("branches", ListKind(TupleKind(*operands, SUB))),
        P("otherwise_procedure", IndexKind("sub", optional=True)),
        P("backtrack", FlagKind()),
        positional_only=True,
    )


ADD_METHODS = [
    program_method("add_identity_procedure", P("index", INDEX), P("proc", SUB)),
    program_method("add_undefined_procedure", P("index", INDEX), P("title", TextKind(optional=True), required=False)),
    program_method("add_constant_procedure", P("index", INDEX), P("value", FloatKind())),
    program_method("add_getattr_procedure", P("index", INDEX), P("attr", TEXT)),
    program_method("add_varname_procedure", P("index", INDEX), P("varname", TEXT), P("default", FloatKind())),
    program_method("add_formula_procedure", P("index", INDEX), P("code", FORMULA_TEXT), P("procedures", ListKind(SUB))),
    program_method("add_ceil_procedure", P("index", INDEX), P("proc", SUB)),
    program_method("add_floor_procedure", P("index", INDEX), P("proc", SUB)),
    program_method("add_round_procedure", P("index", INDEX), P("digits", SmallCountKind()), P("method", METHOD_TEXT),
                   P("proc", SUB)),
    program_method("add_setenv_procedure", P("index", INDEX), P("environment", DictKind(FloatKind())), P("proc", SUB)),
    program_method("add_setfallback_procedure", P("index", INDEX), P("environment", DictKind(FloatKind())),
                   P("proc", SUB)),
    branching("validity", DateTimeKind(optional=True), DateTimeKind(optional=True)),
    branching("execution", DateTimeKind(optional=True), DateTimeKind(optional=True)),
    branching("quantity", FloatKind(optional=True), FloatKind(optional=True)),
    branching("match_attr", TEXT, TypedKind()),
    branching("attr_in_range", TEXT, TypedKind(optional=True), TypedKind(optional=True)),
    program_method("add_matrix_procedure", P("index", INDEX), P("matrix", MATRIX)),
]
assert len(ADD_METHODS) == 17
assert {m.name for m in ADD_METHODS} == {n for n in dir(q.Program) if n.startswith("add_")}


def row_method(name, *params):
    return Method(f"MatrixRow.{name}", params, lambda ctx: getattr(ctx.row, name))


DATETIME, FLOAT, TYPED = DateTimeKind(), FloatKind(), TypedKind()

OTHER_METHODS = [
    Method("Program", (P("capacity", IndexKind("small", optional=True), required=False),), lambda ctx: q.Program),
    Method("execute", (P("demand", DEMAND), P("undefined", AnyKind())), lambda ctx: ctx.program.execute),
    Method("execute_many", (P("demands", ListKind(DEMAND, max_size=4)), P("undefined", AnyKind())),
           lambda ctx: ctx.program.execute_many),
    Method("float_round",
           (P("value", FLOAT), P("precision_digits", SmallCountKind()), P("rounding_method", METHOD_TEXT)),
           lambda ctx: q.float_round),
    Method("UnitaryDemand", (P("date", DATETIME), P("quantity", FLOAT), P("start_date", DATETIME),
                             P("attrs", DictKind(TYPED))), lambda ctx: q.UnitaryDemand),
    Method("UnitaryDemand.replace_attr", (P("attr", TEXT), P("value", TYPED)), lambda ctx: ctx.demand.replace_attr),
    Method("ExternalObject", (P("name", TEXT), P("id", IndexKind("any"))), lambda ctx: q.ExternalObject),
    row_method("add_condition_demand_date_in_range", P("start", DATETIME), P("end", DATETIME)),
    row_method("add_condition_demand_date_is", P("date", DATETIME)),
    row_method("add_condition_start_date_in_range", P("start", DATETIME), P("end", DATETIME)),
    row_method("add_condition_start_date_is", P("date", DATETIME)),
    row_method("add_condition_quantity_in_range", P("min", FLOAT), P("max", FLOAT)),
    row_method("add_condition_quantity_is", P("quantity", FLOAT)),
    row_method("add_condition_attr_in_range", P("attr", TEXT), P("lower", TYPED), P("upper", TYPED)),
    row_method("add_condition_attr_is", P("attr", TEXT), P("value", TYPED)),
    row_method("add_variable", P("variable", TEXT), P("value", FLOAT)),
    row_method("add_default", P("variable", TEXT), P("value", FLOAT)),
    Method("MatrixProcedure.add_row", (P("row", ROW), P("code", CodeKind())), lambda ctx: ctx.matrix.add_row),
]
assert {m.name.split(".")[1] for m in OTHER_METHODS if m.name.startswith("MatrixRow.")} == {
    n for n in dir(q.MatrixRow) if not n.startswith("_")}


def draw_args(method, ctx):
    return [p.kind.good(ctx) for p in method.params]


def call(method, ctx, args, rng, drop=()):
    """Call with the first k arguments by position and the rest by keyword (when allowed)."""
    target = method.reach(ctx)
    names = [p.name for p in method.params]
    pairs = [(n, a) for n, a in zip(names, args) if n not in drop]
    split = len(pairs) if method.positional_only else rng.randint(0, len(pairs))
    return target(*[a for _, a in pairs[:split]], **dict(pairs[split:]))


def check_type_error(info, name, inner):
    message = str(info.value)
    prefix = f"argument '{name}': "
    assert message.startswith(prefix), message
    assert message.count("argument '") == 1, message  # the prefix is added exactly once
    if inner is not None:
        assert message == prefix + inner
