"""The benchmark workloads: each builds its program, its demands and the file
that hands the same demands (and the data of the program) to the C++ limit.

Everything is drawn from a seeded generator, so the parent process and the
one-worker child build exactly the same programs and demands.

Only this module imports quorvel, and only inside functions, so that a child
can restrict its CPUs before the package (and its worker pool) is loaded.
"""

import datetime as dt
import random
import struct
from array import array

EPOCH = dt.datetime(1970, 1, 1)

# Workload numbers shared with limit.cpp.
PRICE_TABLE, FORMULA_HEAVY, WIDE_BRANCHING = 0, 1, 2
MAGIC = b"QVBENCH1"


def _seconds(d):
    return (d - EPOCH) // dt.timedelta(seconds=1)

def shared_dates(base, offsets, step):
    """base + offset * step for each offset, one datetime object per distinct offset."""
    made = {}
    for n in offsets:
        if n not in made:
            made[n] = base + n * step
    return [made[n] for n in offsets]



class _Writer:
    """Little-endian binary records for limit.cpp's reader."""

    def __init__(self, workload, count):
        self.parts = [MAGIC, struct.pack("<IQ", workload, count)]

    def u8(self, v):
        self.parts.append(struct.pack("<B", v))

    def u32(self, v):
        self.parts.append(struct.pack("<I", v))

    def u64(self, v):
        self.parts.append(struct.pack("<Q", v))

    def i64(self, v):
        self.parts.append(struct.pack("<q", v))

    def f64(self, v):
        self.parts.append(struct.pack("<d", v))

    def text(self, s):
        b = s.encode()
        self.u32(len(b))
        self.parts.append(b)

    def texts(self, items):
        self.u32(len(items))
        for s in items:
            self.text(s)

    def column(self, typecode, values):
        a = array(typecode, values)
        assert a.itemsize == {"b": 1, "B": 1, "q": 8, "Q": 8, "d": 8}[typecode]
        self.parts.append(a.tobytes())

    def save(self, path):
        with open(path, "wb") as f:
            for p in self.parts:
                f.write(p)


# --------------------------------------------------------------------------
# The price table
# --------------------------------------------------------------------------
#
# entry   round(2, HALF-UP) of
#         "#1 * #2" over
#           #1: backtracking validity branching
#                 period 0  [2023-01-01, 2024-07-01)  setenv {vat 1.2}               -> matrix 0
#                 period 1  [2024-01-01, 2025-07-01)  setenv {vat 1.2, discount .02} -> matrix 1
#                 period 2  [2022-01-01, 2026-01-01)  setenv {vat 1.19}              -> matrix 2
#                 otherwise                                                          -> list price 99
#           #2: attribute "factor"
#
# Each matrix has 200 rows: 50 products x 2 quantity bands x 2 tier bands,
# ordered by product. Row conditions, in order: product is ("catalog", id);
# quantity in [lo, hi); tier in [lo, hi) (texts). Row result
# "base * (1 - discount) * vat", with the row variable base and the row
# default discount (which a period binding discount overrides).
#
# The periods overlap and cover different products, and some quantities,
# tiers and product namespaces match no row at all, so many demands fall
# through a whole matrix and make the branching try its next period.

PT_PERIODS = [
    # start, end, environment, first product of the matrix
    (dt.datetime(2023, 1, 1), dt.datetime(2024, 7, 1), {"vat": 1.2}, 1),
    (dt.datetime(2024, 1, 1), dt.datetime(2025, 7, 1), {"vat": 1.2, "discount": 0.02}, 16),
    (dt.datetime(2022, 1, 1), dt.datetime(2026, 1, 1), {"vat": 1.19}, 31),
]
PT_PRODUCTS_PER_MATRIX = 50
PT_QUANTITY_BANDS = [(0.0, 10.0, 0.0), (10.0, 100.0, 0.05)]  # lo, hi, default discount
PT_TIER_BANDS = [("a", "m", 1.0), ("m", "t", 0.92)]  # lo, hi, price multiplier
PT_LIST_PRICE = 99.0
PT_NAMESPACES = ["catalog", "legacy"]
PT_TIERS = ["bronze", "gold", "platinum", "silver", "vip"]
PT_QUANTITIES = [1.0, 3.0, 8.0, 12.0, 25.0, 60.0, 150.0]
PT_FACTORS = [1.0, 0.9, 1.1, 0.95, 1.25]
PT_REGIONS = ["EU", "US", "APAC", "LATAM"]
PT_CHANNELS = ["web", "store", "partner"]


