"""Why a price, or why none: Program.explain (the result and reason of one
demand, and the evaluation step by step, checked against the engine model's
own evaluation) and the reasons of a whole batch (Program.execute_batch)."""

import collections
import datetime as dt
import gc
import inspect
import json
import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quorvel as q
from conftest import make_demand, unpriced_program
from engine_model import (
    Backtrack, Branching, Matrix, Model, Undef, condition_holds, demands, keyed_matrices, models,
    predicate_holds, random_demand, random_model, same_outcome,
)
from test_documents import model_document

hooks = pytest.importorskip("quorvel._testhooks")


class TracingModel(Model):
    """The model, noting every procedure it evaluates: [depth, index, outcome],
    the outcome a float, an Undef or "backtrack"."""

    def __init__(self, model):
        super().__init__()
        self.procedures, self.order, self.entry = model.procedures, model.order, model.entry
        self.trace = []
        self.depth = 0

    def run(self, index, frame, demand):
        record = [self.depth, index, None]
        self.trace.append(record)
        self.depth += 1
        try:
            record[2] = super().run(index, frame, demand)
        except Backtrack:
            record[2] = "backtrack"
            raise
        finally:
            self.depth -= 1
        return record[2]


def expected_branching(procedure, demand, children):
    """What a branching procedure took, given the outcomes of the branches it
    evaluated, in the model's terms."""
    pairs = procedure._pairs()
    holding = [i for i, (operands, _) in enumerate(pairs)
               if operands is None or predicate_holds(procedure.kind, operands, demand)]
    tried = holding[:len(children)]
    chosen = bool(tried) and (not procedure.backtrack or children[-1] != "backtrack")
    taken = tried[-1] if chosen else None
    limit = taken if chosen else len(pairs)
    failed = [i for i in range(limit) if i not in tried]
    return taken, failed, tried[:len(tried) - chosen]


def check_steps(model, demand, explanation):
    tracer = TracingModel(model)
    tracer.evaluate(demand)
    steps = explanation.steps
    assert [(s.depth, s.index) for s in steps] == [(d, i) for d, i, _ in tracer.trace]
    for position, (step, (depth, index, outcome)) in enumerate(zip(steps, tracer.trace)):
        if outcome == "backtrack":
            assert (step.outcome, step.value, step.reason) == ("backtrack", None, None)
        elif isinstance(outcome, Undef):
            assert step.outcome == "undefined" and step.value is None
            assert (step.reason or "") == outcome.annotation
        else:
            assert step.outcome == "value" and step.reason is None and same_outcome(step.value, outcome)
        procedure = model.procedures[index]
        if isinstance(procedure, Matrix):
            row = next((r for r, row in enumerate(procedure.rows)
                        if all(condition_holds(c, demand) for c in row.conditions)), None)
            assert (step.detail["row"], step.detail["rejected"]) == (row, len(procedure.rows) if row is None else row)
        if isinstance(procedure, Branching):
            end = next((k for k, (d, _, _) in enumerate(tracer.trace[position + 1:]) if d <= depth), None)
            children = [o for d, _, o in tracer.trace[position + 1:][:end] if d == depth + 1]
            taken, failed, backtracked = expected_branching(procedure, demand, children)
            assert (step.detail["taken"], step.detail["failed"], step.detail["backtracked"]) == (
                taken, failed, backtracked)


def check_explanation(model, demand):
    program, native = model.build(), demand.build()
    explanation = program.explain(native)
    expected = model.evaluate(demand)
    assert same_outcome(explanation.result, program.execute(native, None)) or (
        explanation.result is None and program.execute(native, None) is None)
    if isinstance(expected, str):
        assert explanation.result is None
        assert (explanation.reason or "") == expected == hooks.evaluate(program, native)
    else:
        assert same_outcome(explanation.result, expected) and explanation.reason is None
    check_steps(model, demand, explanation)
    str(explanation)
    json.dumps([vars(s) for s in explanation.steps], default=str)


@settings(max_examples=400, deadline=None)
@given(models(), demands())
def test_explanations_agree_with_the_model(model, demand):
    check_explanation(model, demand)


