"""Price matrices: conditions, rows, row bindings, the builder classes and their evaluation."""

import datetime as dt
import math

import pytest

from conftest import HYPOTHESIS_MISSING

pytest.importorskip("hypothesis", reason=HYPOTHESIS_MISSING)
from hypothesis import given, settings
from hypothesis import strategies as st

import engine_model as em
import quorvel as q
from conftest import AWARE, FOLDED, SUBSTEPS_IN_MATRIX_ROW, CallsBack, FloatLike, hooks

D = dt.datetime(2024, 1, 1)
US = dt.timedelta(microseconds=1)
DAY = dt.timedelta(days=1)
NAN = math.nan
INF = math.inf


def row_of(*conditions, variables=(), defaults=()):
    """A MatrixRow from the model's condition tuples and (name, value) pairs."""
    return em.Row(list(conditions), list(variables), list(defaults)).build()


def matrix_of(*rows):
    """A MatrixProcedure from (MatrixRow, code) pairs."""
    matrix = q.MatrixProcedure()
    for row, code in rows:
        matrix.add_row(row, code)
    return matrix


def program_of(matrix, index=1):
    program = q.Program()
    program.add_matrix_procedure(index, matrix)
    return program


def outcome(program, **demand):
    return hooks.evaluate(program, em.Demand(**demand).build())


# Conditions: a row with the condition gives 1, a catch-all row after it 2.

def C(condition, expected, date=D, quantity=1.0, start_date=D, **attrs):
    demand = em.Demand(date, quantity, start_date, attrs)
    return pytest.param(condition, demand, expected, id=f"{condition!r}-{demand!r}"[:150])


CONDITION_CASES = [
    C(("demand_date_in_range", D, D + DAY), True, date=D),
    C(("demand_date_in_range", D, D + DAY), True, date=D + DAY - US),
    C(("demand_date_in_range", D, D + DAY), False, date=D + DAY),
    C(("demand_date_in_range", D, D + DAY), False, date=D - US),
    C(("demand_date_in_range", D, D + DAY), True, date=D, start_date=D - DAY),
    C(("demand_date_in_range", D + DAY, D), False, date=D),
    C(("demand_date_in_range", D, D), False, date=D),
    C(("demand_date_is", D), True, date=D, start_date=D - DAY),
    C(("demand_date_is", D), False, date=D + US),
    C(("demand_date_is", D), False, date=D + DAY, start_date=D),
    C(("start_date_in_range", D, D + DAY), True, date=D - DAY, start_date=D),
    C(("start_date_in_range", D, D + DAY), False, start_date=D + DAY),
    C(("start_date_in_range", D, D + DAY), False, date=D, start_date=D - US),
    C(("start_date_is", D), True, date=D + DAY, start_date=D),
    C(("start_date_is", D), False, date=D, start_date=D + US),
    C(("quantity_in_range", 0, 10), True, quantity=0.0),
    C(("quantity_in_range", 0, 10), True, quantity=-0.0),
    C(("quantity_in_range", 0, 10), True, quantity=9.999999),
    C(("quantity_in_range", 0, 10), False, quantity=10.0),
    C(("quantity_in_range", 0, 10), False, quantity=-1.0),
    C(("quantity_in_range", 0, 10), False, quantity=NAN),
    C(("quantity_in_range", -INF, INF), False, quantity=NAN),
    C(("quantity_in_range", -INF, INF), True, quantity=-INF),
    C(("quantity_in_range", -INF, INF), False, quantity=INF),
    C(("quantity_in_range", 10, 5), False, quantity=7.0),
    C(("quantity_is", 10), True, quantity=10.0),
    C(("quantity_is", 10), True, quantity=10.0000000005),
    C(("quantity_is", 10), True, quantity=9.9999999995),
    C(("quantity_is", 10), False, quantity=10.000000002),
    C(("quantity_is", 10), False, quantity=9.999999998),
    C(("quantity_is", 0), True, quantity=-1e-10),
    C(("quantity_is", 0), False, quantity=1e-9),  # strictly less than the tolerance
    C(("quantity_is", 1e12), False, quantity=math.nextafter(1e12, INF)),  # absolute, not relative
    C(("quantity_is", 10), False, quantity=NAN),
    C(("quantity_is", INF), False, quantity=INF),
    C(("quantity_is", True), True, quantity=1.0),
    C(("attr_in_range", "w", 5, 10), True, w=5),
    C(("attr_in_range", "w", 5, 10), True, w=9.99),
    C(("attr_in_range", "w", 5, 10), False, w=10),
    C(("attr_in_range", "w", 5, 10), False, w=4),
    C(("attr_in_range", "w", 5, 10), False),
    C(("attr_in_range", "w", 5, 10), False, W=7),
    C(("attr_in_range", "w", 5, 10), False, w="a"),
    C(("attr_in_range", "w", 5, 10), False, w=NAN),
    C(("attr_in_range", "w", NAN, 10), True, w=-INF),
    C(("attr_in_range", "w", 1, "a"), True, w=1e300),
    C(("attr_in_range", "w", 1, "a"), True, w=""),
    C(("attr_in_range", "w", 1, "a"), False, w="a"),
    C(("attr_in_range", "w", "a", ("", 0)), True, w="zz"),
    C(("attr_in_range", "w", "a", ("", 0)), True, w=dt.timedelta.min),
    C(("attr_in_range", "w", "a", ("", 0)), True, w=dt.datetime.max),
    C(("attr_in_range", "w", "a", ("", 0)), False, w=em.Ref("", 0)),
    C(("attr_in_range", "w", ("m", 1), ("m", 3)), True, w=em.Ref("m", 2)),
    C(("attr_in_range", "w", ("m", 1), ("m", 3)), False, w=em.Ref("m", 3)),
    C(("attr_in_range", "w", ("m", 1), ("m", 3)), False, w=em.Ref("l", 2)),
    C(("attr_in_range", "w", D, D + DAY), True, w=D),
    C(("attr_in_range", "w", D, D + DAY), False, w=D + DAY),
    C(("attr_is", "w", "red"), True, w="red"),
    C(("attr_is", "w", "red"), False, w="Red"),
    C(("attr_is", "w", "red"), False),
    C(("attr_is", "w", 5), True, w=5.0),
    C(("attr_is", "w", 5), True, w=NAN),
    C(("attr_is", "w", 0.0), True, w=-0.0),
    C(("attr_is", "w", 5), False, w="5"),
    C(("attr_is", "w", D), True, w=D),
    C(("attr_is", "w", D), False, w=D + US),
    C(("attr_is", "w", -US), True, w=dt.timedelta(days=-1, seconds=86399, microseconds=999999)),
    C(("attr_is", "w", ("m", 1)), True, w=em.Ref("m", 1)),
    C(("attr_is", "w", ("m", 1)), False, w=em.Ref("m", 2)),
]


