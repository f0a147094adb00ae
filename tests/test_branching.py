"""Branching procedures: predicates, branch selection, backtracking and their builders."""

import collections
import datetime as dt
import inspect
import math

import pytest

from conftest import HYPOTHESIS_MISSING

pytest.importorskip("hypothesis", reason=HYPOTHESIS_MISSING)
from hypothesis import given, settings
from hypothesis import strategies as st

import engine_model as em
import quorvel as q
from conftest import AWARE, FOLDED, hooks, make_demand

D = dt.datetime(2024, 1, 1)
US = dt.timedelta(microseconds=1)
DAY = dt.timedelta(days=1)
NAN = math.nan
INF = math.inf
MAX_ID = 2**64 - 1

METHODS = {kind: f"add_branching_procedure_with_{kind}_pred" for kind in em.BRANCH_KINDS}


def add_branching(program, kind, index, branches, otherwise=None, backtrack=False):
    getattr(program, METHODS[kind])(index, branches, otherwise, backtrack)


def branching_program(kind, branches, otherwise=None, backtrack=False, constants=(1.0, 2.0, 3.0)):
    """Constants 1.0, 2.0, 3.0 at indices 1, 2, 3 and the branching procedure at 10."""
    program = q.Program()
    for i, value in enumerate(constants, start=1):
        program.add_constant_procedure(i, value)
    add_branching(program, kind, 10, branches, otherwise, backtrack)
    return program


# Predicates: one branch to constant 1 with the otherwise procedure 2.

def P(kind, operands, expected, date=D, quantity=1.0, start_date=D, **attrs):
    demand = em.Demand(date, quantity, start_date, attrs)
    return pytest.param(kind, operands, demand, expected, id=f"{kind}{operands!r}-{demand!r}"[:150])


