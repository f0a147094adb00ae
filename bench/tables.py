"""The price table priced where it lives, run by hand:

    python bench/tables.py [--rows N] [--repeat R]

The price-table workload of workloads.py (the same program and the same rows
as bench/run.py) as a pyarrow Table, as a pandas DataFrame and as a dict of
numpy arrays, each priced end to end with Program.execute_table (from the
table to the price column), side by side with the object path a user writes
today, reading the same columns into Python lists, building one
UnitaryDemand per row and calling execute_many, and with execute_many alone
on prebuilt demands. All workers in this process, one worker in a child
restricted to one CPU before quorvel is imported (its pool then has one
worker). Every figure is the median of --repeat runs; ratios are medians of
ratios taken within each repetition. The prices of every path must agree
bit for bit. Needs numpy, pandas and pyarrow.
"""

import argparse
import datetime as dt
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time
import tracemalloc

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import workloads as w  # noqa: E402

TARGETS = {
    "end to end / object path": (">=", 8.0),
    "per row / execute_many pricing": ("<=", 1.3),
    "all workers / one worker": (">=", 1.8),
}


def make_columns(rows, seed):
    """The workload's rows as plain columns: lists of Python values, None for a missing attribute."""
    import numpy as np

    c = w.price_table_specs(rows, seed)
    first = np.datetime64(c["first_day"], "us")
    dates = first + np.array(c["when"], dtype="timedelta64[h]").astype("timedelta64[us]")
    return {
        "date": dates,
        "quantity": np.array([w.PT_QUANTITIES[q] for q in c["quantity"]]),
        "product": [(w.PT_NAMESPACES[n], p) for n, p in zip(c["namespace"], c["product"])],
        "tier": [w.PT_TIERS[t] if t >= 0 else None for t in c["tier"]],
        "factor": np.array([w.PT_FACTORS[f] if f >= 0 else np.nan for f in c["factor"]]),
        "factor_missing": np.array([f < 0 for f in c["factor"]]),
        "region": [w.PT_REGIONS[r] for r in c["region"]],
        "channel": [w.PT_CHANNELS[r] for r in c["channel"]],
        "customer": c["customer"],
    }


def arrow_table(cols):
    import pyarrow as pa

    ref = pa.struct([("name", pa.string()), ("id", pa.uint64())])
    return pa.table({
        "date": pa.array(cols["date"]),
        "quantity": pa.array(cols["quantity"]),
        "start_date": pa.array(cols["date"]),
        "product": pa.StructArray.from_arrays(
            [pa.array([n for n, _ in cols["product"]]).dictionary_encode().cast(pa.string()),
             pa.array([p for _, p in cols["product"]], pa.uint64())], fields=list(ref)),
        "tier": pa.array(cols["tier"]).dictionary_encode(),
        "factor": pa.array(cols["factor"], mask=cols["factor_missing"]),
        "region": pa.array(cols["region"]).dictionary_encode(),
        "channel": pa.array(cols["channel"]).dictionary_encode(),
        "customer": pa.StructArray.from_arrays(
            [pa.array(["partner"] * len(cols["customer"])), pa.array(cols["customer"], pa.uint64())], fields=list(ref)),
    })


def pandas_frame(table):
    """The DataFrame a user reading the same data with pandas holds: categoricals for the
    repeated texts, references as structs (pandas hands them to Arrow as such)."""
    return table.to_pandas()


def numpy_dict(cols):
    """numpy arrays where numpy can hold the column; the references and texts as lists."""
    import numpy as np

    factor = cols["factor"].copy()
    return {
        "date": cols["date"], "quantity": cols["quantity"], "start_date": cols["date"],
        "product": cols["product"], "tier": cols["tier"],
        "factor": [None if m else f for f, m in zip(factor.tolist(), cols["factor_missing"].tolist())],
        "region": np.array(cols["region"], dtype=object), "channel": np.array(cols["channel"], dtype=object),
        "customer": [("partner", c) for c in cols["customer"]],
    }


def object_path(program, table):
    """What a user writes today: the columns as Python lists, one UnitaryDemand per row."""
    import quorvel as q

    d = table.to_pydict()
    demands = []
    for date, quantity, start, product, tier, factor, region, channel, customer in zip(
            d["date"], d["quantity"], d["start_date"], d["product"], d["tier"], d["factor"], d["region"],
            d["channel"], d["customer"]):
        attrs = {"product": (product["name"], product["id"]), "region": region, "channel": channel,
                 "customer": (customer["name"], customer["id"])}
        if tier is not None:
            attrs["tier"] = tier
        if factor is not None:
            attrs["factor"] = factor
        demands.append(q.UnitaryDemand(date, quantity, start, attrs))
    return demands


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def digest(prices):
    import numpy as np

    return hashlib.sha256(np.asarray(prices, dtype=np.float64).tobytes()).hexdigest()[:16]


