"""Hostile load: huge inputs, threads racing on one program, and leaks."""

import datetime as dt
import gc
import sys
import threading

import pytest

import quorvel as q
from conftest import UNDEFINED, make_demand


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