def _pt_rows(period_number, first_product, products=PT_PRODUCTS_PER_MATRIX):
    rows = []
    for p in range(first_product, first_product + products):
        for qlo, qhi, discount in PT_QUANTITY_BANDS:
            for tlo, thi, tier_factor in PT_TIER_BANDS:
                base = round((10.0 + 0.37 * p + 1.5 * period_number) * tier_factor, 4)
                rows.append(("catalog", p, qlo, qhi, tlo, thi, base, discount))
    return rows


def price_table_rows(products_per_matrix=PT_PRODUCTS_PER_MATRIX):
    """The rows of each period's matrix: (namespace, product, quantity from,
    quantity to, tier from, tier to, base, discount)."""
    return [_pt_rows(number, first, products_per_matrix) for number, (_, _, _, first) in enumerate(PT_PERIODS)]


def build_price_table(program, products_per_matrix=PT_PRODUCTS_PER_MATRIX, rows=None):
    """The price table, from `rows` (price_table_rows) when given. Each of its
    three matrices has 4 rows per product, so 8,334 products per matrix make
    100,008 rows in all."""
    from quorvel import ExternalObject, MatrixProcedure, MatrixRow

    if rows is None:
        rows = price_table_rows(products_per_matrix)
    branches = []
    index = 1
    for (start, end, env, _), period_rows in zip(PT_PERIODS, rows):
        matrix = MatrixProcedure()
        for ns, pid, qlo, qhi, tlo, thi, base, discount in period_rows:
            row = MatrixRow()
            row.add_condition_attr_is("product", ExternalObject(ns, pid))
            row.add_condition_quantity_in_range(qlo, qhi)
            row.add_condition_attr_in_range("tier", tlo, thi)
            row.add_variable("base", base)
            row.add_default("discount", discount)
            matrix.add_row(row, "base * (1 - discount) * vat")
        program.add_matrix_procedure(index, matrix)
        program.add_setenv_procedure(index + 1, env, index)
        branches.append((start, end, index + 1))
        index += 2
    program.add_constant_procedure(90, PT_LIST_PRICE)
    program.add_branching_procedure_with_validity_pred(91, branches, 90, True)
    program.add_getattr_procedure(92, "factor")
    program.add_formula_procedure(93, "#1 * #2", [91, 92])
    program.add_round_procedure(94, 2, "HALF-UP", 93)


def price_table_specs(count, seed):
    """Columns of plain numbers from which both the Python demands and the
    C++ limit's file are made."""
    rng = random.Random(seed)
    first_day = dt.datetime(2023, 1, 1)
    days = (dt.datetime(2025, 10, 1) - first_day).days
    c = {}
    c["when"] = [rng.randrange(days * 24) for _ in range(count)]  # hours since first_day
    c["quantity"] = rng.choices(range(len(PT_QUANTITIES)), weights=[20, 20, 20, 15, 10, 10, 5], k=count)
    c["namespace"] = rng.choices([0, 1], weights=[97, 3], k=count)
    c["product"] = [rng.randint(1, 65) if rng.random() < 0.9 else rng.randint(66, 90) for _ in range(count)]
    c["tier"] = rng.choices(range(-1, len(PT_TIERS)), weights=[2, 26, 26, 21, 21, 4], k=count)
    c["factor"] = rng.choices(range(-1, len(PT_FACTORS)), weights=[1, 40, 20, 20, 10, 9], k=count)
    c["region"] = rng.choices(range(len(PT_REGIONS)), k=count)
    c["channel"] = rng.choices(range(len(PT_CHANNELS)), k=count)
    c["customer"] = [rng.randrange(5000) for _ in range(count)]
    c["first_day"] = first_day
    return c


def price_table_args(c):
    """The constructor arguments of each demand: (date, quantity, start_date, attrs)."""
    first_day = c["first_day"]
    args = []
    for i, date in enumerate(shared_dates(first_day, c["when"], dt.timedelta(hours=1))):
        attrs = {
            "product": (PT_NAMESPACES[c["namespace"][i]], c["product"][i]),
            "region": PT_REGIONS[c["region"][i]],
            "channel": PT_CHANNELS[c["channel"][i]],
            "customer": ("partner", c["customer"][i]),
        }
        if c["tier"][i] >= 0:
            attrs["tier"] = PT_TIERS[c["tier"][i]]
        if c["factor"][i] >= 0:
            attrs["factor"] = PT_FACTORS[c["factor"][i]]
        args.append((date, PT_QUANTITIES[c["quantity"][i]], date, attrs))
    return args


