"""Building a price-table program from a table against building it row by row.

    python bench/table_build.py [--rows N] [--repeat R]

The program is the price table of workloads.py (a backtracking validity-date
branching over three periods, each a set-environment procedure over a
matrix, then a formula and a rounding) with N matrix rows in all (a third
per period: products x 2 quantity bands x 2 tier bands). It is built, side by
side in one run:

- row by row: one MatrixRow per row, five condition and binding calls, an
  ExternalObject, add_row, then the Program builders (workloads.py's
  build_price_table, from rows made before the clock starts);
- with quorvel.create_program from a document whose matrices are pyarrow
  tables (made before the clock starts: the table is the input);
- the same from mappings of columns that are Python lists.

Each figure is the median of R builds; the ratio row by row / from a pyarrow
table is the one to watch (the target is at least 5). The programs built
each way must price a sample of the benchmark's demands alike.
"""

import argparse
import gc
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import workloads  # noqa: E402
from workloads import PT_PERIODS, PT_LIST_PRICE  # noqa: E402


def build_row_by_row(periods):
    from quorvel import Program

    program = Program()
    workloads.build_price_table(program, rows=periods)
    return program


COLUMNS = {
    "conditions": {"attributes": {"product": {"column": "product", "reference": "catalog"},
                                  "tier": {"from": "tier_from", "to": "tier_to"}},
                   "quantity": {"from": "qty_from", "to": "qty_to"}},
    "variables": {"base": "base"},
    "defaults": {"discount": "discount"},
    "formula": "base * (1 - discount) * vat",
}


def columns_of(rows):
    """The columns of a period's rows (every product is in the namespace "catalog")."""
    names = ("product", "qty_from", "qty_to", "tier_from", "tier_to", "base", "discount")
    return {name: [row[i + 1] for row in rows] for i, name in enumerate(names)}


def document(tables):
    procedures = {
        "list_price": {"kind": "constant", "value": PT_LIST_PRICE},
        "by_period": {"kind": "branching", "predicate": "date", "backtrack": True, "otherwise": "list_price",
                      "branches": [{"from": start.isoformat(), "to": end.isoformat(), "procedure": f"period{n}"}
                                   for n, (start, end, _, _) in enumerate(PT_PERIODS)]},
        "factor": {"kind": "attribute", "attribute": "factor"},
        "price": {"kind": "formula", "formula": "#1 * #2", "procedures": ["by_period", "factor"]},
        "rounded": {"kind": "round", "digits": 2, "method": "HALF-UP", "procedure": "price"},
    }
    for n, ((_, _, env, _), table) in enumerate(zip(PT_PERIODS, tables)):
        procedures[f"period{n}"] = {"kind": "set_environment", "environment": env, "procedure": f"matrix{n}"}
        procedures[f"matrix{n}"] = {"kind": "matrix", "table": table, "columns": COLUMNS}
    return {"entry": "rounded", "procedures": procedures}


def timed(build, repeat):
    """Median wall-clock and CPU seconds of `repeat` builds, and the last program."""
    wall, cpu, result = [], [], None
    for _ in range(repeat):
        result = None
        gc.collect()
        start, start_cpu = time.perf_counter(), time.process_time()
        result = build()
        cpu.append(time.process_time() - start_cpu)
        wall.append(time.perf_counter() - start)
    return (statistics.median(wall), statistics.median(cpu)), result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    import pyarrow as pa

    import quorvel

    products = -(-args.rows // (3 * 4))
    periods = workloads.price_table_rows(products)
    lists = [columns_of(rows) for rows in periods]
    arrow = [pa.table(columns) for columns in lists]
    total = sum(len(rows) for rows in periods)

    by_rows, p1 = timed(lambda: build_row_by_row(periods), args.repeat)
    by_arrow, p2 = timed(lambda: quorvel.create_program(document(arrow)), args.repeat)
    by_lists, p3 = timed(lambda: quorvel.create_program(document(lists)), args.repeat)

    specs = workloads.price_table_specs(20_000, 2024)
    demands = [quorvel.UnitaryDemand(*a) for a in workloads.price_table_args(specs)]
    prices = p1.execute_many(demands, None)
    assert prices == p2.execute_many(demands, None) == p3.execute_many(demands, None), "the programs differ"

    print(f"price-table program, {total:,} matrix rows, medians of {args.repeat} builds")
    print(f"{'built':<34}{'wall s':>8}{'CPU s':>8}{'CPU ns/row':>12}{'row by row / this':>19}{'(CPU)':>8}")
    for name, (wall, cpu) in (("row by row (MatrixRow calls)", by_rows), ("create_program, pyarrow tables", by_arrow),
                              ("create_program, lists of columns", by_lists)):
        print(f"{name:<34}{wall:>8.3f}{cpu:>8.3f}{cpu / total * 1e9:>12.0f}"
              f"{by_rows[0] / wall:>18.1f}x{by_rows[1] / cpu:>7.1f}x")
    ratio = by_rows[0] / by_arrow[0]
    print(f"target: row by row / pyarrow >= 5 (wall clock): {'met' if ratio >= 5 else 'NOT met'} ({ratio:.1f}x)")


if __name__ == "__main__":
    main()