PREDICATE_CASES = [
    # validity: the demand date, lower bound included, upper excluded
    P("validity", (D, None), True, date=D),
    P("validity", (D, None), False, date=D - US),
    P("validity", (None, D), False, date=D),
    P("validity", (None, D), True, date=D - US),
    P("validity", (D, D + DAY), True, date=D + DAY - US),
    P("validity", (D, D + DAY), False, date=D + DAY),
    P("validity", (None, None), True, date=dt.datetime(1, 1, 1)),
    P("validity", (None, None), True, date=dt.datetime.max),
    P("validity", (D, D), False, date=D),
    P("validity", (D + DAY, D), False, date=D),
    P("validity", (D, None), True, date=D, start_date=D - DAY),
    # execution: the start date, not the date
    P("execution", (D, None), True, date=D - DAY, start_date=D),
    P("execution", (D, None), False, date=D, start_date=D - US),
    P("execution", (None, D), False, date=D - DAY, start_date=D),
    P("execution", (None, D + DAY), True, start_date=D + DAY - US),
    # quantity
    P("quantity", (10, 50), True, quantity=10.0),
    P("quantity", (10, 50), True, quantity=49.999),
    P("quantity", (10, 50), False, quantity=50.0),
    P("quantity", (10, 50), False, quantity=9.999),
    P("quantity", (0, None), True, quantity=-0.0),
    P("quantity", (None, 0.0), False, quantity=-0.0),
    P("quantity", (10, None), True, quantity=INF),
    P("quantity", (None, 50), True, quantity=-INF),
    P("quantity", (True, 2), True, quantity=1.0),
    P("quantity", (None, None), True, quantity=NAN),
    P("quantity", (10, None), False, quantity=NAN),
    P("quantity", (None, 50), False, quantity=NAN),
    P("quantity", (-INF, INF), False, quantity=NAN),
    P("quantity", (NAN, None), False, quantity=5.0),
    P("quantity", (None, NAN), False, quantity=5.0),
    # attribute in range: present attribute of any kind with open bounds
    P("attr_in_range", ("w", None, None), True, w=5),
    P("attr_in_range", ("w", None, None), True, w="x"),
    P("attr_in_range", ("w", None, None), True, w=DAY),
    P("attr_in_range", ("w", None, None), True, w=D),
    P("attr_in_range", ("w", None, None), True, w=em.Ref("m", 1)),
    P("attr_in_range", ("w", None, None), True, w=NAN),
    P("attr_in_range", ("w", None, None), False),
    P("attr_in_range", ("w", None, None), False, W=5),
    P("attr_in_range", ("w", 5, None), False, v=5),
    # numbers
    P("attr_in_range", ("w", 5, None), True, w=5),
    P("attr_in_range", ("w", 5, None), False, w=4.999),
    P("attr_in_range", ("w", None, 5), True, w=4),
    P("attr_in_range", ("w", None, 5), False, w=5),
    P("attr_in_range", ("w", None, 5), True, w=-INF),
    P("attr_in_range", ("w", -0.0, None), True, w=0.0),
    P("attr_in_range", ("w", None, 0.0), False, w=-0.0),
    # NaN equals every number: never below an upper bound, never below a lower one
    P("attr_in_range", ("w", 5, None), True, w=NAN),
    P("attr_in_range", ("w", None, 6), False, w=NAN),
    P("attr_in_range", ("w", 5, 6), False, w=NAN),
    P("attr_in_range", ("w", NAN, None), True, w=-1e300),
    P("attr_in_range", ("w", None, NAN), False, w=0),
    # across kinds: Number < Str < Duration < DateTime < Reference
    P("attr_in_range", ("w", 5, None), True, w="a"),
    P("attr_in_range", ("w", 5, None), True, w=""),
    P("attr_in_range", ("w", None, 5), False, w="a"),
    P("attr_in_range", ("w", 1e6, None), True, w="10"),
    P("attr_in_range", ("w", None, ""), True, w=1e300),
    P("attr_in_range", ("w", None, ""), True, w=INF),
    P("attr_in_range", ("w", "zzz", None), True, w=dt.timedelta.min),
    P("attr_in_range", ("w", None, "zzz"), False, w=dt.timedelta(0)),
    P("attr_in_range", ("w", dt.timedelta.max, None), True, w=dt.datetime(1, 1, 1)),
    P("attr_in_range", ("w", None, dt.datetime(1, 1, 1)), True, w=dt.timedelta.max),
    P("attr_in_range", ("w", dt.datetime.max, None), True, w=em.Ref("", 0)),
    P("attr_in_range", ("w", None, em.Ref("", 0)), True, w=dt.datetime.max),
    P("attr_in_range", ("w", 5, "a"), True, w=1e300),
    P("attr_in_range", ("w", 5, "a"), True, w=""),
    P("attr_in_range", ("w", 5, "a"), False, w="a"),
    # texts by code point
    P("attr_in_range", ("w", "a", "b"), True, w="a"),
    P("attr_in_range", ("w", "a", "b"), True, w="az"),
    P("attr_in_range", ("w", "a", "b"), False, w="b"),
    P("attr_in_range", ("w", "a", "b"), False, w="B"),
    P("attr_in_range", ("w", "a", "b"), False, w="\u00e9"),
    P("attr_in_range", ("w", "z", None), True, w="\u00e9"),
    P("attr_in_range", ("w", "\uffff", None), True, w="\U00010000"),
    P("attr_in_range", ("w", "", "a"), True, w=""),
    # durations and date-times
    P("attr_in_range", ("w", dt.timedelta(0), DAY), True, w=DAY - US),
    P("attr_in_range", ("w", dt.timedelta(0), DAY), False, w=-US),
    P("attr_in_range", ("w", dt.timedelta(0), DAY), False, w=DAY),
    P("attr_in_range", ("w", D, D + DAY), True, w=D + DAY - US),
    P("attr_in_range", ("w", D, D + DAY), False, w=D + DAY),
    # references: by name (a proper prefix first), then by id
    P("attr_in_range", ("w", ("a", 5), None), True, w=em.Ref("a", 5)),
    P("attr_in_range", ("w", ("a", 5), None), False, w=em.Ref("a", 4)),
    P("attr_in_range", ("w", ("a", 5), None), True, w=em.Ref("b", 0)),
    P("attr_in_range", ("w", ("a", MAX_ID), None), True, w=em.Ref("ab", 0)),
    P("attr_in_range", ("w", ("ab", 0), None), False, w=em.Ref("a", MAX_ID)),
    P("attr_in_range", ("w", None, ("b", 0)), True, w=em.Ref("a", MAX_ID)),
    # matches attribute
    P("match_attr", ("w", 5), True, w=5.0),
    P("match_attr", ("w", 5.0), True, w=5),
    P("match_attr", ("w", 5), False, w=5.5),
    P("match_attr", ("w", 5), True, w=NAN),
    P("match_attr", ("w", NAN), True, w=-1),
    P("match_attr", ("w", NAN), False, w="x"),
    P("match_attr", ("w", -0.0), True, w=0.0),
    P("match_attr", ("w", 1), True, w=True),
    P("match_attr", ("w", 5), False, w="5"),
    P("match_attr", ("w", 0), False, w=dt.timedelta(0)),
    P("match_attr", ("w", 0), False, w=""),
    P("match_attr", ("w", 5), False),
    P("match_attr", ("w", 5), False, W=5),
    P("match_attr", ("w", "red"), True, w="red"),
    P("match_attr", ("w", "red"), False, w="Red"),
    P("match_attr", ("w", "red"), False, w="red "),
    P("match_attr", ("w", ("catalog", 7)), True, w=em.Ref("catalog", 7)),
    P("match_attr", ("w", ("catalog", 7)), False, w=em.Ref("catalog", 8)),
    P("match_attr", ("w", ("catalog", 7)), False, w=em.Ref("Catalog", 7)),
    P("match_attr", ("w", dt.timedelta(seconds=1)), True, w=dt.timedelta(microseconds=10**6)),
    P("match_attr", ("w", dt.timedelta(seconds=1)), False, w=dt.timedelta(seconds=1, microseconds=1)),
    P("match_attr", ("w", -US), True, w=dt.timedelta(days=-1, seconds=86399, microseconds=999999)),
    P("match_attr", ("w", D), True, w=dt.datetime(2024, 1, 1)),
    P("match_attr", ("w", D), False, w=D + US),
]


