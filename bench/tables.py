"""The price table priced where it lives, run by hand:

    python bench/tables.py [--rows N] [--repeat R] [--pairs P]

The price-table workload of workloads.py (the same program and the same rows
as bench/run.py) as a pyarrow Table, as a pandas DataFrame and as a dict of
numpy arrays, each priced end to end with Program.execute_table (from the
table to the price column), side by side with the object path a user writes
today, reading the same columns into Python lists, building one
UnitaryDemand per row and calling execute_many, and with execute_many alone
on prebuilt demands.

First a check of the machine, repeated after the side-by-side runs: how much
more work two CPU-bound processes do at once than one alone, so that a
machine that cannot give two CPUs is told apart from code that does not
scale.

All workers against one worker, side by side: a child restricted to one CPU
before quorvel is imported (its pool then has one worker) builds the same
inputs and then times one run per request; --pairs times, each path runs
once in the child and once here, in turn, so that both sides see the same
load. The target is judged on the ratio of the best runs (the least time on
each side: what the call costs when nobody else uses the machine); the
ratio of the medians is printed beside it to show the noise.

The rest runs in this process, all workers: every figure is the median of
--repeat runs, ratios are medians of ratios taken within each repetition.
The prices of every path, on both sides, must agree bit for bit (exit
status 1 if not). Needs numpy, pandas and pyarrow.
"""

import argparse
import gc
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

# The paths timed on both sides, all workers here and one worker in the child.
SCALING_PATHS = ("execute_many", "table: pyarrow", "table: pandas", "table: pandas, pyarrow dtypes", "table: numpy dict")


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
    repeated texts, references as Python dicts in object columns."""
    return table.to_pandas()


def pandas_arrow_frame(table):
    """The same DataFrame with pyarrow-backed columns (what pandas.read_parquet(...,
    dtype_backend="pyarrow") gives): the references stay Arrow structs."""
    import pandas as pd

    return table.to_pandas(types_mapper=pd.ArrowDtype)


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


class Inputs:
    """The program and the same rows in every form, built alike in every process from the seed."""

    def __init__(self, rows, seed):
        import quorvel as q

        self.rows = rows
        self.program = q.Program()
        w.build_price_table(self.program)
        self.trivial = q.Program()
        self.trivial.add_constant_procedure(1, 1.0)
        cols = make_columns(rows, seed)
        self.table = arrow_table(cols)
        self.frame = pandas_frame(self.table)
        self.arrow_frame = pandas_arrow_frame(self.table)
        self.arrays = numpy_dict(cols)
        self.demands = None  # built on demand: slow, and large

    def scaling_call(self, path):
        """The call that prices the rows along one of SCALING_PATHS."""
        if path == "execute_many":
            if self.demands is None:
                self.demands = object_path(self.program, self.table)
            return lambda: self.program.execute_many(self.demands, float("nan"))
        source = {"table: pyarrow": self.table, "table: pandas": self.frame,
                  "table: pandas, pyarrow dtypes": self.arrow_frame, "table: numpy dict": self.arrays}[path]
        return lambda: self.program.execute_table(source)


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def digest(prices):
    import numpy as np

    return hashlib.sha256(np.asarray(prices, dtype=np.float64).tobytes()).hexdigest()[:16]


def run_once(call):
    """One timed run: wall seconds, CPU seconds of the whole process (all threads), digest of the prices."""
    cpu = time.process_time()
    seconds, prices = timed(call)
    cpu = time.process_time() - cpu
    return seconds, cpu, digest(prices)


# --------------------------------------------------------------------------
# The machine's own parallel capacity

BUSY_LOOP = """import sys, time
print("ready", flush=True)
sys.stdin.readline()
start = time.perf_counter()
n = 0
for i in range({}):
    n += i