@settings(max_examples=100, deadline=None)
@given(models(kinds=("formula", "formula", "branching", "matrix", "getattr", "variable", "constant", "identity"),
              matrix_rows=6),
       demands())
def test_explanations_of_formulas_and_choices_agree_with_the_model(model, demand):
    # Sub-procedures folded into formulas still show as steps.
    check_explanation(model, demand)


@settings(max_examples=100, deadline=None)
@given(keyed_matrices(), demands())
def test_rows_of_indexed_matrices_are_numbered_as_added(matrix, demand):
    check_explanation(Model().add(3, matrix), demand)


# ---------------------------------------------------------------------------
# A backtracking price list: three periods, each a matrix of prices by
# product and quantity, the last period a list price for every product.

D = dt.datetime


@pytest.fixture(scope="module")
def price_list():
    program = q.Program()
    winter, summer = q.MatrixProcedure(), q.MatrixProcedure()
    for product, base in (("apple", 2.0), ("pear", 3.0)):
        for low, high, discount in ((0, 10, 0.0), (10, 100, 0.1)):
            row = q.MatrixRow()
            row.add_condition_attr_is("product", product)
            row.add_condition_quantity_in_range(low, high)
            row.add_variable("base", base)
            row.add_default("discount", discount)
            winter.add_row(row, "base * (1 - discount)")
    row = q.MatrixRow()
    row.add_condition_attr_is("product", "plum")
    summer.add_row(row, 5)
    program.add_matrix_procedure(1, winter)
    program.add_matrix_procedure(2, summer)
    program.add_setenv_procedure(3, {"discount": 0.5}, 2)
    program.add_getattr_procedure(4, "list_price")
    program.add_branching_procedure_with_validity_pred(
        10, [(D(2024, 1, 1), D(2024, 7, 1), 1), (D(2024, 1, 1), D(2025, 1, 1), 3), (D(2024, 7, 1), None, 1)], 4, True)
    return program


@pytest.mark.parametrize(
    "date, quantity, attrs, result, taken, failed, backtracked, rows",
    [
        # Winter, the first product's first band.
        (D(2024, 3, 1), 5, {"product": "apple"}, 2.0, 0, [], [], [0]),
        # The second band of the second product; its row default gives the discount.
        (D(2024, 3, 1), 50, {"product": "pear"}, 2.7, 0, [], [], [3]),
        # No winter row: the next period that holds.
        (D(2024, 3, 1), 5, {"product": "plum"}, 5.0, 1, [], [0], [None, 0]),
        # Summer: the first branch does not hold, the second has no row, the third does.
        (D(2024, 8, 1), 50, {"product": "apple"}, 1.8, 2, [0], [1], [None, 1]),
        # Nothing anywhere: the list price (the otherwise branch).
        (D(2024, 3, 1), 5, {"product": "fig", "list_price": 9}, 9.0, 3, [2], [0, 1], [None, None]),
        (D(2023, 3, 1), 5, {"product": "apple", "list_price": 9}, 9.0, 3, [0, 1, 2], [], []),
        # The list price is missing: its reason ends the search.
        (D(2025, 3, 1), 500, {"product": "apple"}, None, 3, [0, 1], [2], [None]),
    ],
)
def test_the_branch_and_rows_a_backtracking_price_list_chose(price_list, date, quantity, attrs, result, taken,
                                                             failed, backtracked, rows):
    demand = make_demand(date=date, quantity=quantity, **attrs)
    explanation = price_list.explain(demand)
    assert explanation.result == price_list.execute(demand, None) == result
    assert explanation.reason == (None if result is not None else "Missing attribute list_price")
    root = explanation.steps[0]
    assert (root.index, root.kind, root.detail["taken"], root.detail["failed"], root.detail["backtracked"]) == (
        10, "branching", taken, failed, backtracked)
    assert [s.detail["row"] for s in explanation.steps if s.kind == "matrix"] == rows


