"""Benchmarks of quorvel's pricing, run by hand:

    python bench/run.py [--demands N] [--repeat R] ...   (after pip install .)

For each workload (a price table, a formula-heavy program, a wide branching
procedure) it measures side by side:

- building the demands (UnitaryDemand objects per second);
- Program.execute in a Python loop, over the program and over a trivial
  program (entry = a constant), which is the cost of a call;
- Program.execute_many on all the CPUs the process may use;
- Program.execute_many on one CPU, in a child process restricted to one CPU
  before quorvel is imported, so that its worker pool, made on first use,
  has one worker;
- both batches over the trivial program too: the batch's own overhead
  (reading the demands, building the result list) as a share of its time;
- bench/limit.cpp, the same pricing logic written by hand in C++ over the
  same demands in native structs, compiled here with g++ -O2 -std=c++20:
  the limit the engine chases.

The child and the limit are servers: they load their demands once and then
time one pass per request, so that every repetition runs all the
measurements one after the other and the medians compare runs made under
the same load. The prices of the execute loop, of both batches and of the
limit must be equal bit for bit.

Every figure is a median of --repeat runs, in nanoseconds per demand, as
wall-clock time and as CPU time of the process (all its threads). On a
shared machine the wall-clock figures stretch with the load, the CPU times
much less; "CPU busy" tells how many CPUs the batch really had.
See bench/README.md.
"""

import argparse
import gc
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from array import array

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import workloads  # noqa: E402  (imports quorvel lazily)

# The targets, all for the price table.
TARGETS = {
    "scaling": (">=", 1.8),    # execute_many all workers / one worker, throughput
    "limit": ("<=", 2.0),      # engine one worker / C++ limit, time per demand
    "batching": (">=", 5.0),   # execute_many all workers / execute loop, throughput
    "overhead": ("<=", 0.05),  # trivial batch / price-table batch, all workers, time
}


def median(xs):
    return statistics.median(xs) if xs else float("nan")


class Samples:
    """Repeated runs of one measurement: wall-clock and CPU nanoseconds per demand."""

    def __init__(self, wall=(), cpu=()):
        self.wall, self.cpu = list(wall), list(cpu)

    def add(self, wall_ns, cpu_ns, count=1):
        self.wall.append(wall_ns / count)
        self.cpu.append(cpu_ns / count)

    @property
    def ns(self):
        return median(self.wall)

    @property
    def cpu_ns(self):
        return median(self.cpu)

    def over(self, other):
        """Ratios of the runs made in the same repetition (so under the same
        load), then their medians: (wall, CPU)."""
        return (median([a / b for a, b in zip(self.wall, other.wall)]),
                median([a / b for a, b in zip(self.cpu, other.cpu)]))

    def minus(self, other):
        """Run by run difference (pricing without the batch's overhead)."""
        return Samples([a - b for a, b in zip(self.wall, other.wall)], [a - b for a, b in zip(self.cpu, other.cpu)])


class Stopwatch:
    def __enter__(self):
        self.cpu0, self.wall0 = time.process_time_ns(), time.perf_counter_ns()
        return self

    def __exit__(self, *exc):
        self.wall = time.perf_counter_ns() - self.wall0
        self.cpu = time.process_time_ns() - self.cpu0


def prices_bytes(results):
    """The results as raw doubles, no price as NaN: what limit.cpp writes."""
    nan = float("nan")
    return array("d", [nan if r is None else r for r in results]).tobytes()


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


def timed(fn, samples, count):
    with Stopwatch() as sw:
        out = fn()
    samples.add(sw.wall, sw.cpu, count)
    return out


def build_demands(args_list, samples=None):
    from quorvel import UnitaryDemand

    with Stopwatch() as sw:
        demands = [UnitaryDemand(*a) for a in args_list]
    if samples is not None:
        samples.add(sw.wall, sw.cpu, max(1, len(args_list)))
    return demands