def price_table_file(c, path):
    n = len(c["when"])
    w = _Writer(PRICE_TABLE, n)
    w.u32(len(PT_PERIODS))
    for number, (start, end, env, first) in enumerate(PT_PERIODS):
        rows = _pt_rows(number, first)
        w.i64(_seconds(start))
        w.i64(_seconds(end))
        w.f64(env["vat"])
        w.u8(1 if "discount" in env else 0)
        w.f64(env.get("discount", 0.0))
        w.u32(len(rows))
        for ns, pid, qlo, qhi, tlo, thi, base, discount in rows:
            w.text(ns)
            w.u64(pid)
            w.f64(qlo)
            w.f64(qhi)
            w.text(tlo)
            w.text(thi)
            w.f64(base)
            w.f64(discount)
    w.f64(PT_LIST_PRICE)
    w.texts(PT_NAMESPACES)
    w.texts(PT_TIERS)
    first = _seconds(c["first_day"])
    w.column("q", (first + 3600 * h for h in c["when"]))
    w.column("d", (PT_QUANTITIES[q] for q in c["quantity"]))
    w.column("B", c["namespace"])
    w.column("Q", c["product"])
    w.column("b", c["tier"])
    w.column("B", (f >= 0 for f in c["factor"]))
    w.column("d", (PT_FACTORS[f] if f >= 0 else 0.0 for f in c["factor"]))
    w.save(path)


# --------------------------------------------------------------------------
# The formula-heavy program
# --------------------------------------------------------------------------
#
# 20 sub-procedures: 10 attributes a0..a9, 4 variables with defaults (two
# bound by the enclosing set-environment), 4 small formulas over the
# attributes and 2 constants; one formula of 60 binary operators over all
# of them and the variables x, y, z; a set-environment around it and a
# HALF-UP rounding to 2 digits. limit.cpp spells out the same arithmetic.

FH_SUBFORMULAS = [
    ("#1 * 1.05 + #2", [1, 2]),
    ("(#1 - #2) / 3.0", [3, 4]),
    ("#1 * #1 - #2", [5, 6]),
    ("-#1 + 2.0 * #2", [7, 8]),
]
FH_VARIABLES = [("rate", 1.0), ("markup", 0.1), ("fee", 2.5), ("scale", 1.0)]
FH_CONSTANTS = [0.75, 12.0]
FH_ENVIRONMENT = {"x": 1.25, "y": 3.5, "z": 0.8, "rate": 1.07, "fee": 3.0}
FH_FORMULA = (
    "(#1 + #2 * x) * (#3 - #4 / y)"
    " + (#5 * #6 - #7) / (#8 + 1.5)"
    " - (#9 + #10) * z * 0.5"
    " + #11 * (#12 + #13 * #14) - #15 / (#16 + 2.0)"
    " + (#17 - #18) * (#19 + #20) / (x + y + z)"
    " - ((#1 - #3) * (#5 - #7) + (#2 - #4) * (#6 - #8)) / 100.0"
    " + (#9 * 0.01 + #10 * 0.02 + #11 * 0.03) * (#12 - #13 + #14)"
    " + (#15 + #16 + #17 + #18) / 4.0 * (1.0 + #19 / #20)"
    " - (x * y - z) * (#1 + #2) / 50.0"
)
FH_ATTRIBUTES = 10


def formula_operator_count():
    # Every + - * / of FH_FORMULA is binary: it has no unary minus.
    return sum(FH_FORMULA.count(op) for op in "+-*/")


def build_formula_heavy(program):
    subs = []
    index = 1
    for a in range(FH_ATTRIBUTES):
        program.add_getattr_procedure(index, f"a{a}")
        subs.append(index)
        index += 1
    for name, default in FH_VARIABLES:
        program.add_varname_procedure(index, name, default)
        subs.append(index)
        index += 1
    for code, refs in FH_SUBFORMULAS:
        program.add_formula_procedure(index, code, refs)
        subs.append(index)
        index += 1
    for value in FH_CONSTANTS:
        program.add_constant_procedure(index, value)
        subs.append(index)
        index += 1
    assert len(subs) == 20
    program.add_formula_procedure(30, FH_FORMULA, subs)
    program.add_setenv_procedure(31, FH_ENVIRONMENT, 30)
    program.add_round_procedure(32, 2, "HALF-UP", 31)


def formula_heavy_specs(count, seed):
    rng = random.Random(seed + 1)
    c = {"values": [round(rng.uniform(1.0, 100.0), 2) for _ in range(count * FH_ATTRIBUTES)]}
    c["when"] = [rng.randrange(1500) for _ in range(count)]
    c["quantity"] = [float(rng.randint(1, 50)) for _ in range(count)]
    return c