print(time.perf_counter() - start, flush=True)
"""


def busy_loops(count, iterations):
    """Wall seconds of `count` pure-Python busy loops run at once, in processes of their own
    (started first, then let go together): the slowest one's."""
    procs = [subprocess.Popen([sys.executable, "-c", BUSY_LOOP.format(iterations)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True) for _ in range(count)]
    for p in procs:
        if p.stdout.readline().strip() != "ready":
            raise SystemExit("a busy-loop process did not start")
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    return max(float(p.communicate()[0]) for p in procs)


def parallel_capacity(rounds=5, iterations=8_000_000):
    """How much more work two CPU-bound processes do at once than one alone, per unit of time
    (2.0: two free CPUs; 1.0: one): best of `rounds`, and the median."""
    one, two = [], []
    for _ in range(rounds):
        one.append(busy_loops(1, iterations))
        two.append(busy_loops(2, iterations))
    return 2 * min(one) / min(two), 2 * statistics.median(one) / statistics.median(two)


# --------------------------------------------------------------------------
# All workers / one worker, side by side


def child(opts):
    """The one-worker side: one CPU before quorvel is imported, the same inputs, then one JSON
    line per request ({"path": ...} -> {"seconds": ..., "cpu": ..., "digest": ...}) until its
    input closes."""
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    inputs = Inputs(opts.rows, opts.seed)
    calls = {path: inputs.scaling_call(path) for path in SCALING_PATHS}
    for call in calls.values():
        call()  # makes the pool, touches everything once
    gc.collect()
    gc.disable()
    print(json.dumps({"ready": True, "cpus": sorted(os.sched_getaffinity(0))}), flush=True)
    for line in sys.stdin:
        seconds, cpu, dig = run_once(calls[json.loads(line)["path"]])
        print(json.dumps({"seconds": seconds, "cpu": cpu, "digest": dig}), flush=True)


class OneWorker:
    """The child process of child(), answering one request at a time."""

    def __init__(self, opts):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", "--rows", str(opts.rows),
                                      "--seed", str(opts.seed)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def _answer(self):
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit(f"the one-worker child stopped (exit status {self.proc.wait()})")
        return json.loads(line)

    def wait_ready(self):
        self.cpus = self._answer()["cpus"]

    def run(self, path):
        self.proc.stdin.write(json.dumps({"path": path}) + "\n")
        self.proc.stdin.flush()
        a = self._answer()
        return a["seconds"], a["cpu"], a["digest"]

    def close(self):
        self.proc.stdin.close()
        if self.proc.wait() != 0:
            raise SystemExit(f"the one-worker child failed (exit status {self.proc.returncode})")


def side_by_side(inputs, one_worker, pairs):
    """Per path, {"all": [(seconds, cpu, digest), ...], "one": [...]}: `pairs` runs on each side,
    one run in the child and one here in turn, the child first in every other pair."""
    calls = {path: inputs.scaling_call(path) for path in SCALING_PATHS}
    for call in calls.values():
        call()  # makes the pool, touches everything once, as the child did
    runs = {path: {"all": [], "one": []} for path in SCALING_PATHS}
    gc.collect()
    gc.disable()  # as in the child: no collection walks the demands in the middle of a run
    try:
        for i in range(pairs):
            for path in SCALING_PATHS:
                sides = [("one", lambda: one_worker.run(path)), ("all", lambda: run_once(calls[path]))]
                for side, run in (sides if i % 2 == 0 else sides[::-1]):
                    runs[path][side].append(run())
    finally:
        gc.enable()
    return runs


# --------------------------------------------------------------------------
# Everything else, all workers in this process


def measure(inputs, repeat):
    """Times of every path, in seconds per run (lists of `repeat` runs), and the digests."""
    program, table = inputs.program, inputs.table
    times = {k: [] for k in ("build demands", "execute_many", "object path", "table: pyarrow", "table: pandas",
                             "table: pandas, pyarrow dtypes", "table: numpy dict", "table: pyarrow, trivial program",
                             "table: pyarrow, with reasons")}
    digests = set()
    for _ in range(repeat):
        t_build, demands = timed(lambda: object_path(program, table))
        t_many, prices = timed(lambda: program.execute_many(demands, float("nan")))
        digests.add(digest(prices))
        del demands
        times["build demands"].append(t_build)
        times["execute_many"].append(t_many)
        times["object path"].append(t_build + t_many)
        for name, source in (("table: pyarrow", table), ("table: pandas", inputs.frame),
                             ("table: pandas, pyarrow dtypes", inputs.arrow_frame), ("table: numpy dict", inputs.arrays)):
            t, result = timed(lambda: program.execute_table(source))
            times[name].append(t)
            digests.add(digest(result))
        t, _ = timed(lambda: inputs.trivial.execute_table(table))
        times["table: pyarrow, trivial program"].append(t)
        t, (result, _) = timed(lambda: program.execute_table(table, reasons=True))
        times["table: pyarrow, with reasons"].append(t)
        digests.add(digest(result))
    tracemalloc.start()
    result = program.execute_table(table)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    del result
    return {"times": times, "digests": digests, "python_bytes_per_row": peak / inputs.rows}


def verdict(target, value):
    op, bound = TARGETS[target]
    ok = value >= bound if op == ">=" else value <= bound
    return f"   target {op} {bound}x  {'met' if ok else 'MISSED'}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3, help="runs of every path in this process (default 3)")
    parser.add_argument("--pairs", type=int,
                        help="runs of each path on each side for all workers / one worker (default 4 x --repeat)")
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.child:
        return child(opts)
    pairs = opts.pairs or 4 * opts.repeat
    n = opts.rows
    cpus = len(os.sched_getaffinity(0))

    def machine(when):
        best, middle = parallel_capacity()
        print(f"machine {when}: {cpus} CPUs, load average {os.getloadavg()[0]:.2f}; two pure-Python busy loops "
              f"in two processes at once did {best:.2f}x the work of one alone (best of 5; median {middle:.2f}x; "
              f"2.00x = two free CPUs)")
        return best

    capacity = [machine("before")]

    one_worker = OneWorker(opts)  # builds its inputs while this process builds its own
    inputs = Inputs(n, opts.seed)
    one_worker.wait_ready()
    runs = side_by_side(inputs, one_worker, pairs)
    one_worker.close()
    inputs.demands = None
    capacity.append(machine("after "))
    digests = {run[2] for path in runs.values() for side in path.values() for run in side}

    print(f"\nprice table, {n:,} rows. All workers ({cpus}) here / one worker in a child on CPU "
          f"{one_worker.cpus[0]}, side by side: {pairs} runs of each path on each side, one in the child "
          f"and one here in turn")
    print(f"{'':34} {'all workers':>22} {'1 worker':>22} {'CPUs busy':>10}")
    print(f"{'':34} {'ns per row: best, median':>22} {'best, median':>22} {'median':>10}")

    def ns(xs):
        return f"{min(xs) / n * 1e9:9.1f}, {statistics.median(xs) / n * 1e9:9.1f}"

    for path, sides in runs.items():
        all_s, one_s = [r[0] for r in sides["all"]], [r[0] for r in sides["one"]]
        busy = statistics.median(r[1] / r[0] for r in sides["all"])
        print(f"{path:34} {ns(all_s):>22} {ns(one_s):>22} {busy:10.2f}")
    print("all workers / one worker, throughput. The target is judged on the ratio of the best runs (the least "
          "time on each side:\nwhat the call costs when nobody else uses the machine); the ratio of the medians, "
          "beside it, shows the noise.")
    for path, sides in runs.items():
        all_s, one_s = [r[0] for r in sides["all"]], [r[0] for r in sides["one"]]
        best = min(one_s) / min(all_s)
        middle = statistics.median(one_s) / statistics.median(all_s)
        goal = verdict("all workers / one worker", best) if path.startswith("table:") else ""
        print(f"{path + ': all workers / one worker':62} best {best:5.2f}x  median {middle:5.2f}x{goal}")
    if min(capacity) < TARGETS["all workers / one worker"][1]:
        print(f"note: in a check of the machine (above) two busy processes did only {min(capacity):.2f}x the work "
              f"of one, less than the target:\nthe load may have kept this run from showing whether the code "
              f"reaches it")

    full = measure(inputs, opts.repeat)
    digests |= full["digests"]
    print(f"\nAll workers, in this process: median of {opts.repeat} runs, load average {os.getloadavg()[0]:.2f}")
    print(f"{'':34} {'ns per row':>14}")
    for k, xs in full["times"].items():
        print(f"{k:34} {statistics.median(xs) / n * 1e9:14.1f}")

    def ratio(a, b):
        return statistics.median(x / y for x, y in zip(full["times"][a], full["times"][b]))

    print()
    results = {}
    for name in ("table: pyarrow", "table: pandas", "table: pandas, pyarrow dtypes", "table: numpy dict"):
        results[f"{name}: end to end / object path"] = ("end to end / object path", ratio("object path", name))
        results[f"{name}: per row / execute_many pricing"] = ("per row / execute_many pricing",
                                                               ratio(name, "execute_many"))
    results["table: pyarrow: with reasons / without"] = (None, ratio("table: pyarrow, with reasons", "table: pyarrow"))
    for label, (target, value) in results.items():
        print(f"{label:62} {value:7.2f}x{verdict(target, value) if target else ''}")
    print(f"\nPython memory taken by execute_table: {full['python_bytes_per_row']:.1f} bytes per row "
          f"(the prices themselves are a native buffer: 8 bytes and a bit per row)")
    print("prices agree bit for bit on every path" if len(digests) == 1 else f"PRICES DIFFER: {sorted(digests)}")
    return 0 if len(digests) == 1 else 1


if __name__ == "__main__":
    sys.exit(main())