@pytest.mark.parametrize("backtrack", [False, True])
@pytest.mark.parametrize("kind, operands, demand, expected", PREDICATE_CASES)
def test_predicate(kind, operands, demand, expected, backtrack):
    assert em.predicate_holds(kind, operands, demand) is expected  # the model agrees with the table
    program = branching_program(kind, [(*operands, 1)], otherwise=2, backtrack=backtrack)
    assert program.execute(demand.build(), None) == (1.0 if expected else 2.0)


def test_external_objects_as_bound_and_attribute():
    program = branching_program("match_attr", [("w", q.ExternalObject("catalog", 7), 1)], otherwise=2)
    assert program.execute(em.Demand(attrs={"w": ("catalog", 7)}).build(), None) == 1.0
    assert program.execute(em.Demand(attrs={"w": q.ExternalObject("catalog", 7)}).build(), None) == 1.0
    assert program.execute(em.Demand(attrs={"w": q.ExternalObject("catalog", 8)}).build(), None) == 2.0


# Branch selection

@pytest.mark.parametrize("length", [1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 33])
def test_texts_differing_in_one_character_never_match(length):
    # Texts are compared a word at a time; a difference anywhere must count.
    texts = ["a" * length] + ["a" * k + "b" + "a" * (length - k - 1) for k in range(length)]
    program = q.Program()
    for i in range(len(texts)):
        program.add_constant_procedure(i, float(i))
    program.add_branching_procedure_with_match_attr_pred(
        len(texts), [("t", text, i) for i, text in enumerate(texts)], None, False)
    for i, text in enumerate(texts):
        assert program.execute(make_demand(t=text), None) == float(i)
    assert program.execute(make_demand(t="a" * (length + 1)), None) is None


@settings(max_examples=300, deadline=None)
@given(st.lists(st.text(alphabet="ab\u00e9\u00ff\U00010000", max_size=19), min_size=3, max_size=3))
def test_texts_are_ordered_as_python_orders_them(texts):
    # Long texts are compared a word at a time; the order must stay Python's
    # (code points, which is the order of the UTF-8 bytes).
    lower, upper, value = texts
    program = branching_program("attr_in_range", [("w", lower, upper, 1)], otherwise=2)
    expected = 1.0 if lower <= value < upper else 2.0
    assert program.execute(make_demand(w=value), None) == expected


@pytest.mark.parametrize("backtrack", [False, True])
def test_first_holding_branch_wins(backtrack):
    program = branching_program("quantity", [(5, None, 1), (0, None, 2), (None, None, 3)], backtrack=backtrack)
    assert [program.execute(em.Demand(quantity=x).build(), None) for x in (7, 1, -1)] == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("backtrack", [False, True])