@pytest.mark.parametrize("condition, demand, expected", CONDITION_CASES)
def test_condition(condition, demand, expected):
    assert em.condition_holds(condition, demand) is expected  # the model agrees with the table
    program = program_of(matrix_of((row_of(condition), 1), (q.MatrixRow(), 2)))
    assert program.execute(demand.build(), None) == (1.0 if expected else 2.0)


def test_external_object_condition():
    row = q.MatrixRow()
    row.add_condition_attr_is("w", q.ExternalObject("m", 1))
    program = program_of(matrix_of((row, 1), (q.MatrixRow(), 2)))
    assert outcome(program, attrs={"w": ("m", 1)}) == 1.0
    assert outcome(program, attrs={"w": q.ExternalObject("m", 1)}) == 1.0
    assert outcome(program, attrs={"w": ("m", 2)}) == 2.0


# Rows

def test_first_matching_row_wins():
    program = program_of(matrix_of(
        (row_of(("quantity_in_range", 0, 10)), 1),
        (row_of(("quantity_in_range", 5, 20)), 2),
        (row_of(), 3),
        (row_of(), 4),
    ))
    assert [outcome(program, quantity=x) for x in (7, 15, 50)] == [1.0, 2.0, 3.0]


def test_row_without_conditions_first_hides_the_rest():
    program = program_of(matrix_of((row_of(), 1), (row_of(("quantity_in_range", 0, 10)), 2)))
    assert outcome(program, quantity=5) == 1.0