def formula_heavy_args(c):
    v = c["values"]
    names = [f"a{a}" for a in range(FH_ATTRIBUTES)]
    args = []
    for i, date in enumerate(shared_dates(dt.datetime(2022, 1, 1), c["when"], dt.timedelta(days=1))):
        row = v[i * FH_ATTRIBUTES:(i + 1) * FH_ATTRIBUTES]
        attrs = dict(zip(names, row))
        attrs["product"] = ("catalog", i % 977)
        args.append((date, c["quantity"][i], date, attrs))
    return args


def formula_heavy_file(c, path):
    n = len(c["when"])
    w = _Writer(FORMULA_HEAVY, n)
    w.column("d", c["values"])
    w.save(path)


# --------------------------------------------------------------------------
# The wide branching procedure
# --------------------------------------------------------------------------
#
# One plain branching procedure of 1000 match-attribute branches on the text
# attribute "sku", each to its own constant price, and an otherwise branch.
# A tenth of the demands name a sku that no branch lists, a few have none.

WB_BRANCHES = 1000
WB_OTHERWISE_PRICE = 1.0


def wb_sku(i):
    return f"SKU-{i:05d}"


def wb_price(i):
    return 5.0 + 0.25 * i


def build_wide_branching(program):
    branches = []
    for i in range(WB_BRANCHES):
        program.add_constant_procedure(i + 1, wb_price(i))
        branches.append(("sku", wb_sku(i), i + 1))
    program.add_constant_procedure(WB_BRANCHES + 1, WB_OTHERWISE_PRICE)
    program.add_branching_procedure_with_match_attr_pred(WB_BRANCHES + 2, branches, WB_BRANCHES + 1, False)


def wide_branching_specs(count, seed):
    rng = random.Random(seed + 2)
    c = {}
    c["sku"] = [rng.randrange(WB_BRANCHES * 11 // 10) if rng.random() >= 0.02 else -1 for _ in range(count)]
    c["when"] = [rng.randrange(1500) for _ in range(count)]
    c["quantity"] = [float(rng.randint(1, 50)) for _ in range(count)]
    return c


def wide_branching_args(c):
    base = dt.datetime(2022, 1, 1)
    args = []
    for i, date in enumerate(shared_dates(base, c["when"], dt.timedelta(days=1))):
        attrs = {"region": PT_REGIONS[i % 4], "customer": ("partner", i % 5000)}
        if c["sku"][i] >= 0:
            attrs["sku"] = wb_sku(c["sku"][i])
        args.append((date, c["quantity"][i], date, attrs))
    return args


def wide_branching_file(c, path):
    n = len(c["sku"])
    w = _Writer(WIDE_BRANCHING, n)
    w.texts([wb_sku(i) for i in range(WB_BRANCHES)])
    w.column("d", (wb_price(i) for i in range(WB_BRANCHES)))
    w.f64(WB_OTHERWISE_PRICE)
    skus = sorted({s for s in c["sku"] if s >= 0})
    w.texts([wb_sku(s) for s in skus])
    position = {s: k for k, s in enumerate(skus)}
    w.column("q", (position[s] if s >= 0 else -1 for s in c["sku"]))
    w.save(path)


# --------------------------------------------------------------------------

class Workload:
    def __init__(self, key, title, build, specs, args, write_file):
        self.key, self.title = key, title
        self._build, self._specs, self._args, self._write_file = build, specs, args, write_file

    def program(self):
        from quorvel import Program

        p = Program()
        self._build(p)
        return p

    def specs(self, count, seed):
        return self._specs(count, seed)

    def demand_args(self, specs):
        return self._args(specs)

    def write_limit_file(self, specs, path):
        self._write_file(specs, path)


WORKLOADS = {
    "price": Workload(
        "price",
        "price table: backtracking validity branching over 3 periods x 200-row matrices, factor, HALF-UP",
        build_price_table, price_table_specs, price_table_args, price_table_file),
    "formula": Workload(
        "formula",
        f"formula-heavy: 20 sub-procedures, one formula of {formula_operator_count()} operators, HALF-UP",
        build_formula_heavy, formula_heavy_specs, formula_heavy_args, formula_heavy_file),
    "branching": Workload(
        "branching",
        f"wide branching: {WB_BRANCHES} match-attribute branches on a text attribute",
        build_wide_branching, wide_branching_specs, wide_branching_args, wide_branching_file),
}


def trivial_program():
    """Entry = a constant: a batch over it is the batch's own overhead."""
    from quorvel import Program

    p = Program()
    p.add_constant_procedure(1, 1.0)
    return p