def test_otherwise_comes_last(backtrack):
    program = branching_program("quantity", [(0, 10, 1)], otherwise=2, backtrack=backtrack)
    assert program.execute(em.Demand(quantity=5).build(), None) == 1.0
    assert program.execute(em.Demand(quantity=50).build(), None) == 2.0
    assert branching_program("quantity", [], otherwise=3, backtrack=backtrack).execute(
        em.Demand(quantity=NAN).build(), None) == 3.0


@pytest.mark.parametrize("backtrack, annotation", [(False, "No branch matched"), (True, "No matching branch")])
@pytest.mark.parametrize("branches", [[], [(100, None, 1), (None, -1, 2)]])
def test_no_branch_chosen(backtrack, annotation, branches):
    program = branching_program("quantity", branches, backtrack=backtrack)
    assert hooks.evaluate(program, em.Demand().build()) == annotation


@pytest.mark.parametrize("backtrack", [False, True])
def test_undefined_branch_result_is_returned(backtrack):
    program = q.Program()
    program.add_undefined_procedure(1, "why")
    program.add_constant_procedure(2, 2.0)
    add_branching(program, "validity", 3, [(None, None, 1), (None, None, 2)], 2, backtrack)
    assert hooks.evaluate(program, em.Demand().build()) == "why"


# Backtracking

def unmatched_matrix(program, index):
    """A matrix whose only row needs quantity 999: it never matches the demands below."""
    row = q.MatrixRow()
    row.add_condition_quantity_is(999)
    matrix = q.MatrixProcedure()
    matrix.add_row(row, 7)
    program.add_matrix_procedure(index, matrix)


def through_identity(p, i, sub):
    p.add_identity_procedure(i, sub)


def through_formula(p, i, sub):
    p.add_formula_procedure(i, "#1 * 2 + 1", [sub])


def through_plain_branching(p, i, sub):
    add_branching(p, "quantity", i, [(None, None, sub)], None, False)


def through_setenv(p, i, sub):
    p.add_setenv_procedure(i, {"x": 1.0}, sub)


def through_setfallback(p, i, sub):
    p.add_setfallback_procedure(i, {"x": 1.0}, sub)


def through_round(p, i, sub):
    p.add_round_procedure(i, 2, "HALF-UP", sub)


CHAINS = {
    "direct": [],
    "identity": [through_identity],
    "formula": [through_formula],
    "plain-branching": [through_plain_branching],
    "mixed": [through_setenv, through_plain_branching, through_formula, through_identity, through_round,
              through_setfallback, through_plain_branching],
}


@pytest.mark.parametrize("chain", CHAINS.values(), ids=CHAINS.keys())
@pytest.mark.parametrize("backtrack, expected", [(True, 4.0), (False, "Not matched row in matrix")])
def test_signal_travels_to_the_backtracking_procedure(chain, backtrack, expected):
    program = q.Program()
    unmatched_matrix(program, 100)
    top = 100
    for i, wrap in enumerate(chain, start=101):
        wrap(program, i, top)
        top = i
    program.add_constant_procedure(1, 4.0)
    add_branching(program, "validity", 2, [(None, None, top), (D, None, 1)], None, backtrack)
    assert hooks.evaluate(program, em.Demand().build()) == expected


@pytest.mark.parametrize(
    "add_first, annotation",
    [
        (lambda p: p.add_getattr_procedure(10, "missing"), "Missing attribute missing"),
        (lambda p: p.add_getattr_procedure(10, "text"), "Attribute text had the wrong type"),
        (lambda p: p.add_undefined_procedure(10, "why"), "why"),
        (lambda p: p.add_formula_procedure(10, "x * 2", []), "Varible x is missing"),
        (lambda p: add_branching(p, "quantity", 10, [(100, None, 1)], None, False), "No branch matched"),
        # the plain branching's chosen branch is undefined; its later branch is not tried either
        (lambda p: (p.add_undefined_procedure(11), add_branching(
            p, "quantity", 10, [(None, None, 11), (None, None, 1)], None, False)), ""),
    ],
)
def test_undefined_result_ends_the_search(add_first, annotation):
    program = q.Program()
    program.add_constant_procedure(1, 4.0)
    add_first(program)
    add_branching(program, "validity", 20, [(None, None, 10), (None, None, 1)], None, True)
    assert hooks.evaluate(program, em.Demand(attrs={"text": "t"}).build()) == annotation


