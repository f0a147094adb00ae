"""Price a table of demands against a small price-list program, and show
what it costs: building the demands, pricing them one by one, and pricing
them in one batch on all CPUs.

Run with ``python -m quorvel.demo [COUNT]``; ``--help`` lists the options.
"""

from __future__ import annotations

import argparse
import datetime as dt
import os
import random
import time
import typing

from . import MatrixProcedure, MatrixRow, Program, UnitaryDemand

PRODUCTS = [f"P{i:03d}" for i in range(50)]
PERIODS = [(dt.datetime(2024, 1, 1), dt.datetime(2025, 1, 1)), (dt.datetime(2025, 1, 1), dt.datetime(2026, 1, 1))]
LIST_PRICE = 99.0
VAT = 1.2

Attrs = typing.Dict[str, typing.Union[float, str]]
T = typing.TypeVar("T")

# A few demands whose prices can be followed by hand: (what it is, date,
# quantity, attributes, how the program prices it).
NAMED: typing.List[typing.Tuple[str, dt.datetime, int, Attrs, str]] = [
    ("P007, 5 units in 2024", dt.datetime(2024, 6, 1), 5, {"product": "P007", "factor": 1.0},
     "2024 list, 0-10 units: base 10 + 7 = 17.00; x factor 1.0 x VAT 1.2"),
    ("P007, 20 units in 2025", dt.datetime(2025, 6, 1), 20, {"product": "P007", "factor": 0.9},
     "2025 list, 10-100 units: base 19 less 5 % = 18.05; x 0.9 x 1.2 = 19.494"),
    ("P007, 100 units in 2025", dt.datetime(2025, 6, 1), 100, {"product": "P007", "factor": 1.0},
     "no row for 100 units (bands are 0-10 and 10-100, upper bound excluded): list price 99 x 1.0 x 1.2"),
    ("P007, 5 units in 2026", dt.datetime(2026, 6, 1), 5, {"product": "P007", "factor": 1.0},
     "no price list for 2026: list price 99 x 1.0 x 1.2"),
    ("P007, 5 units in 2024, no factor", dt.datetime(2024, 6, 1), 5, {"product": "P007"},
     "the formula needs the attribute factor: no price"),
]


def build_program() -> Program:
    """A price list per period: a matrix of unit prices by product and
    quantity band, times the demand's factor and the VAT rate, rounded to
    cents. A demand that no row of its period covers falls back to the list
    price (the branching backtracks out of a matrix without a matching row)."""
    program = Program()
    branches = []
    for year, (start, end) in enumerate(PERIODS):
        matrix = MatrixProcedure()
        for n, product in enumerate(PRODUCTS):
            for low, high in ((0, 10), (10, 100)):
                row = MatrixRow()
                row.add_condition_attr_is("product", product)
                row.add_condition_quantity_in_range(low, high)
                row.add_variable("base", 10.0 + n + 2 * year)
                row.add_default("discount", 0.05 if low else 0.0)
                matrix.add_row(row, "base * (1 - discount)")
        program.add_matrix_procedure(year + 1, matrix)
        branches.append((start, end, year + 1))
    program.add_constant_procedure(100, LIST_PRICE)
    program.add_branching_procedure_with_validity_pred(101, branches, 100, True)
    program.add_getattr_procedure(102, "factor")
    program.add_formula_procedure(103, "#1 * #2 * vat", [101, 102])
    program.add_setenv_procedure(104, {"vat": VAT}, 103)
    program.add_round_procedure(105, 2, "HALF-UP", 104)
    return program


def demand_arguments(count: int, seed: int) -> typing.List[typing.Tuple[dt.datetime, int, dt.datetime, Attrs]]:
    """Random demands over three years: a product, a quantity (some beyond
    every band) and a factor."""
    rng = random.Random(seed)
    arguments = []
    for _ in range(count):
        date = dt.datetime(2024, 1, 1) + dt.timedelta(days=rng.randrange(800))
        attrs: Attrs = {"product": rng.choice(PRODUCTS), "factor": rng.choice([1.0, 0.9, 1.1])}
        arguments.append((date, rng.choice([1, 5, 20, 150]), date, attrs))
    return arguments


def timed(function: typing.Callable[[], T]) -> typing.Tuple[T, float]:
    started = time.perf_counter()
    result = function()
    return result, time.perf_counter() - started


def main(argv: typing.Optional[typing.Sequence[str]] = None) -> None:
    parser = argparse.ArgumentParser(prog="python -m quorvel.demo", description=__doc__.split("\n\n")[0])
    parser.add_argument("count", nargs="?", type=int, default=200_000, help="demands to price (default 200,000)")
    parser.add_argument("--seed", type=int, default=7, help="seed of the random demands (default 7)")
    args = parser.parse_args(argv)
    if args.count < 1:
        parser.error("count must be at least 1")

    program = build_program()
    print("Demands priced one by one (Program.execute):")
    for label, date, quantity, attrs, how in NAMED:
        price = program.execute(UnitaryDemand(date, quantity, date, attrs), "no price")
        print(f"  {label:34} {price!s:>9}   {how}")

    arguments = demand_arguments(args.count, args.seed)
    demands, building = timed(lambda: [UnitaryDemand(*a) for a in arguments])
    one_by_one, looping = timed(lambda: [program.execute(d, None) for d in demands])
    batch, batching = timed(lambda: program.execute_many(demands, None))
    assert batch == one_by_one
    workers = len(os.sched_getaffinity(0))
    priced = sum(price is not None for price in batch)

    print(f"\n{args.count:,} random demands ({priced:,} with a price):")
    for what, seconds in [
        ("building them: UnitaryDemand(...) in Python", building),
        ("pricing them one by one: Program.execute", looping),
        (f"pricing them in one batch on {workers} CPUs: execute_many", batching),
    ]:
        print(f"  {what:58} {seconds:7.3f} s  {seconds / args.count * 1e9:7,.0f} ns per demand")


if __name__ == "__main__":
    main()
