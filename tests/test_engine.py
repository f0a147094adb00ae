"""The evaluation engine seen through the annotations of undefined results,
which only the test hooks show."""

import threading

import pytest

import quorvel as q
from conftest import hooks, make_demand



def program_of(*steps):
    program = q.Program()
    for method, *args in steps:
        getattr(program, method)(*args)
    return program


@pytest.mark.parametrize(
    "steps, attrs, expected",
    [
        ([], {}, "An error occurred"),  # nothing added: entry 0 is not registered
        ([("add_undefined_procedure", 1)], {}, ""),
        ([("add_undefined_procedure", 1, "no price for you")], {}, "no price for you"),
        ([("add_getattr_procedure", 1, "price")], {}, "Missing attribute price"),
        ([("add_getattr_procedure", 1, "price")], {"price": "9"}, "Attribute price had the wrong type"),
        ([("add_getattr_procedure", 1, "price")], {"price": ("a", 1)}, "Attribute price had the wrong type"),
        ([("add_getattr_procedure", 1, "price")], {"price": 9}, 9.0),
        ([("add_varname_procedure", 1, "rate", 7)], {}, 7.0),
        ([("add_constant_procedure", 1, float("inf"))], {}, float("inf")),
    ],
)
def test_results_and_annotations(steps, attrs, expected):
    assert hooks.evaluate(program_of(*steps), make_demand(**attrs)) == expected


def test_arithmetic_keeps_the_leftmost_annotation():
    program = program_of(
        ("add_undefined_procedure", 1, "A"),
        ("add_undefined_procedure", 2, "B"),
        ("add_constant_procedure", 3, 2.0),
        ("add_formula_procedure", 4, "#1 + #2", [1, 2]),
    )
    assert hooks.evaluate(program, make_demand()) == "A"
    program.add_formula_procedure(5, "#1 * #2", [3, 2])
    assert hooks.evaluate(program, make_demand()) == "B"
    program.add_ceil_procedure(6, 4)
    assert hooks.evaluate(program, make_demand()) == "A"


def test_bindings_stay_inside_the_procedure_that_made_them():
    program = program_of(
        ("add_varname_procedure", 1, "x", 1.0),
        ("add_setenv_procedure", 2, {"x": 5.0}, 1),
        ("add_formula_procedure", 3, "#1 + #2 + x", [2, 1]),
    )
    # The first sub-procedure sees x = 5, the second its default, the formula nothing.
    assert hooks.evaluate(program, make_demand()) == "Varible x is missing"
    program.add_setfallback_procedure(4, {"x": 100.0}, 3)
    assert program.execute(make_demand(), None) == 5.0 + 100.0 + 100.0


@pytest.mark.parametrize("depth", [1_000, 1_000_000])
def test_deep_chains_evaluate(depth):
    program = q.Program()
    program.add_constant_procedure(0, 4.5)
    for i in range(1, depth):
        program.add_identity_procedure(i, i - 1)
    demand = make_demand()
    assert program.execute(demand, None) == 4.5
    assert program.execute_many([demand, demand], None) == [4.5, 4.5]


def test_concurrent_execution_gives_the_same_results():
    program = program_of(
        ("add_getattr_procedure", 1, "n"),
        ("add_formula_procedure", 2, "#1 * 2 + rate", [1]),
        ("add_setenv_procedure", 3, {"rate": 0.5}, 2),
    )
    demands = [make_demand(n=i) for i in range(2000)]
    expected = [i * 2 + 0.5 for i in range(2000)]
    results = []

    def run():
        results.append([program.execute(d, None) for d in demands])
        results.append(program.execute_many(demands, None))

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 8