@pytest.fixture
def exhausting_inner():
    """Procedure 30: a backtracking procedure whose every holding branch signals."""
    program = q.Program()
    program.add_matrix_procedure(20, q.MatrixProcedure())
    unmatched_matrix(program, 21)
    program.add_constant_procedure(22, 9.0)
    program.add_constant_procedure(4, 4.0)
    add_branching(program, "quantity", 30, [(None, None, 20), (100, None, 22), (None, None, 21)], None, True)
    return program


def test_exhausted_inner_backtracking_makes_the_outer_try_its_next_branch(exhausting_inner):
    program = exhausting_inner
    assert hooks.evaluate(program, em.Demand().build()) == "No matching branch"  # outermost: no signal
    add_branching(program, "validity", 40, [(None, None, 30), (None, None, 4)], None, True)
    assert hooks.evaluate(program, em.Demand().build()) == 4.0
    add_branching(program, "validity", 41, [(None, None, 30), (None, None, 30), (D + DAY, None, 4)], None, True)
    assert hooks.evaluate(program, em.Demand().build()) == "No matching branch"
    # Two levels of nesting: the middle one exhausts as well and signals on.
    add_branching(program, "validity", 42, [(None, None, 41), (None, None, 4)], None, True)
    assert hooks.evaluate(program, em.Demand().build()) == 4.0
    # The chosen branch's value is taken as soon as the inner search succeeds.
    assert hooks.evaluate(program, em.Demand(quantity=100).build()) == 9.0


def test_plain_branching_never_retries(exhausting_inner):
    program = exhausting_inner
    # Without an enclosing backtracking procedure the inner one is outermost.
    add_branching(program, "validity", 40, [(None, None, 30), (None, None, 4)], None, False)
    assert hooks.evaluate(program, em.Demand().build()) == "No matching branch"


def test_branches_do_not_see_each_others_bindings():
    program = q.Program()
    unmatched_matrix(program, 1)
    program.add_setenv_procedure(2, {"x": 5.0}, 1)
    program.add_varname_procedure(3, "x", 1.0)
    add_branching(program, "validity", 4, [(None, None, 2), (None, None, 3)], None, True)
    assert hooks.evaluate(program, em.Demand().build()) == 1.0
    program.add_setenv_procedure(5, {"x": 3.0}, 4)  # the caller's bindings are seen by every branch
    assert hooks.evaluate(program, em.Demand().build()) == 3.0


def nested_backtracking(depth, fallback):
    """`depth` backtracking procedures nested on one path down to a matrix without a matching row.

    The outermost one also has a branch to the constant 1 when `fallback` is set.
    """
    program = q.Program()
    program.add_matrix_procedure(0, q.MatrixProcedure())
    for i in range(1, depth):
        add_branching(program, "quantity", i, [(None, None, i - 1)], None, True)
    program.add_constant_procedure(100_000, 1.0)
    outer = [(None, None, depth - 1)] + ([(None, None, 100_000)] if fallback else [])
    add_branching(program, "quantity", depth, outer, None, True)
    return program


@pytest.mark.parametrize("depth", [255, 256, 257, 300])
def test_deeply_nested_backtracking(depth):
    # The innermost procedure runs at level `depth`: its search, and every
    # one around it, must end in a signal, so the outermost takes its fallback.
    assert hooks.evaluate(nested_backtracking(depth, fallback=True), em.Demand().build()) == 1.0
    assert hooks.evaluate(nested_backtracking(depth, fallback=False), em.Demand().build()) == "No matching branch"


def test_error_in_a_branch_stops_the_search():
    # A chain deep enough to exhaust the engine's recursion guard: an error, not a signal.
    program = q.Program()
    unmatched_matrix(program, 0)
    depth = 200_000
    for i in range(1, depth):
        program.add_setenv_procedure(i, {}, i - 1)
    if hooks.evaluate(program, em.Demand().build()) != "An error occurred":
        pytest.skip("the recursion guard was not reached at this depth")
    program.add_constant_procedure(depth, 4.0)
    add_branching(program, "validity", depth + 1, [(None, None, depth - 1), (None, None, depth)], None, True)
    assert hooks.evaluate(program, em.Demand().build()) == "An error occurred"


# Builders