def test_every_condition_of_a_row_must_hold():
    program = program_of(matrix_of(
        (row_of(("quantity_in_range", 0, 10), ("attr_is", "color", "red"), ("demand_date_is", D)), 1),
        (row_of(), 2),
    ))
    assert outcome(program, quantity=5, attrs={"color": "red"}) == 1.0
    assert outcome(program, quantity=5, attrs={"color": "blue"}) == 2.0
    assert outcome(program, quantity=50, attrs={"color": "red"}) == 2.0
    assert outcome(program, date=D + DAY, quantity=5, attrs={"color": "red"}) == 2.0
    assert outcome(program, quantity=5) == 2.0


@pytest.mark.parametrize("matrix", [
    pytest.param(lambda: q.MatrixProcedure(), id="empty"),
    pytest.param(lambda: matrix_of((row_of(("quantity_in_range", 10, 5)), 1),
                                   (row_of(("attr_is", "w", 1)), 2)), id="no-row-holds"),
])
def test_no_matching_row(matrix):
    assert outcome(program_of(matrix())) == "Not matched row in matrix"
    program = program_of(matrix(), 1)
    program.add_constant_procedure(2, 4.0)
    program.add_branching_procedure_with_quantity_pred(3, [(None, None, 1)], 2, True)
    assert outcome(program) == 4.0
    program.add_branching_procedure_with_quantity_pred(4, [(None, None, 1)], 2, False)
    assert outcome(program) == "Not matched row in matrix"


@pytest.mark.parametrize("code, expected", [(12, 12.0), (12.5, 12.5), (True, 1.0), (-0.0, -0.0), (NAN, NAN),
                                            ("x + y", 3.0), ("1/0", INF), ("-1/0", -INF), ("0/0", NAN)])
def test_row_results(code, expected):
    row = row_of(variables=[("x", 1)], defaults=[("y", 2)])
    assert em.same_outcome(outcome(program_of(matrix_of((row, code)))), expected)


def test_int_and_float_code_give_the_same_row():
    assert outcome(program_of(matrix_of((q.MatrixRow(), 5)))) == outcome(program_of(matrix_of((q.MatrixRow(), 5.0))))


# Bindings seen by a row formula

def with_frame(matrix, wrapper, env):
    program = program_of(matrix, 1)
    if wrapper == "setenv":
        program.add_setenv_procedure(2, env, 1)
    elif wrapper == "setfallback":
        program.add_setfallback_procedure(2, env, 1)
    return program


@pytest.mark.parametrize(
    "code, variables, defaults, wrapper, env, expected",
    [
        ("x * y", [("x", 2)], [("y", 3)], "setenv", {"x": 10, "y": 5}, 10.0),
        ("x * y", [("x", 2)], [("y", 3)], "setfallback", {"x": 10, "y": 5}, 10.0),
        ("x * y", [("x", 2)], [("y", 3)], None, {}, 6.0),
        ("rate * 2", [("rate", 3)], [], "setenv", {"rate": 5}, 6.0),
        ("rate * 2", [], [("rate", 3)], "setenv", {"rate": 5}, 10.0),
        ("rate * 2", [], [("rate", 3)], None, {}, 6.0),
        ("x", [("x", 1), ("x", 2)], [], None, {}, 2.0),
        ("x", [], [("x", 1), ("x", 2)], None, {}, 2.0),
        ("x", [("x", 1)], [("x", 2)], None, {}, 1.0),
        ("x", [("x", 1)], [("x", 2)], "setenv", {"x": 3}, 1.0),
        ("X", [("x", 1)], [], None, {}, "Varible X is missing"),
        ("'unit price' + 1", [("unit price", 4)], [], None, {}, 5.0),
        ("z * 2", [("x", 1)], [("y", 1)], "setenv", {"y": 1}, "Varible z is missing"),
        ("y + z", [], [], "setenv", {"z": 1}, "Varible y is missing"),
    ],
)
def test_row_bindings(code, variables, defaults, wrapper, env, expected):
    row = em.Row([], variables, defaults, code)
    program = with_frame(matrix_of((row.build(), code)), wrapper, env)
    assert outcome(program) == expected
    model = em.Model().add(1, em.Matrix([em.Row([], variables, defaults, formula_of(code))]))
    if wrapper:
        model.add(2, (em.SetEnv if wrapper == "setenv" else em.SetFallback)(env, 1))
    assert model.evaluate(em.Demand()) == expected