class Peer:
    """A measuring process that loads its demands, says "ready", then
    answers each request line with one line."""

    def __init__(self, cmd):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def _line(self):
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit(f"{self.proc.args[0]} stopped (exit status {self.proc.wait()})")
        return line.strip()

    def wait_ready(self):
        line = self._line()
        if line != "ready":
            raise SystemExit(f"unexpected first line from {self.proc.args[0]}: {line!r}")

    def request(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self._line()

    def finish(self):
        """Closes its input and returns its last line."""
        self.proc.stdin.close()
        lines = self.proc.stdout.read().strip().splitlines()
        if self.proc.wait() != 0 or not lines:
            raise SystemExit(f"{self.proc.args[0]} failed (exit status {self.proc.returncode})")
        return lines[-1]


# --------------------------------------------------------------------------
# The one-worker child


def child_main(opts):
    # Before quorvel is imported: the pool, made on first use, then has one
    # worker per CPU of this set, that is one.
    os.sched_setaffinity(0, {opts.child_cpu})
    wl = workloads.WORKLOADS[opts.child]
    demands = build_demands(wl.demand_args(wl.specs(opts.demands, opts.seed)))
    program, trivial = wl.program(), workloads.trivial_program()
    program.execute_many(demands[:1000], None)  # makes the pool
    first = None
    gc.collect()
    gc.disable()
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() != "run":
            raise SystemExit(f"unknown request {line!r}")
        batch, overhead = Samples(), Samples()
        out = timed(lambda: program.execute_many(demands, None), batch, len(demands))
        if first is None:
            first = prices_bytes(out)
        del out
        timed(lambda: trivial.execute_many(demands, None), overhead, len(demands))
        print(json.dumps([batch.wall[0], batch.cpu[0], overhead.wall[0], overhead.cpu[0]]), flush=True)
    print(json.dumps({"cpus": sorted(os.sched_getaffinity(0)), "digest": digest(first or b"")}), flush=True)


def start_child(key, opts):
    cpu = min(os.sched_getaffinity(0))
    peer = Peer([sys.executable, os.path.abspath(__file__), "--child", key, "--child-cpu", str(cpu),
                 "--demands", str(opts.demands), "--seed", str(opts.seed)])
    peer.cpu = cpu
    return peer


# --------------------------------------------------------------------------
# The C++ limit

LIMIT_COMMAND = "g++ -O2 -std=c++20 -I src bench/limit.cpp src/core/rounding.cpp"


def compile_limit(workdir):
    exe = os.path.join(workdir, "limit")
    cmd = ["g++", "-O2", "-std=c++20", "-I", os.path.join(ROOT, "src"),
           os.path.join(HERE, "limit.cpp"), os.path.join(ROOT, "src", "core", "rounding.cpp"), "-o", exe]
    subprocess.run(cmd, check=True)
    return exe


# --------------------------------------------------------------------------
# Reporting


class Report:
    def __init__(self):
        self.verdicts = []
        self.mismatch = False

    @staticmethod
    def header():
        print(f"  {'':<36} {'wall ns':>9} {'demands/s':>12}  {'[wall min .. max]':<20} {'CPU ns':>9}")

    @staticmethod
    def line(label, samples, extra=""):
        ns = samples.ns
        rate = 1e9 / ns if ns > 0 else float("nan")
        spread = f"[{min(samples.wall):,.0f} .. {max(samples.wall):,.0f}]" if len(samples.wall) > 1 else ""
        print(f"  {label:<36} {ns:>9,.0f} {rate:>12,.0f}  {spread:<20} {samples.cpu_ns:>9,.0f}  {extra}".rstrip())

    def ratio(self, workload, label, wall, cpu=None, target=None, percent=False):
        def shown(v):
            if v is None:
                return ""
            return f"{v:.1%}" if percent else f"{v:.2f}x"

        verdict = ""
        if target is not None:
            sign, goal = TARGETS[target]

            def meets(v):
                return v >= goal if sign == ">=" else v <= goal

            goal_text = f"{goal:.0%}" if percent else f"{goal:g}x"
            verdict = f"target {sign} {goal_text}: wall {'met' if meets(wall) else 'NOT MET'}"
            if cpu is not None:
                verdict += f", CPU {'met' if meets(cpu) else 'NOT MET'}"
            self.verdicts.append((workload, label, shown(wall), shown(cpu), verdict))
        print(f"    {label:<54} {shown(wall):>8} {shown(cpu):>8}   {verdict}".rstrip())


def bench_workload(wl, opts, limit_exe, report):
    print(f"\n== {wl.title} ==")
    print(f"  (load average {os.getloadavg()[0]:.2f} before it)")
    n = opts.demands
    loop_n = min(n, opts.loop_demands)

    # The child and the limit load their demands while this process makes its own.
    child = None if opts.no_one_worker else start_child(wl.key, opts)
    t0 = time.perf_counter()
    specs = wl.specs(n, opts.seed)
    args_list = wl.demand_args(specs)
    limit = None
    if limit_exe is not None:
        data = os.path.join(opts.workdir, f"{wl.key}.in")
        limit_out = os.path.join(opts.workdir, f"{wl.key}.out")
        wl.write_limit_file(specs, data)
        limit = Peer([limit_exe, data, limit_out])
    del specs
    for peer in (child, limit):
        if peer:
            peer.wait_ready()
    print(f"  ({n:,} demands generated and loaded by every process in {time.perf_counter() - t0:.1f} s)")

    gc.collect()
    gc.disable()
    try:
        build = Samples()
        demands = build_demands(args_list, build)
        build_demands(args_list[:loop_n], build)
        build_demands(args_list[:loop_n], build)
        del args_list
        gc.collect()

        program, trivial = wl.program(), workloads.trivial_program()
        program.execute_many(demands[:1000], None)  # makes the pool outside the timings
        head = demands[:loop_n]
        execute, execute_trivial = program.execute, trivial.execute

        loop, loop_trivial = Samples(), Samples()
        batch_all, overhead_all, cpu_busy = Samples(), Samples(), []
        batch_one, overhead_one, limit_samples = Samples(), Samples(), Samples()
        loop_first = first = None
        for _ in range(opts.repeat):
            out = timed(lambda: [execute(d, None) for d in head], loop, loop_n)
            loop_first = loop_first or prices_bytes(out)
            del out
            timed(lambda: [execute_trivial(d, None) for d in head], loop_trivial, loop_n)
            out = timed(lambda: program.execute_many(demands, None), batch_all, n)
            first = first or prices_bytes(out)
            del out
            timed(lambda: trivial.execute_many(demands, None), overhead_all, n)
            if child:
                bw, bc, ow, oc = json.loads(child.request("run"))
                batch_one.add(bw, bc)
                overhead_one.add(ow, oc)
            if limit:
                lw, lc = map(float, limit.request("run").split())
                limit_samples.add(lw, lc)
        del head, demands, program, trivial
    finally:
        gc.enable()

    same = loop_first == first[:8 * loop_n]
    checks = [f"execute loop {'==' if same else '!='} execute_many on the first {loop_n:,}"]
    if child:
        final = json.loads(child.finish())
        if final["cpus"] != [child.cpu]:
            raise SystemExit(f"the one-worker child ran on CPUs {final['cpus']}")
        ok = final["digest"] == digest(first)
        checks.append(f"1 worker {'==' if ok else '!='} all workers")
        same &= ok
    if limit:
        counts = {k: int(v) for k, v in (kv.split("=") for kv in limit.finish().split())}
        with open(limit_out, "rb") as f:
            ok = f.read() == first
        os.remove(data)
        os.remove(limit_out)
        checks.append(f"C++ limit {'==' if ok else '!='} execute_many")
        same &= ok
    report.mismatch |= not same

    ncpu = len(os.sched_getaffinity(0))
    report.header()
    report.line("build demands (UnitaryDemand)", build)
    report.line(f"execute loop ({loop_n:,} demands)", loop)
    report.line("execute loop, trivial program", loop_trivial, "(the cost of a call)")
    if child:
        report.line("execute_many, 1 worker", batch_one)
    report.line(f"execute_many, all ({ncpu}) workers", batch_all,
                f"CPU busy {batch_all.cpu_ns / batch_all.ns:.2f} of {ncpu}")
    if child:
        report.line("trivial batch, 1 worker", overhead_one)
    report.line(f"trivial batch, all ({ncpu}) workers", overhead_all)
    if child:
        pricing_one = batch_one.minus(overhead_one)
        report.line("1 worker, pricing only", pricing_one, "(batch - trivial batch)")
    if limit:
        report.line("C++ limit, 1 thread", limit_samples)
        d = counts["demands"] or 1
        if wl.key == "price":
            print(f"  demands: {counts['backtracking'] / d:.1%} fall through a period's matrix and backtrack, "
                  f"{counts['otherwise'] / d:.1%} reach the otherwise branch, {counts['undefined'] / d:.1%} have no price")
        elif wl.key == "branching":
            print(f"  demands: {counts['otherwise'] / d:.1%} reach the otherwise branch")
    print(f"  prices, bit for bit: {'; '.join(checks)}" + ("" if same else "   <-- MISMATCH"))

    print(f"  ratios {'':<50} {'wall':>8} {'CPU':>8}")
    price = wl.key == "price"
    w = wl.key
    if child:
        report.ratio(w, "execute_many all workers / 1 worker (throughput)", batch_one.over(batch_all)[0],
                     target="scaling" if price else None)
        if limit:
            report.ratio(w, "engine 1 worker / C++ limit (time per demand)", *batch_one.over(limit_samples),
                         target="limit" if price else None)
            report.ratio(w, "  the same, pricing only (batch - trivial batch)", *pricing_one.over(limit_samples))
    elif limit:
        report.ratio(w, "engine all workers / C++ limit 1 thread (time)", batch_all.over(limit_samples)[0])
    report.ratio(w, "execute_many all workers / execute loop (throughput)", *loop.over(batch_all),
                 target="batching" if price else None)
    if child:
        report.ratio(w, "execute_many 1 worker / execute loop (throughput)", *loop.over(batch_one))
        report.ratio(w, f"  all workers at perfect scaling ({ncpu} x the line above)",
                     *(ncpu * r for r in loop.over(batch_one)))
    report.ratio(w, "batch overhead, all workers (trivial / batch time)", *overhead_all.over(batch_all),
                 target="overhead" if price else None, percent=True)
    if child:
        report.ratio(w, "batch overhead, 1 worker (trivial / batch time)", *overhead_one.over(batch_one), percent=True)
    sys.stdout.flush()


# --------------------------------------------------------------------------
# Profiling mode: only the batch, for perf or callgrind


def profile_main(opts):
    wl = workloads.WORKLOADS[opts.profile]
    demands = build_demands(wl.demand_args(wl.specs(opts.demands, opts.seed)))
    program = workloads.trivial_program() if opts.trivial else wl.program()
    gc.disable()
    for _ in range(opts.repeat):
        with Stopwatch() as sw:
            program.execute_many(demands, None)
        print(f"execute_many: {sw.wall / len(demands):,.0f} ns/demand wall, {sw.cpu / len(demands):,.0f} CPU", flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--demands", type=int, default=1_000_000, help="demands per workload (default 1,000,000)")
    ap.add_argument("--loop-demands", type=int, default=200_000,
                    help="demands priced by the execute loop and rebuilt for the building figure (default 200,000)")
    ap.add_argument("--repeat", type=int, default=5, help="runs of each measurement; medians are shown (default 5)")
    ap.add_argument("--seed", type=int, default=2024, help="seed of the demand generator")
    ap.add_argument("--workloads", default="price,formula,branching",
                    help="comma-separated subset of: " + ", ".join(workloads.WORKLOADS))
    ap.add_argument("--no-limit", action="store_true", help="skip the C++ limit")
    ap.add_argument("--no-one-worker", action="store_true", help="skip the one-worker child process")
    ap.add_argument("--profile", choices=list(workloads.WORKLOADS),
                    help="only build the workload and run execute_many --repeat times (for perf or callgrind)")
    ap.add_argument("--trivial", action="store_true", help="with --profile: batch the trivial program instead")
    ap.add_argument("--child", choices=list(workloads.WORKLOADS), help=argparse.SUPPRESS)
    ap.add_argument("--child-cpu", type=int, help=argparse.SUPPRESS)
    opts = ap.parse_args(argv)
    if opts.demands < 1 or opts.loop_demands < 1 or opts.repeat < 1:
        ap.error("--demands, --loop-demands and --repeat must be positive")

    if opts.child:
        return child_main(opts)
    if opts.profile:
        return profile_main(opts)

    keys = [k.strip() for k in opts.workloads.split(",") if k.strip()]
    for k in keys:
        if k not in workloads.WORKLOADS:
            ap.error(f"unknown workload {k!r}")

    import quorvel

    opts.workdir = tempfile.mkdtemp(prefix="quorvel-bench-")
    try:
        limit_exe = None if opts.no_limit else compile_limit(opts.workdir)
        ncpu = len(os.sched_getaffinity(0))
        load = os.getloadavg()[0]
        print(f"quorvel benchmark: {opts.demands:,} demands per workload, medians of {opts.repeat} runs, "
              f"{ncpu} CPUs usable (sched_getaffinity), load average {load:.2f}"
              + ("  <-- busy machine: trust the CPU columns more than wall-clock" if load > 0.5 else ""))
        print(f"  module: {os.path.realpath(quorvel._lowlevel.__file__)}")
        if limit_exe:
            print(f"  C++ limit: {LIMIT_COMMAND} (the engine's own decimal rounding, so both round alike)")
        report = Report()
        for k in keys:
            bench_workload(workloads.WORKLOADS[k], opts, limit_exe, report)
    finally:
        shutil.rmtree(opts.workdir, ignore_errors=True)

    if report.verdicts:
        print("\n== targets (price table) ==")
        print(f"  {'':<54} {'wall':>8} {'CPU':>8}")
        for workload, label, wall, cpu, verdict in report.verdicts:
            print(f"  {label.strip():<54} {wall:>8} {cpu:>8}   {verdict}")
    if report.mismatch:
        print("  PRICES DIFFER: see the 'prices, bit for bit' lines above")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
