"""Snapshots of the price table with 100,000 matrix rows: how large they are
beside the pickled builder calls that made the program, how fast a program
loads from one beside building it through the add_ calls, and what keeping
the sources costs a program in memory. Ratios are measured in one run:

    python bench/snapshot_bench.py [--rows 100000] [--repeat 5]
"""

import argparse
import gc
import math
import os
import pickle
import statistics
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import workloads  # noqa: E402  (imports quorvel lazily)


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
        del result
    return statistics.median(times)


def loaded_memory(data):
    """What a program loaded from `data` adds to a fresh process."""
    script = (
        "import sys, quorvel\n"
        "def rss():\n"
        "    with open('/proc/self/statm') as f: return int(f.read().split()[1])\n"
        "data = sys.stdin.buffer.read()\n"
        "before = rss()\n"
        "program = quorvel.Program.from_bytes(data)\n"
        f"print((rss() - before) * {os.sysconf('SC_PAGE_SIZE')})\n"
    )
    done = subprocess.run([sys.executable, "-c", script], input=data, capture_output=True, check=True)
    return int(done.stdout)


class Recorder:
    """Stands for Program, MatrixProcedure and MatrixRow: logs every call,
    with the builders it is handed replaced by their numbers."""

    def __init__(self, log, kind):
        self.log, self.number = log, len(log)
        log.append((kind,))

    def __getattr__(self, method):
        def call(*args):
            self.log.append((self.number, method, tuple(a.number if isinstance(a, Recorder) else a for a in args)))
        return call


def builder_calls(products):
    import quorvel

    log = []
    saved = quorvel.MatrixProcedure, quorvel.MatrixRow
    quorvel.MatrixProcedure = lambda: Recorder(log, "MatrixProcedure")
    quorvel.MatrixRow = lambda: Recorder(log, "MatrixRow")
    try:
        workloads.build_price_table(Recorder(log, "Program"), products)
    finally:
        quorvel.MatrixProcedure, quorvel.MatrixRow = saved
    return log


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=5)
    opts = parser.parse_args()
    import quorvel as q

    products = math.ceil(opts.rows / 12)

    def build():
        program = q.Program()
        workloads.build_price_table(program, products)
        return program

    program = build()
    data = program.to_bytes()
    calls = pickle.dumps(builder_calls(products), protocol=pickle.HIGHEST_PROTOCOL)
    rows = 12 * products

    t_build = timed(build, opts.repeat)
    t_load = timed(lambda: q.Program.from_bytes(data), opts.repeat)
    t_unpickle = timed(lambda: pickle.loads(pickle.dumps(program)), opts.repeat)
    t_dump = timed(program.to_bytes, opts.repeat)
    t_token = []
    for _ in range(opts.repeat):
        fresh = program.copy()
        start = time.perf_counter()
        fresh.__dask_tokenize__()
        t_token.append(time.perf_counter() - start)
    t_token = statistics.median(t_token)
    grown = loaded_memory(data)

    print(f"price table with {rows:,} matrix rows ({products:,} products per matrix), median of {opts.repeat}")
    print(f"  snapshot                     {len(data):>12,} bytes  {len(data) / rows:6.1f} per row")
    print(f"  pickled builder calls        {len(calls):>12,} bytes  {len(calls) / rows:6.1f} per row"
          f"   snapshot / calls = {len(data) / len(calls):.2f}")
    print(f"  zlib of snapshot / of calls  {len(zlib.compress(data)):>12,} / {len(zlib.compress(calls)):,} bytes")
    print(f"  build through add_ calls     {t_build * 1e3:>12.1f} ms")
    print(f"  Program.from_bytes           {t_load * 1e3:>12.1f} ms"
          f"   build / load = {t_build / t_load:.1f}x")
    print(f"  pickle.dumps + loads         {t_unpickle * 1e3:>12.1f} ms")
    print(f"  to_bytes                     {t_dump * 1e3:>12.1f} ms")
    print(f"  first __dask_tokenize__      {t_token * 1e3:>12.1f} ms (later calls return the cached token)")
    print(f"  memory of a loaded program   {grown:>12,} bytes; its sources {len(data):,} bytes"
          f" = {len(data) / grown:.0%}")


if __name__ == "__main__":
    main()
