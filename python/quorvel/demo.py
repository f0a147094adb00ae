"""Price a table of demands against a small price-list program.

Run with ``python -m quorvel.demo [number of demands]``.
"""

import datetime as dt
import random
import sys
import time

from . import MatrixProcedure, MatrixRow, Program, UnitaryDemand

PRODUCTS = [f"P{i:03d}" for i in range(50)]
TIERS = ["bronze", "gold", "silver"]
PERIODS = [(dt.datetime(2024, 1, 1), dt.datetime(2025, 1, 1)), (dt.datetime(2025, 1, 1), dt.datetime(2026, 1, 1))]


def build_program():
    """A price list per period: a matrix of unit prices by product and
    quantity, times a per-demand factor and the VAT rate, rounded to cents.
    A demand that no row of its period covers falls back to a list price."""
    program = Program()
    index = 0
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
        index += 1
        program.add_matrix_procedure(index, matrix)
        branches.append((start, end, index))
    program.add_constant_procedure(100, 99.0)  # list price
    program.add_branching_procedure_with_validity_pred(101, branches, 100, True)
    program.add_getattr_procedure(102, "factor")
    program.add_formula_procedure(103, "#1 * #2 * vat", [101, 102])
    program.add_setenv_procedure(104, {"vat": 1.2}, 103)
    program.add_round_procedure(105, 2, "HALF-UP", 104)
    return program


def build_demands(count, seed=7):
    rng = random.Random(seed)
    demands = []
    for _ in range(count):
        date = dt.datetime(2024, 1, 1) + dt.timedelta(days=rng.randrange(800))
        attrs = {"product": rng.choice(PRODUCTS), "tier": rng.choice(TIERS), "factor": rng.choice([1.0, 0.9, 1.1])}
        demands.append(UnitaryDemand(date, rng.choice([1, 5, 20, 150]), date, attrs))
    return demands


def main(argv):
    count = int(argv[1]) if len(argv) > 1 else 200_000
    program = build_program()
    demands = build_demands(count)
    started = time.perf_counter()
    prices = program.execute_many(demands, None)
    elapsed = time.perf_counter() - started
    for demand, price in list(zip(demands, prices))[:5]:
        print(f"{demand.date:%Y-%m-%d}  {demand.attr('product')}  factor {demand.attr('factor')}  ->  {price}")
    print(f"priced {count:,} demands in {elapsed:.3f} s ({count / elapsed:,.0f} demands per second)")


if __name__ == "__main__":
    main(sys.argv)