def formula_of(code):
    """The few row formulas above as model trees."""
    trees = {
        "x * y": em.Bin("*", em.Var("x"), em.Var("y")),
        "rate * 2": em.Bin("*", em.Var("rate"), em.Num(2)),
        "x": em.Var("x"),
        "X": em.Var("X"),
        "'unit price' + 1": em.Bin("+", em.Var("unit price"), em.Num(1)),
        "z * 2": em.Bin("*", em.Var("z"), em.Num(2)),
        "y + z": em.Bin("+", em.Var("y"), em.Var("z")),
    }
    return trees[code]


def test_many_bindings_and_attributes():
    row = q.MatrixRow()
    for i in range(40):
        row.add_variable(f"v{i}", i)
        row.add_default(f"d{i}", i)
        row.add_condition_attr_in_range(f"a{i}", 0, 100)
    row.add_variable("v3", 100)  # later bindings of a name win
    row.add_default("d5", 50)
    matrix = q.MatrixProcedure()
    matrix.add_row(row, "v3 + v39 + d5 + d39 + e")
    for i in range(40):
        single = q.MatrixRow()
        single.add_condition_attr_is(f"a{i}", i)
        matrix.add_row(single, i)
    program = program_of(matrix, 1)
    program.add_setenv_procedure(2, {"e": 1000.0, "d39": 7.0, **{f"v{i}": -1.0 for i in range(40)}}, 1)
    every = {f"a{i}": i for i in range(40)}
    assert outcome(program, attrs=every) == 100 + 39 + 50 + 7 + 1000
    assert outcome(program, attrs={**every, "a0": 200}) == 1.0
    assert outcome(program, attrs={"a37": 37, "a5": "x"}) == 37.0


def test_row_bindings_stay_inside_the_row():
    program = program_of(matrix_of((row_of(variables=[("x", 100)], defaults=[("y", 7)]), "x + y")), 1)
    program.add_varname_procedure(2, "x", 1)
    program.add_varname_procedure(3, "y", 2)
    program.add_formula_procedure(4, "#1 + #2 + #3", [1, 2, 3])
    assert outcome(program) == 110.0


# Copies

def test_row_is_copied_into_the_matrix():
    row = q.MatrixRow()
    row.add_condition_attr_is("c", "red")
    row.add_variable("x", 1)
    matrix = matrix_of((row, "x"))
    row.add_variable("x", 2)
    row.add_condition_quantity_in_range(0, 10)
    program = program_of(matrix)
    assert outcome(program, quantity=50, attrs={"c": "red"}) == 1.0
    # The same row added again carries its new entries.
    again = program_of(matrix_of((row, "x * 10")))
    assert outcome(again, quantity=5, attrs={"c": "red"}) == 20.0
    assert outcome(again, quantity=50, attrs={"c": "red"}) == "Not matched row in matrix"


def test_matrix_is_copied_into_the_program():
    matrix = matrix_of((row_of(("quantity_in_range", 0, 10)), 1))
    program = program_of(matrix, 1)
    matrix.add_row(q.MatrixRow(), 5)
    assert outcome(program, quantity=50) == "Not matched row in matrix"
    program.add_matrix_procedure(2, matrix)  # one matrix under several indices
    assert outcome(program, quantity=50) == 5.0
    assert outcome(program, quantity=1) == 1.0


def test_program_copy_keeps_its_matrices():
    program = program_of(matrix_of((row_of(("quantity_in_range", 0, 10)), "x"),), 1)
    program.add_setenv_procedure(2, {"x": 3.0}, 1)
    copy = program.copy()
    program.add_constant_procedure(3, 0.0)
    assert outcome(copy, quantity=5) == 3.0 and copy.procedure_index == 2


# Builder errors

SYNTAX_1_PLUS = (
    'UnrecognizedEof { location: 3, expected: ["\\"(\\"", "\\"-\\"", "r#\\"\\\\\\"[^\\\\\\"]+\\\\\\"\\"#", '
    '"r#\\"#[1-9][0-9]*\\"#", "r#\\"\'[^\']+\'\\"#", "r#\\"[a-zA-Z][a-zA-Z_0-9]*\\"#", '
    '"r#\\"\\\\\\\\$[1-9][0-9]*\\"#", "r#\\"\\\\\\\\d+(\\\\\\\\.\\\\\\\\d+)?([eE][\\\\\\\\-\\\\\\\\+]?\\\\\\\\d+)?\\"#"] }'
)