@pytest.mark.parametrize(
    "kind, signature",
    [
        ("validity", "(index: ProcedureIndex, branches: Sequence[Tuple[datetime, datetime, ProcedureIndex]], "
                     "otherwise_procedure: Optional[ProcedureIndex], backtrack: bool, /)"),
        ("execution", "(index: ProcedureIndex, branches: Sequence[Tuple[datetime, datetime, ProcedureIndex]], "
                      "otherwise_procedure: Optional[ProcedureIndex], backtrack: bool, /)"),
        ("quantity", "(index: ProcedureIndex, branches: Sequence[Tuple[float, float, ProcedureIndex]], "
                     "otherwise_procedure: Optional[ProcedureIndex], backtrack: bool, /)"),
        ("match_attr", "(index: ProcedureIndex, branches: Sequence[Tuple[AttrId, CustomValue, ProcedureIndex]], "
                       "otherwise_procedure: Optional[ProcedureIndex], backtrack: bool, /)"),
        ("attr_in_range", "(index: ProcedureIndex, branches: Sequence[Tuple[AttrId, CustomValue, CustomValue, "
                          "ProcedureIndex]], otherwise_procedure: Optional[ProcedureIndex], backtrack: bool, /)"),
    ],
)
def test_text_signatures(kind, signature):
    method = getattr(q.Program, METHODS[kind])
    assert method.__text_signature__ == signature
    assert "backtrack" in inspect.getdoc(method)


class UserSequence(collections.UserList):
    pass


BranchTuple = collections.namedtuple("BranchTuple", "lower upper proc")


@pytest.mark.parametrize(
    "kind, branches",
    [
        ("quantity", ((0, 10, 1), (10, None, 2))),
        ("quantity", UserSequence([(0, 10, 1), (10, None, 2)])),
        ("quantity", [BranchTuple(0, 10, 1), BranchTuple(10, None, 2)]),
        ("quantity", [(0, 10, 1), (10, None, 2), (50, 10, 3), (None, None, 1), (None, None, 1)]),
        ("validity", [(D, D + DAY, 1), (D + DAY, None, 2), (D, D, 3)]),
        ("attr_in_range", [("a", 5, "x", 1), ("a", None, None, 2)]),
        ("match_attr", [("a", 5, 1), ("a", ("m", 1), 2)]),
    ],
)
def test_builder_accepts(kind, branches):
    program = branching_program(kind, branches)
    assert program.procedure_index == 10
    model = em.Model().add(1, em.Constant(1.0)).add(2, em.Constant(2.0)).add(3, em.Constant(3.0))
    model.add(10, em.Branching(kind, [tuple(b) for b in branches]))
    for demand in (em.Demand(quantity=9.5), em.Demand(D + DAY, 10, attrs={"a": ("m", 1)}),
                   em.Demand(quantity=50, attrs={"a": 5})):
        assert hooks.evaluate(program, demand.build()) == model.evaluate(demand)


def test_builder_examples():
    program = branching_program("quantity", [(0, 10, 1), (10, None, 2)])
    assert [program.execute(em.Demand(quantity=x).build(), None) for x in (9.5, 10)] == [1.0, 2.0]
    program = branching_program("validity", [(D, None, 1), (None, D, 2)])
    assert [program.execute(em.Demand(date=x).build(), None) for x in (D, D - DAY)] == [1.0, 2.0]
    program = branching_program("attr_in_range", [("weight", 5, None, 1)])
    assert [program.execute(em.Demand(attrs=a).build(), None) for a in ({"weight": 5}, {"weight": 4}, {})] == [
        1.0, None, None]


def call(kind, *args, **kwargs):
    return lambda p: getattr(p, METHODS[kind])(*args, **kwargs)


PARAMS = ("index", "branches", "otherwise_procedure", "backtrack")
ARGS = (10, [], None, False)
NONE_TYPED = "argument 'branches': Invalid type as typed value in programs 'NoneType'"


def E(name, action, error, message=None, exact=False):
    return pytest.param(action, error, message, exact, id=name)