def test_a_readable_tree(price_list):
    demand = make_demand(date=D(2024, 8, 1), quantity=50, product="apple")
    assert str(price_list.explain(demand)) == "\n".join([
        "price 1.8",
        "10 branching with backtracking over 4 branches: branch 0 did not hold; branch 1 backtracked; "
        "took branch 2 (date from 2024-07-01) \u2192 1.8",
        "  3 setenv discount = 0.5 \u2192 backtrack",
        "    2 matrix of 1 row: none matched \u2192 backtrack",
        "  1 matrix of 4 rows: row 1 matched, 1 rejected before it; base * (1 - discount), "
        "where base = 2.0, discount = 0.1 \u2192 1.8",
    ])
    unpriced = price_list.explain(make_demand(date=D(2025, 3, 1), quantity=500, product="apple"))
    assert str(unpriced).splitlines()[0] == "no price: Missing attribute list_price"
    assert str(unpriced).splitlines()[-1] == "  4 getattr list_price \u2192 undefined: Missing attribute list_price"


def test_wide_procedures_are_summarised():
    program = q.Program()
    for i in range(1000):
        program.add_constant_procedure(i, float(i))
    program.add_branching_procedure_with_match_attr_pred(
        1000, [("sku", f"sku{i}", i) for i in range(1000)], None, False)
    program.add_formula_procedure(1001, " + ".join(["#1"] * 200), [1000])
    explanation = program.explain(make_demand(sku="sku998"))
    root, branching = explanation.steps[:2]
    assert root.detail["code"].count("#1") == 200 and len(explanation.steps) == 1 + 200 * 2
    assert branching.detail["failed"] == list(range(998)) and branching.detail["taken"] == 998
    lines = str(explanation).splitlines()
    assert "998 branches did not hold; took branch 998 (sku = 'sku998')" in lines[2]
    assert max(map(len, lines)) < 200


# ---------------------------------------------------------------------------
# Names: a program that knows its procedures' names shows them beside the indices.

@pytest.mark.parametrize("seed", range(20))
def test_a_documents_names_are_those_of_the_procedures_evaluated(seed):
    """The document names each procedure after the model's index ("p7"); the program
    numbers them its own way, so the names follow the model's evaluation."""
    rng = random.Random(seed)
    model = random_model(rng)
    program = q.create_program(model_document(model, rng))
    for demand in [random_demand(rng) for _ in range(20)]:
        tracer = TracingModel(model)
        tracer.evaluate(demand)
        explanation = program.copy().explain(demand.build())
        assert [s.name for s in explanation.steps] == [f"p{index}" for _, index, _ in tracer.trace]
        assert [s.name for s in explanation.steps] == [program.procedure_names[s.index] for s in explanation.steps]
        for line, step in zip(str(explanation).splitlines()[1:], explanation.steps):
            assert line.startswith("  " * step.depth + f"{step.index} {step.name}: {step.kind}"), line


def test_names_in_a_readable_tree():
    program = q.create_program({"entry": "price", "procedures": {
        "price": {"kind": "round", "digits": 2, "method": "HALF-UP", "procedure": "with discount"},
        "with discount": {"kind": "set_environment", "environment": {"discount": 0.1}, "procedure": "net"},
        "net": {"kind": "formula", "formula": "#1 * (1 - discount)", "procedures": ["list_price"]},
        "list_price": {"kind": "attribute", "attribute": "list_price"},
    }})
    assert str(program.explain(make_demand(list_price=12.345))) == "\n".join([
        "price 11.11",
        "4 price: round to 2 digits, HALF-UP \u2192 11.11",
        "  3 'with discount': setenv discount = 0.1 \u2192 11.1105",
        "    2 net: formula #1 * (1 - discount), where discount = 0.1 \u2192 11.1105",
        "      1 list_price: getattr list_price \u2192 12.345",
    ])
    # A program named in part, and renamed; one without names.
    wrapped = program.copy()
    wrapped.add_ceil_procedure(5, 4)
    wrapped.name_procedures({1: "base"})
    explanation = wrapped.explain(make_demand(list_price=12.345))
    assert [s.name for s in explanation.steps] == [None, "price", "with discount", "net", "base"]
    assert str(explanation).splitlines()[1:3] == ["5 ceil \u2192 12.0", "  4 price: round to 2 digits, HALF-UP \u2192 11.11"]
    assert program.procedure_names[1] == "list_price"  # the copy was renamed, not the program
    plain = q.Program()
    plain.add_constant_procedure(1, 2.0)
    assert plain.explain(make_demand()).steps[0].name is None