def test_rows_sharing_cells_price_and_travel_as_rows_added_one_by_one():
    """Rows from encoded columns share each distinct cell; a snapshot reads
    them back shared. Cells cycle with periods longer than a row or two, a
    row binds one name twice, and add_row and add_encoded_rows interleave."""
    from array import array

    n = 60
    products = [q.ExternalObject("catalog", i) for i in range(7)]
    bands = [(0.0, 10.0), (10.0, 100.0), (100.0, INF)]
    codes = {"product": array("q", [r % 7 for r in range(n)]),
             "low": array("q", [r % 3 for r in range(n)]), "high": array("q", [r % 3 for r in range(n)]),
             "base": array("q", [r % 5 if r % 11 else -1 for r in range(n)]),
             "again": array("q", [r % 2 for r in range(n)]),
             "result": array("q", [r % 4 for r in range(n)])}
    results = ["base * 2", 3.5, "base + discount", "discount"]
    encoded = q.MatrixProcedure()
    encoded.add_row(row_of(("quantity_is", 5.0)), 1.0)
    encoded.add_encoded_rows(n, [
        ("attr_is", "product", ((codes["product"], products),)),
        ("quantity_in_range", None, ((codes["low"], [b[0] for b in bands]), (codes["high"], [b[1] for b in bands]))),
        ("variable", "base", ((codes["base"], [1.0, 2.0, 3.0, 4.0, 5.0]),)),
        ("default", "discount", ((codes["result"], [0.5, 0.25, 0.125, 0.0625]),)),
        ("variable", "base", ((codes["again"], [10.0, 20.0]),)),
    ], (codes["result"], results))
    encoded.add_row(row_of(), 2.0)

    one_by_one = q.MatrixProcedure()
    one_by_one.add_row(row_of(("quantity_is", 5.0)), 1.0)
    for r in range(n):
        row = q.MatrixRow()
        row.add_condition_attr_is("product", products[r % 7])
        row.add_condition_quantity_in_range(*bands[r % 3])
        if r % 11:
            row.add_variable("base", float(r % 5 + 1))
        row.add_default("discount", 0.5 ** (r % 4 + 1))
        row.add_variable("base", [10.0, 20.0][r % 2])
        one_by_one.add_row(row, results[r % 4])
    one_by_one.add_row(row_of(), 2.0)

    programs = [program_of(m) for m in (encoded, one_by_one)]
    assert programs[0].to_bytes() == programs[1].to_bytes()
    programs.append(q.Program.from_bytes(programs[0].to_bytes()))
    demands = [q.UnitaryDemand(D, quantity, D, {"product": product})
               for product in products + [q.ExternalObject("catalog", 9)] for quantity in (0.0, 5.0, 50.0, 500.0)]
    prices = [p.execute_many(demands, None) for p in programs]
    assert prices[0] == prices[1] == prices[2]
    assert len(set(prices[0])) > 5


@pytest.mark.parametrize(
    "row, code, error, message",
    [
        (q.MatrixRow, "#1 + $3", ValueError, SUBSTEPS_IN_MATRIX_ROW + "3"),
        (q.MatrixRow, "x * -#2", ValueError, SUBSTEPS_IN_MATRIX_ROW + "2"),
        (q.MatrixRow, "$12 - #3", ValueError, SUBSTEPS_IN_MATRIX_ROW + "12"),
        (q.MatrixRow, "1 +", ValueError, SYNTAX_1_PLUS),
        (q.MatrixRow, "1 % 2", ValueError, "InvalidToken { location: 2 }"),
        (q.MatrixRow, "#0", ValueError, "InvalidToken { location: 0 }"),
        (q.MatrixRow, "(1 + 2", ValueError, 'UnrecognizedEof { location: 6, expected: ["\\")\\""] }'),
        (q.MatrixRow, None, TypeError, "argument 'code': "),
        (q.MatrixRow, [1], TypeError, "argument 'code': "),
        (q.MatrixRow, b"1", TypeError, "argument 'code': "),
        (q.MatrixRow, 10**400, OverflowError, None),
        (q.MatrixProcedure, 1, TypeError, "argument 'row': "),
        (lambda: None, 1, TypeError, "argument 'row': "),
        (lambda: None, "#1", TypeError, "argument 'row': "),  # the row is converted first
    ],
)
def test_add_row_errors_leave_the_matrix_unchanged(row, code, error, message):
    matrix = matrix_of((row_of(("quantity_in_range", 0, 10)), 1))
    with pytest.raises(error) as info:
        matrix.add_row(row(), code)
    if message is not None:
        if message.startswith("argument"):
            assert str(info.value).startswith(message)
        else:
            assert str(info.value) == message
    program = program_of(matrix)
    assert outcome(program, quantity=5) == 1.0
    assert outcome(program, quantity=50) == "Not matched row in matrix"