def measure(rows, repeat, seed, one_worker):
    """Times of every path, in seconds per run (lists of `repeat` runs), and the digests."""
    import numpy as np
    import quorvel as q

    program = q.Program()
    w.build_price_table(program)
    cols = make_columns(rows, seed)
    table = arrow_table(cols)
    frame = pandas_frame(table)
    arrays = numpy_dict(cols)
    times = {k: [] for k in ("build demands", "execute_many", "object path", "table: pyarrow", "table: pandas",
                             "table: numpy dict", "table: pyarrow, trivial program", "table: pyarrow, with reasons")}
    trivial = q.Program()
    trivial.add_constant_procedure(1, 1.0)
    digests = set()
    for _ in range(repeat):
        t_build, demands = timed(lambda: object_path(program, table))
        t_many, prices = timed(lambda: program.execute_many(demands, float("nan")))
        digests.add(digest(prices))
        del demands
        times["build demands"].append(t_build)
        times["execute_many"].append(t_many)
        times["object path"].append(t_build + t_many)
        for name, source in (("table: pyarrow", table), ("table: pandas", frame), ("table: numpy dict", arrays)):
            t, result = timed(lambda: program.execute_table(source))
            times[name].append(t)
            digests.add(digest(result))
        t, _ = timed(lambda: trivial.execute_table(table))
        times["table: pyarrow, trivial program"].append(t)
        t, (result, _) = timed(lambda: program.execute_table(table, reasons=True))
        times["table: pyarrow, with reasons"].append(t)
        digests.add(digest(result))
    tracemalloc.start()
    result = program.execute_table(table)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    del result
    return {"times": times, "digests": sorted(digests), "python_bytes_per_row": peak / rows}


def child(opts):
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    print(json.dumps(measure(opts.rows, opts.repeat, opts.seed, True)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.child:
        return child(opts)
    cpus = len(os.sched_getaffinity(0))
    one = subprocess.run([sys.executable, __file__, "--child", "--rows", str(opts.rows), "--repeat", str(opts.repeat),
                          "--seed", str(opts.seed)], capture_output=True, text=True, check=True)
    single = json.loads(one.stdout)
    full = measure(opts.rows, opts.repeat, opts.seed, False)
    n = opts.rows
    print(f"price table, {n:,} rows, {opts.repeat} runs, {cpus} CPUs, load {os.getloadavg()[0]:.2f}")
    print(f"{'':34} {'all workers':>14} {'1 worker':>14}   (ns per row, median)")
    for k in full["times"]:
        print(f"{k:34} {statistics.median(full['times'][k]) / n * 1e9:14.1f} "
              f"{statistics.median(single['times'][k]) / n * 1e9:14.1f}")

    def ratio(a, b, source=full):
        return statistics.median(x / y for x, y in zip(source["times"][a], source["times"][b]))

    print()
    results = {}
    for name in ("table: pyarrow", "table: pandas", "table: numpy dict"):
        results[f"{name}: end to end / object path"] = ("end to end / object path", ratio("object path", name))
        results[f"{name}: per row / execute_many pricing"] = ("per row / execute_many pricing",
                                                               ratio(name, "execute_many"))
        results[f"{name}: all workers / one worker"] = (
            "all workers / one worker",
            statistics.median(single["times"][name]) / statistics.median(full["times"][name]))
    results["table: pyarrow: with reasons / without"] = (None, ratio("table: pyarrow, with reasons", "table: pyarrow"))
    results["execute_many: all workers / one worker"] = (
        None, statistics.median(single["times"]["execute_many"]) / statistics.median(full["times"]["execute_many"]))
    for label, (target, value) in results.items():
        goal = ""
        if target:
            op, bound = TARGETS[target]
            ok = value >= bound if op == ">=" else value <= bound
            goal = f"   target {op} {bound}x  {'met' if ok else 'MISSED'}"
        print(f"{label:52} {value:7.2f}x{goal}")
    print(f"\nPython memory taken by execute_table: {full['python_bytes_per_row']:.1f} bytes per row "
          f"(the prices themselves are a native buffer: 8 bytes and a bit per row)")
    digests = set(full["digests"]) | set(single["digests"])
    print("prices agree bit for bit on every path" if len(digests) == 1 else f"PRICES DIFFER: {digests}")
    return 0 if len(digests) == 1 else 1


if __name__ == "__main__":
    sys.exit(main())
