"""Two builds of quorvel side by side in one process, for before/after figures:

    python bench/compare_builds.py BEFORE_DIR AFTER_DIR [--demands N] [--repeat R] [--workloads ...]

Each directory is an installed `quorvel` package (the folder holding
`__init__.py` and the `_lowlevel` module), e.g. the site-packages folders of
two virtual environments. Both are loaded under names of their own; every
workload of workloads.py is built in each from the same demands, and the
measurements alternate between the two builds, so that both see the same load (each going first every other time).
Prints per demand the median nanoseconds (wall-clock and CPU) of an `execute`
loop and of `execute_many` on all workers, and for the price table, where
pyarrow is installed, of `execute_table` over the same rows as a pyarrow
Table (tables.py's), and the ratio after / before.
"""

import argparse
import gc
import importlib.util
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import workloads  # noqa: E402


def load(directory, name):
    spec = importlib.util.spec_from_file_location(
        name, os.path.join(directory, "__init__.py"), submodule_search_locations=[directory])
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


def build(module, workload, args):
    """The workload's program and demands made by `module` (workloads.py
    imports from "quorvel")."""
    saved = sys.modules.get("quorvel")
    sys.modules["quorvel"] = module
    try:
        program = workload.program()
        demands = [module.UnitaryDemand(*a) for a in args]
    finally:
        if saved is None:
            del sys.modules["quorvel"]
        else:
            sys.modules["quorvel"] = saved
    return program, demands


def price_table(key, opts):
    """The price table's rows as a pyarrow Table, or None (another workload, or no pyarrow)."""
    if key != "price":
        return None
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        return None
    import tables

    return tables.arrow_table(tables.make_columns(opts.demands, opts.seed))


def timed(fn, count):
    gc.collect()
    wall, cpu = time.perf_counter_ns(), time.process_time_ns()
    result = fn()
    return (time.perf_counter_ns() - wall) / count, (time.process_time_ns() - cpu) / count, result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--demands", type=int, default=200_000)
    ap.add_argument("--loop-demands", type=int, default=50_000)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--seed", type=int, default=2024)
    ap.add_argument("--workloads", default="price,formula,branching")
    opts = ap.parse_args()

    builds = {"before": load(opts.before, "quorvel_before"), "after": load(opts.after, "quorvel_after")}
    print(f"{opts.demands:,} demands per workload, medians of {opts.repeat} alternating runs, "
          f"load average {os.getloadavg()[0]:.2f}")
    print(f"{'':58}{'before':>9}{'after':>9}{'after/before':>14}")
    for key in opts.workloads.split(","):
        workload = workloads.WORKLOADS[key]
        args = workload.demand_args(workload.specs(opts.demands, opts.seed))
        made = {name: build(module, workload, args) for name, module in builds.items()}
        table = price_table(key, opts)
        measured = ("execute loop", "execute_many") + (("execute_table",) if table is not None else ())
        samples = {(name, what): ([], []) for name in made for what in measured}
        prices, table_prices = {}, {}
        for repetition in range(opts.repeat):
            # Each build goes first every other time.
            order = list(made.items()) if repetition % 2 == 0 else list(made.items())[::-1]
            for name, (program, demands) in order:
                loop = demands[: opts.loop_demands]
                wall, cpu, _ = timed(lambda: [program.execute(d, None) for d in loop], len(loop))
                samples[name, "execute loop"][0].append(wall)
                samples[name, "execute loop"][1].append(cpu)
                wall, cpu, prices[name] = timed(lambda: program.execute_many(demands, None), len(demands))
                samples[name, "execute_many"][0].append(wall)
                samples[name, "execute_many"][1].append(cpu)
                if table is not None:
                    wall, cpu, column = timed(lambda: program.execute_table(table), table.num_rows)
                    table_prices[name] = bytes(memoryview(column))
                    samples[name, "execute_table"][0].append(wall)
                    samples[name, "execute_table"][1].append(cpu)
        assert prices["before"] == prices["after"], "the two builds price differently"
        assert table_prices.get("before") == table_prices.get("after"), "the two builds price the table differently"
        print(f"== {workload.title}")
        for what in measured:
            for column, label in ((0, "wall ns"), (1, "CPU ns")):
                before = statistics.median(samples["before", what][column])
                after = statistics.median(samples["after", what][column])
                print(f"  {what + ', ' + label:56}{before:9,.0f}{after:9,.0f}{after / before:13.3f}x")


if __name__ == "__main__":
    main()