@pytest.mark.parametrize("name, shown", [
    ("list_price", "list_price:"), ("prix_é", "prix_é:"), ("net price", "'net price':"), ("a:b", "'a:b':"),
    ("", "'':"), ("two\nlines", "'two\\nlines':"), ("x" * 100, "x" * 79 + "\u2026:"),
])
def test_names_that_would_not_read_as_one_word_are_quoted(name, shown):
    program = q.Program()
    program.add_constant_procedure(1, 2.0)
    program.name_procedures({1: name})
    explanation = program.explain(make_demand())
    assert explanation.steps[0].name == name
    assert str(explanation).splitlines()[1] == f"1 {shown} constant \u2192 2.0"


@pytest.mark.parametrize(
    "steps, reason",
    [
        ([], "An error occurred"),  # nothing added: the entry is not registered
        ([("add_undefined_procedure", 1)], None),
        ([("add_undefined_procedure", 1, "")], ""),
        ([("add_undefined_procedure", 1, "out of stock")], "out of stock"),
        ([("add_formula_procedure", 1, "#3", [])], "IndexError 3"),
        ([("add_formula_procedure", 1, "weight * 2", [])], "Varible weight is missing"),
    ],
)
def test_reasons_are_the_engines_annotations(steps, reason):
    program = q.Program()
    for method, *args in steps:
        getattr(program, method)(*args)
    explanation = program.explain(make_demand())
    assert (explanation.result, explanation.reason) == (None, reason)


def test_variables_and_bindings_seen():
    program = q.Program()
    program.add_varname_procedure(1, "rate", 7)
    program.add_varname_procedure(2, "fee", 1)
    program.add_formula_procedure(3, "#1 * qty + #2 + 'unit price'", [1, 2])
    program.add_setfallback_procedure(4, {"unit price": 0.5}, 3)
    program.add_setenv_procedure(5, {"rate": 2, "qty": 3}, 4)
    steps = program.explain(make_demand()).steps
    assert [(s.index, s.kind, s.value) for s in steps] == [
        (5, "setenv", 7.5), (4, "setfallback", 7.5), (3, "formula", 7.5), (1, "varname", 2.0), (2, "varname", 1.0)]
    assert steps[0].detail == {"environment": {"rate": 2.0, "qty": 3.0}}
    assert steps[2].detail == {"code": "#1 * qty + #2 + 'unit price'", "variables": {"qty": 3.0, "unit price": 0.5}}
    assert steps[3].detail == {"variable": "rate", "default": 7.0, "bound": True}
    assert steps[4].detail == {"variable": "fee", "default": 1.0, "bound": False}


def test_steps_convert_to_json():
    program = q.Program()
    program.add_constant_procedure(1, 4)
    program.add_branching_procedure_with_attr_in_range_pred(
        2, [("ref", ("catalog", 1), ("catalog", 9), 1), ("when", D(2024, 1, 1), None, 1)], None, False)
    assert program.explain(make_demand(ref=("catalog", 5))).steps[0].detail["when"] == (
        "attr_in_range", "ref", ("catalog", 1), ("catalog", 9))
    explanation = program.explain(make_demand(when=D(2024, 5, 1)))
    assert explanation.steps[0].detail["when"] == ("attr_in_range", "when", D(2024, 1, 1), None)
    data = json.loads(json.dumps([vars(s) for s in explanation.steps], default=str))
    assert data[0]["detail"]["when"] == ["attr_in_range", "when", "2024-01-01 00:00:00", None]
    assert data[1] == {"depth": 1, "index": 1, "kind": "constant", "outcome": "value", "value": 4.0,
                       "reason": None, "detail": {}, "name": None}


def test_deep_programs_are_explained_on_a_large_stack():
    program = q.Program()
    program.add_constant_procedure(0, 1.5)
    depth = 100_000
    for i in range(1, depth):
        program.add_identity_procedure(i, i - 1)
    explanation = program.explain(make_demand())
    assert explanation.result == 1.5 and len(explanation.steps) == depth
    assert explanation.steps[-1].depth == depth - 1