ERROR_CASES = [
    # every parameter is positional-only, and all four are required
    *[E(f"{kind}-keyword-{name}", call(kind, *ARGS[:i], **dict(zip(PARAMS[i:], ARGS[i:]))), TypeError)
      for kind in em.BRANCH_KINDS for i, name in enumerate(PARAMS)],
    E("three-args", call("quantity", 10, [], None), TypeError),
    E("five-args", call("quantity", 10, [], None, False, False), TypeError),
    # the branches sequence
    E("branches-str", call("quantity", 10, "abc", None, False), TypeError, "argument 'branches': "),
    E("branches-set", call("quantity", 10, {(None, None, 1)}, None, False), TypeError, "argument 'branches': "),
    E("branches-dict", call("quantity", 10, {}, None, False), TypeError, "argument 'branches': "),
    E("branches-generator", call("quantity", 10, ((None, None, 1) for _ in range(1)), None, False), TypeError,
      "argument 'branches': "),
    E("branch-list", call("quantity", 10, [[None, None, 1]], None, False), TypeError, "argument 'branches': "),
    E("branch-too-short", call("quantity", 10, [(None, 1)], None, False), ValueError),
    E("branch-too-long", call("validity", 10, [(None, None, 1, 2)], None, False), ValueError),
    E("range-branch-of-three", call("attr_in_range", 10, [("w", None, 1)], None, False), ValueError),
    E("match-branch-of-four", call("match_attr", 10, [("w", 1, None, 1)], None, False), ValueError),
    # items of a branch
    E("match-none", call("match_attr", 10, [("w", None, 1)], None, False), TypeError, NONE_TYPED, True),
    E("range-list", call("attr_in_range", 10, [("w", [1], None, 1)], None, False), TypeError,
      "argument 'branches': Invalid type as typed value in programs 'list'", True),
    E("range-date", call("attr_in_range", 10, [("w", None, dt.date(2024, 1, 1), 1)], None, False), TypeError,
      "argument 'branches': Invalid type as typed value in programs 'date'", True),
    E("match-name", call("match_attr", 10, [(5, "x", 1)], None, False), TypeError, "argument 'branches': "),
    E("validity-date", call("validity", 10, [(dt.date(2024, 1, 1), None, 1)], None, False), TypeError,
      "argument 'branches': "),
    E("execution-number", call("execution", 10, [(None, 5, 1)], None, False), TypeError, "argument 'branches': "),
    E("validity-aware", call("validity", 10, [(AWARE, None, 1)], None, False), ValueError,
      "Cannot pass a tz-aware datetime", True),
    E("execution-folded", call("execution", 10, [(None, FOLDED, 1)], None, False), ValueError,
      "Cannot pass a folded datetime", True),
    E("match-aware", call("match_attr", 10, [("w", AWARE, 1)], None, False), ValueError,
      "Cannot pass a tz-aware datetime", True),
    E("match-short-reference", call("match_attr", 10, [("w", ("a",), 1)], None, False), ValueError,
      "Expected a tuple with exactly two items", True),
    E("quantity-str", call("quantity", 10, [("1", None, 1)], None, False), TypeError, "argument 'branches': "),
    E("quantity-huge", call("quantity", 10, [(10**400, None, 1)], None, False), OverflowError),
    E("proc-str", call("quantity", 10, [(None, None, "1")], None, False), TypeError, "argument 'branches': "),
    E("proc-negative", call("quantity", 10, [(None, None, -1)], None, False), OverflowError),
    # the other parameters
    E("index-negative", call("quantity", -1, [], None, False), OverflowError),
    E("index-too-large", call("quantity", 2**64, [], None, False), OverflowError),
    E("index-str", call("quantity", "10", [], None, False), TypeError, "argument 'index': "),
    E("otherwise-str", call("quantity", 10, [], "1", False), TypeError, "argument 'otherwise_procedure': "),
    E("otherwise-negative", call("quantity", 10, [], -1, False), OverflowError),
    *[E(f"backtrack-{flag!r}", call("quantity", 10, [], None, flag), TypeError, "argument 'backtrack': ")
      for flag in (1, 0, None, "True", 1.0)],
    # conversion order: index, branches (tuple by tuple, item by item), otherwise, backtrack
    E("index-before-branches", call("quantity", "10", "abc", None, 1), TypeError, "argument 'index': "),
    E("branches-before-backtrack", call("quantity", 10, [(None, None, "x")], None, 1), TypeError,
      "argument 'branches': "),
    E("otherwise-before-backtrack", call("quantity", 10, [], "x", 1), TypeError, "argument 'otherwise_procedure': "),
    E("first-branch-first", call("quantity", 10, [(None,), ("x", None, 1)], None, False), ValueError),
    E("first-branch-first-2", call("quantity", 10, [("x", None, 1), (None,)], None, False), TypeError,
      "argument 'branches': "),
    E("first-item-first", call("validity", 10, [(AWARE, "x", 1)], None, False), ValueError,
      "Cannot pass a tz-aware datetime", True),
    E("first-item-first-2", call("validity", 10, [("x", AWARE, 1)], None, False), TypeError, "argument 'branches': "),
    E("conversion-before-registry", call("quantity", 1, [(None, None, 8)], None, 1), TypeError,
      "argument 'backtrack': "),
    # registry: branch procedures in order, the otherwise procedure last, then the index
    E("missing-branch", call("quantity", 10, [(None, None, 8)], None, False), ValueError,
      "Missing procedure index 8", True),
    E("missing-branch-before-otherwise", call("quantity", 10, [(None, None, 8)], 9, True), ValueError,
      "Missing procedure index 8", True),
    E("missing-otherwise", call("quantity", 10, [(None, None, 1)], 9, False), ValueError,
      "Missing procedure index 9", True),
    E("missing-in-branch-order", call("attr_in_range", 10, [("a", None, None, 7), ("a", None, None, 8)], None, False),
      ValueError, "Missing procedure index 7", True),
    E("missing-before-duplicate", call("match_attr", 1, [("a", 1, 8)], None, False), ValueError,
      "Missing procedure index 8", True),
    E("duplicate", call("execution", 1, [(None, None, 1)], 2, True), ValueError, "Duplicated procedure index", True),
]