def test_code_conversion():
    rows = [(q.MatrixRow(), code) for code in (5, 5.0, True, FloatLike(2.5))]
    assert [outcome(program_of(matrix_of(r))) for r in rows] == [5.0, 5.0, 1.0, 2.5]
    assert outcome(program_of(matrix_of((q.MatrixRow(), "  2 * 3 ")))) == 6.0


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda p, m: p.add_matrix_procedure(1, m), ValueError, "Duplicated procedure index"),
        (lambda p, m: p.add_matrix_procedure(2, "m"), TypeError, "argument 'matrix': "),
        (lambda p, m: p.add_matrix_procedure(2, q.MatrixRow()), TypeError, "argument 'matrix': "),
        (lambda p, m: p.add_matrix_procedure(2, None), TypeError, "argument 'matrix': "),
        (lambda p, m: p.add_matrix_procedure("2", m), TypeError, "argument 'index': "),
        (lambda p, m: p.add_matrix_procedure(-1, m), OverflowError, None),
        (lambda p, m: p.add_matrix_procedure(2**64, m), OverflowError, None),
        (lambda p, m: p.add_matrix_procedure(2), TypeError, None),
        (lambda p, m: p.add_matrix_procedure(2, m, 3), TypeError, None),
        (lambda p, m: p.add_matrix_procedure(index=2, procedure=m), TypeError, None),
    ],
)
def test_add_matrix_procedure_errors_leave_the_program_unchanged(call, error, message):
    program = q.Program()
    program.add_constant_procedure(1, 1.0)
    program.add_constant_procedure(0, 0.5)
    matrix = matrix_of((q.MatrixRow(), 9))
    with pytest.raises(error) as info:
        call(program, matrix)
    if message is not None:
        assert str(info.value).startswith(message)
    assert program.procedure_index == 0 and outcome(program) == 0.5
    program.add_matrix_procedure(2, matrix)  # the index is still free
    assert program.procedure_index == 2 and outcome(program) == 9.0


NONE_TYPED = "Invalid type as typed value in programs 'NoneType'"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda r: r.add_condition_demand_date_in_range(dt.date(2024, 1, 1), D), TypeError, "argument 'start': "),
        (lambda r: r.add_condition_demand_date_in_range(D, "x"), TypeError, "argument 'end': "),
        (lambda r: r.add_condition_demand_date_is(AWARE), ValueError, "Cannot pass a tz-aware datetime"),
        (lambda r: r.add_condition_demand_date_is(None), TypeError, "argument 'date': "),
        (lambda r: r.add_condition_start_date_in_range(D, None), TypeError, "argument 'end': "),
        (lambda r: r.add_condition_start_date_in_range(D, FOLDED), ValueError, "Cannot pass a folded datetime"),
        (lambda r: r.add_condition_start_date_is(FOLDED), ValueError, "Cannot pass a folded datetime"),
        (lambda r: r.add_condition_quantity_in_range("1", 2), TypeError, "argument 'min': "),
        (lambda r: r.add_condition_quantity_in_range(1, None), TypeError, "argument 'max': "),
        (lambda r: r.add_condition_quantity_is("1"), TypeError, "argument 'quantity': "),
        (lambda r: r.add_condition_quantity_is(10**400), OverflowError, None),
        (lambda r: r.add_condition_attr_in_range(1, 2, 3), TypeError, "argument 'attr': "),
        (lambda r: r.add_condition_attr_in_range("a", None, 3), TypeError, "argument 'lower': " + NONE_TYPED),
        (lambda r: r.add_condition_attr_in_range("a", 1, [3]), TypeError,
         "argument 'upper': Invalid type as typed value in programs 'list'"),
        (lambda r: r.add_condition_attr_is("a", None), TypeError, "argument 'value': " + NONE_TYPED),
        (lambda r: r.add_condition_attr_is("a", dt.date(2024, 1, 1)), TypeError,
         "argument 'value': Invalid type as typed value in programs 'date'"),
        (lambda r: r.add_condition_attr_is("a", ("x", 1, 2)), ValueError, "Expected a tuple with exactly two items"),
        (lambda r: r.add_condition_attr_is("a", ("x", -1)), OverflowError, None),
        (lambda r: r.add_variable(1, 2), TypeError, "argument 'variable': "),
        (lambda r: r.add_variable("x", "2"), TypeError, "argument 'value': "),
        (lambda r: r.add_default("x", None), TypeError, "argument 'value': "),
        (lambda r: r.add_variable("x"), TypeError, None),
        (lambda r: r.add_condition_quantity_is(1, 2), TypeError, None),
        (lambda r: r.add_variable(name="x", value=1), TypeError, None),
        (lambda r: r.add_condition_quantity_in_range(1, min=2), TypeError, None),
    ],
)
def test_row_method_errors_leave_the_row_unchanged(call, error, message):
    row = q.MatrixRow()
    row.add_variable("x", 1)
    with pytest.raises(error) as info:
        call(row)
    if message is not None:
        # a typed-value message is complete; other conversion messages are Python's own after the prefix
        complete = not message.endswith(": ")
        assert str(info.value) == message if complete else str(info.value).startswith(message)
    program = program_of(matrix_of((row, "x")))
    assert outcome(program, date=D + 1000 * DAY, quantity=-5) == 1.0