def test_arguments():
    program = q.Program()
    program.add_constant_procedure(1, 2)
    assert program.explain(demand=make_demand()).result == 2.0
    assert str(inspect.signature(q.Program.explain)) == "(self, /, demand)"
    with pytest.raises(TypeError, match="argument .demand.: expected UnitaryDemand, got quorvel.NullDemand"):
        program.explain(q.NullDemand())
    with pytest.raises(TypeError):
        program.explain()
    with pytest.raises(TypeError):
        program.explain(make_demand(), None)


# ---------------------------------------------------------------------------
# Reasons for a whole batch: Program.execute_batch(..., reasons=True)

@settings(max_examples=150, deadline=None)
@given(models(), st.lists(demands(), max_size=40))
def test_batch_reasons_agree_with_explain_row_by_row(model, rows):
    program = model.build()
    natives = [d.build() for d in rows]
    prices, reasons = program.execute_batch(natives, None, reasons=True)
    assert len(reasons) == len(rows)
    assert list(reasons) == [program.explain(d).reason for d in natives]
    expected = program.execute_many(natives, None)
    assert all(same_outcome(p, e) or p is e is None for p, e in zip(prices, expected))
    categories, codes = reasons.categories, list(reasons.codes)
    assert [None if c < 0 else categories[c] for c in codes] == list(reasons)
    assert len(set(categories)) == len(categories)


def test_a_million_row_batch_groups_by_reason():
    program = unpriced_program()
    demands = [make_demand(k=i % 4, price=1.5) for i in range(4000)] * 250
    prices, reasons = program.execute_batch(demands, "none", reasons=True)
    assert prices[:4] == [1.5, "none", "none", "none"]
    assert reasons.categories == ["Varible rate is missing", "No branch matched"]
    assert collections.Counter(reasons) == {None: 500_000, "Varible rate is missing": 250_000,
                                            "No branch matched": 250_000}
    assert list(reasons.codes[:8]) == [-1, 0, -1, 1] * 2


def test_reasons_as_an_arrow_column():
    pa = pytest.importorskip("pyarrow")
    program = unpriced_program()
    demands = [make_demand(k=i % 4, price=1.5) for i in range(10)]
    _, reasons = program.execute_batch(demands, None, reasons=True)
    column = pa.array(reasons)
    column.validate(full=True)
    assert column.type == pa.dictionary(pa.int32(), pa.string())
    assert column.null_count == 5 and column.to_pylist() == list(reasons)
    assert column.dictionary.to_pylist() == reasons.categories
    # The Arrow data holds its own reference: it outlives the column and the program.
    del reasons, program
    gc.collect()
    assert column.to_pylist()[:4] == [None, "Varible rate is missing", None, "No branch matched"]
    # Capsules that no consumer takes are released with their owner.
    _, reasons = unpriced_program().execute_batch(demands, None, reasons=True)
    for _ in range(3):
        reasons.__arrow_c_array__()
    assert pa.array(reasons, type=None).to_pylist() == list(reasons)


@pytest.mark.parametrize("count", [0, 1, 9])
def test_small_batches(count):
    demands = [make_demand(k=1) for _ in range(count)]
    prices, reasons = unpriced_program().execute_batch(demands, None, reasons=True)
    assert prices == [None] * count and list(reasons) == ["Missing attribute price"] * count
    assert len(reasons.codes) == count
    pa = pytest.importorskip("pyarrow")
    assert pa.array(reasons).to_pylist() == list(reasons)


def test_execute_batch_arguments():
    program = unpriced_program()
    demands = [make_demand(k=0, price=2)]
    assert program.execute_batch(demands, None) == program.execute_many(demands, None) == [2.0]
    assert program.execute_batch(demands, None, False) == [2.0]
    assert str(inspect.signature(q.Program.execute_batch)) == "(self, /, demands, undefined, reasons=False)"
    with pytest.raises(TypeError, match="argument 'reasons'"):
        program.execute_batch(demands, None, reasons=1)
    with pytest.raises(TypeError, match="argument 'demands'"):
        program.execute_batch([q.NullDemand()], None, reasons=True)
    _, reasons = program.execute_batch(demands, None, reasons=True)
    with pytest.raises(IndexError):
        reasons[1]
    assert reasons[-1] is None
    with pytest.raises(TypeError):
        type(reasons)()