@pytest.mark.parametrize("action, error, message, exact", ERROR_CASES)
def test_builder_errors_leave_the_program_unchanged(action, error, message, exact):
    program = q.Program()
    program.add_constant_procedure(1, 1.0)
    program.add_constant_procedure(2, 2.0)
    with pytest.raises(error) as info:
        action(program)
    text = str(info.value)
    if message is None:
        if error is ValueError:
            assert not text.startswith("argument")
    elif exact:
        assert text == message
    else:
        assert text.startswith(message)
    assert program.procedure_index == 2
    assert program.execute(em.Demand().build(), None) == 2.0
    add_branching(program, "quantity", 10, [(None, None, 1)])  # the index is still free
    assert program.execute(em.Demand().build(), None) == 1.0


# Random programs against the model

BRANCHING_MIX = ("constant", "undefined", "getattr", "matrix", "matrix", "matrix") + ("branching",) * 8 + (
    "identity", "formula", "setenv")


@settings(max_examples=300, deadline=None)
@given(em.models(kinds=BRANCHING_MIX, max_procedures=24, matrix_rows=2, min_conditions=1, leaf_probability=0.2),
       st.lists(em.demands(), min_size=1, max_size=6))
def test_random_programs_agree_with_the_model(model, demands):
    em.assert_engine_agrees(model, demands)


@settings(max_examples=200, deadline=None)
@given(st.randoms(use_true_random=False), st.booleans(), st.booleans(), st.lists(em.demands(), min_size=1, max_size=8))
def test_wide_match_branchings_agree_with_the_model(rng, backtrack, nested, demands):
    # Many branches matching one attribute against texts, dates or references
    # are looked up through an index; branches on another attribute or on
    # numbers, and the otherwise branch, are tried in their places.
    model = em.Model().add(1, em.Matrix([em.Row([("quantity_in_range", 10.0, 5.0)], [], [], 1.0)]))
    branches = []
    for k in range(rng.randint(16, 40)):
        model.add(100 + k, em.Constant(100.0 + k))
        attribute = "a" if rng.random() < 0.85 else "b"
        values = em.TYPED_VALUES if rng.random() < 0.2 else [v for v in em.TYPED_VALUES if not isinstance(v, (int, float))]
        target = 1 if rng.random() < 0.3 else 100 + k  # the never-matching matrix passes on when backtracking
        branches.append((attribute, rng.choice(values), target))
    otherwise = rng.choice([None, 1, 2])
    model.add(2, em.Constant(2.0))
    model.add(3, em.Branching("match_attr", branches, otherwise, backtrack))
    if nested:
        model.add(4, em.Branching("quantity", [(None, None, 3)], 2, True))
    em.assert_engine_agrees(model, demands)