@pytest.mark.parametrize(
    "cls, member, signature",
    [
        (q.MatrixRow, "add_condition_demand_date_in_range", "($self, start, end)"),
        (q.MatrixRow, "add_condition_demand_date_is", "($self, date)"),
        (q.MatrixRow, "add_condition_start_date_in_range", "($self, start, end)"),
        (q.MatrixRow, "add_condition_start_date_is", "($self, date)"),
        (q.MatrixRow, "add_condition_quantity_in_range", "($self, min, max)"),
        (q.MatrixRow, "add_condition_quantity_is", "($self, quantity)"),
        (q.MatrixRow, "add_condition_attr_in_range", "($self, attr, lower, upper)"),
        (q.MatrixRow, "add_condition_attr_is", "($self, attr, value)"),
        (q.MatrixRow, "add_variable", "($self, variable, value)"),
        (q.MatrixRow, "add_default", "($self, variable, value)"),
        (q.MatrixProcedure, "add_row", "(self, row, code)"),
        (q.Program, "add_matrix_procedure", "($self, index, matrix)"),
        (q.MatrixRow, None, "()"),
        (q.MatrixProcedure, None, "()"),
    ],
)
def test_text_signatures(cls, member, signature):
    assert (getattr(cls, member) if member else cls).__text_signature__ == signature
    assert cls.__module__ == "quorvel"


def test_keyword_arguments():
    row = q.MatrixRow()
    row.add_condition_demand_date_in_range(start=D, end=D + DAY)
    row.add_condition_demand_date_is(date=D)
    row.add_condition_start_date_in_range(start=D - DAY, end=D + DAY)
    row.add_condition_start_date_is(date=D)
    row.add_condition_quantity_in_range(min=0, max=10)
    row.add_condition_quantity_is(quantity=5)
    row.add_condition_attr_in_range(attr="a", lower=1, upper=3)
    row.add_condition_attr_is(attr="b", value="x")
    row.add_variable(variable="v", value=2)
    row.add_default(variable="d", value=3)
    matrix = q.MatrixProcedure()
    matrix.add_row(row=row, code="v * d")
    matrix.add_row(code=-1, row=q.MatrixRow())
    program = q.Program()
    program.add_matrix_procedure(index=7, matrix=matrix)
    assert program.procedure_index == 7
    assert outcome(program, quantity=5, attrs={"a": 2, "b": "x"}) == 6.0
    assert outcome(program, quantity=5, attrs={"a": 3, "b": "x"}) == -1.0
    assert outcome(program, quantity=5, start_date=D + DAY, attrs={"a": 2, "b": "x"}) == -1.0


# The per-object access guard

def test_row_refuses_reentry_while_it_is_being_changed():
    row = q.MatrixRow()
    matrix = q.MatrixProcedure()
    into_row = CallsBack(lambda: row.add_variable("y", 2))
    row.add_variable("x", into_row)
    add_row = CallsBack(lambda: matrix.add_row(row, 1))
    row.add_default("z", add_row)
    assert [type(e) for e in into_row.seen + add_row.seen] == [RuntimeError, RuntimeError]
    # Nothing was added by the refused calls, and the guard was released.
    matrix.add_row(row, "x + z")
    program = program_of(matrix)
    assert outcome(program) == 2.0
    assert outcome(program_of(matrix_of((row, "y")))) == "Varible y is missing"


def test_matrix_refuses_reentry_while_a_row_is_added():
    matrix = q.MatrixProcedure()
    program = q.Program()
    program.add_constant_procedure(1, 0.0)
    again = CallsBack(lambda: matrix.add_row(q.MatrixRow(), 2), value=1.0)
    matrix.add_row(q.MatrixRow(), again)
    into_program = CallsBack(lambda: program.add_matrix_procedure(5, matrix), value=3.0)
    row = q.MatrixRow()
    row.add_condition_quantity_is(3)
    matrix.add_row(row, into_program)
    assert [type(e) for e in again.seen + into_program.seen] == [RuntimeError, RuntimeError]
    assert program.procedure_index == 1
    program.add_matrix_procedure(5, matrix)
    assert outcome(program) == 1.0  # one row from each call, none from the refused ones
    assert outcome(program_of(matrix_of((row, 9)))) == "Not matched row in matrix"


def test_other_objects_stay_usable_during_a_conversion():
    matrix = q.MatrixProcedure()
    other = q.MatrixRow()
    other.add_variable("x", 4)
    row = q.MatrixRow()
    elsewhere = CallsBack(lambda: (other.add_default("y", 1), matrix.add_row(other, "x + y")))
    row.add_variable("v", elsewhere)
    assert elsewhere.seen == [None]
    assert outcome(program_of(matrix)) == 5.0


def test_error_in_a_conversion_propagates_and_releases_the_row():
    row = q.MatrixRow()

    class Fails:
        def __float__(self):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="^boom$"):
        row.add_variable("x", Fails())
    row.add_variable("x", 2)
    assert outcome(program_of(matrix_of((row, "x")))) == 2.0


# Random matrices against the model

def wrap(model, kind, env):
    """Puts the matrix at index 1 under `kind`; returns the model."""
    model.add(2, em.Constant(4.0))
    if kind == "plain":
        model.add(3, em.Identity(1))
    elif kind == "setenv":
        model.add(3, em.SetEnv(env, 1))
    elif kind == "setfallback":
        model.add(3, em.SetFallback(env, 1))
    elif kind == "backtracking":
        model.add(3, em.Branching("quantity", [(None, None, 1), (None, None, 2)], None, True))
    elif kind == "nested-backtracking":
        model.add(3, em.SetEnv(env, 1))
        model.add(4, em.Branching("validity", [(None, None, 3)], None, True))
        model.add(5, em.Branching("execution", [(None, None, 4)], 2, True))
    elif kind == "plain-inside-backtracking":
        model.add(3, em.Branching("quantity", [(None, None, 1)], None, False))
        model.add(4, em.Formula(em.Bin("+", em.Sub(1), em.Var("x")), [3]))
        model.add(5, em.SetFallback(env, 4))
        model.add(6, em.Branching("validity", [(None, None, 5), (None, None, 2)], None, True))
    elif kind == "backtracking-without-fallback":
        model.add(3, em.Branching("quantity", [(None, None, 1)], None, True))
    return model


WRAPPERS = ["plain", "setenv", "setfallback", "backtracking", "nested-backtracking", "plain-inside-backtracking",
            "backtracking-without-fallback"]


@settings(max_examples=300, deadline=None)
@given(em.matrices(), st.sampled_from(WRAPPERS), em.environments(), st.lists(em.demands(), min_size=1, max_size=8))
def test_random_matrices_agree_with_the_model(matrix, wrapper, env, demands):
    model = wrap(em.Model().add(1, matrix), wrapper, env)
    em.assert_engine_agrees(model, demands)


@settings(max_examples=200, deadline=None)
@given(em.keyed_matrices(), st.sampled_from(WRAPPERS), em.environments(), st.lists(em.demands(), min_size=1, max_size=8))
def test_random_keyed_matrices_agree_with_the_model(matrix, wrapper, env, demands):
    # Big matrices whose rows all test one attribute for equality are scanned
    # through an index on that value; the first matching row must not change.
    model = wrap(em.Model().add(1, matrix), wrapper, env)
    em.assert_engine_agrees(model, demands)
