"""Programs from documents: create_program, matrices from tables, the document schema."""

import datetime as dt
import json
import random

import pytest

import engine_model as em
import quorvel as q
from conftest import SUBSTEPS_IN_MATRIX_ROW, hooks, run_python

D = dt.datetime(2024, 1, 1)


# Documents written from the engine model's programs

def iso_duration(delta):
    micros = delta // dt.timedelta(microseconds=1)
    sign, micros = ("-" if micros < 0 else ""), abs(micros)
    seconds, micros = divmod(micros, 10**6)
    days, seconds = divmod(seconds, 86400)
    return f"{sign}P{days}DT{seconds}.{micros:06d}S"


def typed(value, rng):
    if isinstance(value, tuple):
        return [value[0], value[1]] if rng.random() < 0.5 else {"name": value[0], "id": value[1]}
    if isinstance(value, dt.datetime):
        return {"datetime": value.isoformat()}
    if isinstance(value, dt.timedelta):
        return {"duration": iso_duration(value)}
    return value


def bound(value, convert):
    return None if value is None else convert(value)


BRANCH_PREDICATES = {"validity": "date", "execution": "start_date", "quantity": "quantity",
                     "match_attr": "attribute_is", "attr_in_range": "attribute_in_range"}
CONDITION_SUBJECTS = {"demand_date": "date", "start_date": "start_date", "quantity": "quantity"}


def branch_of(kind, branch, name, rng):
    *operands, proc = branch
    if kind in ("validity", "execution"):
        out = {"from": bound(operands[0], dt.datetime.isoformat), "to": bound(operands[1], dt.datetime.isoformat)}
    elif kind == "quantity":
        out = {"from": operands[0], "to": operands[1]}
    elif kind == "match_attr":
        out = {"attribute": operands[0], "value": typed(operands[1], rng)}
    else:
        out = {"attribute": operands[0], "from": bound(operands[1], lambda v: typed(v, rng)),
               "to": bound(operands[2], lambda v: typed(v, rng))}
    out = {k: v for k, v in out.items() if v is not None or rng.random() < 0.5}  # absent or null: both open
    out["procedure"] = name(proc)
    return out


def conditions_of(row, rng):
    """A row's conditions keyed by subject; several on one subject go under "all"."""
    by_subject = {}
    for kind, *args in row.conditions:
        value = lambda v: v.isoformat() if isinstance(v, dt.datetime) and not kind.startswith("attr") else typed(v, rng)  # noqa: E731
        if kind.startswith("attr"):
            stem, args = f"attributes.{args[0]}", args[1:]
        else:
            stem = CONDITION_SUBJECTS[kind.rsplit("_", 2)[0] if kind.endswith("in_range") else kind.rsplit("_", 1)[0]]
        condition = {"from": value(args[0]), "to": value(args[1])} if kind.endswith("in_range") else value(args[0])
        by_subject.setdefault(stem, []).append(condition)
    out = {}
    for stem, conditions in by_subject.items():
        condition = conditions[0] if len(conditions) == 1 else {"all": conditions}
        if stem.startswith("attributes."):
            out.setdefault("attributes", {})[stem.split(".", 1)[1]] = condition
        else:
            out[stem] = condition
    return out


def model_document(model, rng):
    """The document of a model's program: procedures named after their
    index, in a shuffled order, sometimes as a list."""
    def name(index):
        return f"p{index}"

    procedures = {}
    for index in model.order:
        p = model.procedures[index]
        if isinstance(p, em.Constant):
            spec = {"kind": "constant", "value": p.value}
        elif isinstance(p, em.Undefined):
            spec = {"kind": "undefined", "title": p.title}
        elif isinstance(p, em.GetAttr):
            spec = {"kind": "attribute", "attribute": p.name}
        elif isinstance(p, em.Variable):
            spec = {"kind": "variable", "variable": p.name, "default": p.default}
        elif isinstance(p, (em.SetEnv, em.SetFallback)):
            spec = {"kind": "set_environment" if isinstance(p, em.SetEnv) else "set_fallback",
                    "environment": dict(p.env), "procedure": name(p.proc)}
        elif isinstance(p, (em.Identity, em.Ceil, em.Floor)):
            spec = {"kind": type(p).__name__.lower(), "procedure": name(p.proc)}
        elif isinstance(p, em.Formula):
            spec = {"kind": "formula", "formula": em.render(p.expr), "procedures": [name(s) for s in p.procs]}
        elif isinstance(p, em.Round):
            spec = {"kind": "round", "digits": p.digits, "method": p.method, "procedure": name(p.proc)}
        elif isinstance(p, em.Branching):
            spec = {"kind": "branching", "predicate": BRANCH_PREDICATES[p.kind], "backtrack": p.backtrack,
                    "branches": [branch_of(p.kind, b, name, rng) for b in p.branches]}
            if p.otherwise is not None:
                spec["otherwise"] = name(p.otherwise)
        else:
            spec = {"kind": "matrix", "rows": [
                {"conditions": conditions_of(row, rng), "variables": dict(row.variables),
                 "defaults": dict(row.defaults), "result": row.code()} for row in p.rows]}
        procedures[name(index)] = spec
    names = list(procedures)
    rng.shuffle(names)
    if rng.random() < 0.5:
        listed = [{"name": n, **procedures[n]} for n in names]
        return {"entry": name(model.entry), "procedures": listed}
    return {"entry": name(model.entry), "procedures": {n: procedures[n] for n in names}}


def assert_prices_like(program, model, demands):
    for demand in demands:
        actual, expected = hooks.evaluate(program, demand.build()), model.evaluate(demand)
        assert em.same_outcome(actual, expected), (demand, actual, expected)


GENERATED = [(seed, options) for seed in range(25) for options in (
    {}, {"kinds": ("matrix", "branching", "branching", "formula", "setenv", "setfallback"), "matrix_rows": 6})]


@pytest.mark.parametrize("seed, options", GENERATED)
def test_documents_of_random_programs_price_like_the_programs(seed, options):
    rng = random.Random(seed)
    model = em.random_model(rng, **options)
    document = json.loads(json.dumps(model_document(model, rng)))  # a JSON file's document
    program = q.create_program(document)
    assert_prices_like(program, model, [em.random_demand(rng) for _ in range(40)])
    names = program.procedure_names
    assert sorted(names) == list(range(1, len(names) + 1))
    assert names[program.procedure_index] == document["entry"]
    assert program.copy().procedure_names == names


def test_only_the_procedures_the_entry_reaches_are_built_and_named():
    document = {"entry": "b", "procedures": {
        "unused": {"kind": "identity", "procedure": "a"},
        "b": {"kind": "formula", "formula": "#1 + 1", "procedures": ["a"]},
        "a": {"kind": "constant", "value": 2},
    }}
    program = q.create_program(document)
    assert program.procedure_names == {1: "a", 2: "b"}
    assert program.execute(q.UnitaryDemand.default(), None) == 3.0


def test_yaml_documents_with_native_timestamps():
    yaml = pytest.importorskip("yaml")
    document = yaml.safe_load("""
entry: by_period
procedures:
  by_period:
    kind: branching
    predicate: date
    backtrack: true
    branches:
      - {from: 2024-01-01, to: 2024-07-01 12:00:00, procedure: summer}
    otherwise: fallback
  summer: {kind: constant, value: 2}
  fallback: {kind: constant, value: 1}
""")
    program = q.create_program(document)
    prices = [program.execute(q.UnitaryDemand(d, 1, d, {}), None)
              for d in (dt.datetime(2024, 7, 1, 11), dt.datetime(2024, 7, 1, 12))]
    assert prices == [2.0, 1.0]


@pytest.mark.parametrize("text, value", [
    ("2024-02-29", dt.datetime(2024, 2, 29)),
    ("2024-02-29T13:05", dt.datetime(2024, 2, 29, 13, 5)),
    ("2024-02-29 13:05:09.25", dt.datetime(2024, 2, 29, 13, 5, 9, 250000)),
    ("0001-01-01T00:00:00.000001", dt.datetime(1, 1, 1, 0, 0, 0, 1)),
])
def test_date_times_are_naive_iso_texts(text, value):
    document = {"entry": "m", "procedures": {"m": {"kind": "matrix", "rows": [
        {"conditions": {"date": text}, "result": 1}]}}}
    program = q.create_program(document)
    assert program.execute(q.UnitaryDemand(value, 1, value, {}), None) == 1.0
    assert program.execute(q.UnitaryDemand(value + dt.timedelta(microseconds=1), 1, value, {}), None) is None


@pytest.mark.parametrize("text, value", [
    ("P1D", dt.timedelta(days=1)),
    ("P2W", dt.timedelta(weeks=2)),
    ("PT1H30M", dt.timedelta(minutes=90)),
    ("-PT0.000001S", dt.timedelta(microseconds=-1)),
    ("P1DT2H3M4.5S", dt.timedelta(days=1, hours=2, minutes=3, seconds=4.5)),
])
def test_durations_are_iso_texts(text, value):
    document = {"entry": "b", "procedures": {
        "b": {"kind": "branching", "predicate": "attribute_is",
              "branches": [{"attribute": "lead", "value": {"duration": text}, "procedure": "one"}]},
        "one": {"kind": "constant", "value": 1}}}
    program = q.create_program(document)
    assert program.execute(q.UnitaryDemand(D, 1, D, {"lead": value}), None) == 1.0
    assert program.execute(q.UnitaryDemand(D, 1, D, {"lead": value + dt.timedelta(microseconds=1)}), None) is None


# Malformed documents

def base_document():
    return {"entry": "price", "procedures": {
        "list_price": {"kind": "attribute", "attribute": "list_price"},
        "by_product": {"kind": "matrix", "rows": [
            {"conditions": {"quantity": {"from": 0, "to": 10}, "attributes": {"product": ["catalog", 7]}},
             "variables": {"base": 2}, "result": "base * 3"},
            {"result": 1}]},
        "price": {"kind": "formula", "formula": "#1 * #2", "procedures": ["list_price", "by_product"]},
    }}


def edit(path, value):
    """A change to the base document: set (or, with ..., delete) the item at `path`."""
    def change(document):
        *parents, last = path
        target = document
        for key in parents:
            target = target[key]
        if value is ...:
            del target[last]
        else:
            target[last] = value
        return document
    return change


P = ("procedures",)
ROW0 = P + ("by_product", "rows", 0)
TABLE = {"kind": "matrix", "table": {"lo": [0, 5, None, "x"], "hi": [5, None, None, 9], "price": [1, 2, 3, None]},
         "columns": {"conditions": {"quantity": {"from": "lo", "to": "hi"}}, "result": "price"}}

# (change, exception, message start, whether a schema can tell)
MALFORMED = [
    (lambda d: [d], TypeError, "document: expected a mapping", True),
    (edit(("entry",), ...), ValueError, "document: missing key 'entry'", True),
    (edit(("entyr",), "price"), ValueError, "document: unexpected key 'entyr'", True),
    (edit(("entry",), "nope"), ValueError, "entry: unknown procedure 'nope'", False),
    (edit(P + ("price", "procedures", 1), "nope"), ValueError, "procedures.price.procedures[1]: unknown procedure 'nope'",
     False),
    (edit(P + ("list_price",), {"kind": "identity", "procedure": "price"}), ValueError,
     "procedures.price.procedures[0]: the procedures form a cycle: list_price -> price -> list_price", False),
    (edit(P + ("loop",), {"kind": "ceil", "procedure": "loop"}), ValueError,
     "procedures.loop.procedure: the procedures form a cycle: loop -> loop", False),
    (lambda d: {"entry": "a", "procedures": [{"name": "a", "kind": "constant", "value": 1},
                                             {"name": "a", "kind": "constant", "value": 2}]},
     ValueError, "procedures[1].name: duplicated procedure name 'a'", False),
    (edit(P + ("price", "formula"), "#1 *"), ValueError, "procedures.price.formula: ", False),
    (edit(ROW0 + ("result",), "#1 + 2"), ValueError,
     "procedures.by_product.rows[0].result: " + SUBSTEPS_IN_MATRIX_ROW + "1", False),
    (edit(ROW0 + ("conditions", "quantity", "from"), "ten"), TypeError,
     "procedures.by_product.rows[0].conditions.quantity.from: expected a number, got str", True),
    (edit(ROW0 + ("conditions", "quantity", "to"), ...), ValueError,
     "procedures.by_product.rows[0].conditions.quantity: missing key 'to'", True),
    (edit(ROW0 + ("conditions", "colour"), "red"), ValueError,
     "procedures.by_product.rows[0].conditions.colour: unexpected condition 'colour'", True),
    (edit(ROW0 + ("conditions", "attributes", "product"), ["catalog", -1]), ValueError,
     "procedures.by_product.rows[0].conditions.attributes.product.id: an id must lie in 0 to", True),
    (edit(ROW0 + ("conditions", "attributes", "product"), ["catalog"]), ValueError,
     "procedures.by_product.rows[0].conditions.attributes.product: a reference is a list of two items", True),
    (edit(ROW0 + ("conditions", "attributes", "product"), True), TypeError,
     "procedures.by_product.rows[0].conditions.attributes.product: expected a number, a text", True),
    (edit(ROW0 + ("conditions", "date"), "2024-01-01T00:00:00+01:00"), ValueError,
     "procedures.by_product.rows[0].conditions.date: expected a naive date-time", True),
    (edit(ROW0 + ("conditions", "date"), "2024-02-30"), ValueError,
     "procedures.by_product.rows[0].conditions.date: '2024-02-30' is not a valid date-time", False),
    (edit(ROW0 + ("conditions", "attributes", "lead"), {"duration": "P1M"}), ValueError,
     "procedures.by_product.rows[0].conditions.attributes.lead.duration: expected an ISO 8601 duration", True),
    (edit(ROW0 + ("variables", "base"), "2"), TypeError,
     "procedures.by_product.rows[0].variables.base: expected a number, got str", True),
    (edit(ROW0 + ("result",), ...), ValueError, "procedures.by_product.rows[0]: missing key 'result'", True),
    (edit(P + ("list_price", "kind"), "atribute"), ValueError,
     "procedures.list_price.kind: expected one of 'constant'", True),
    (edit(P + ("list_price", "attribute"), 7), TypeError, "procedures.list_price.attribute: expected a text", True),
    (edit(P + ("r",), {"kind": "round", "digits": 2, "method": "half-up", "procedure": "price"}), ValueError,
     "procedures.r.method: Invalid rounding method half-up", True),
    (edit(P + ("r",), {"kind": "round", "digits": 256, "method": "UP", "procedure": "price"}), ValueError,
     "procedures.r.digits: expected 0 to 255 digits", True),
    (edit(P + ("c",), {"kind": "constant", "value": True}), TypeError, "procedures.c.value: expected a number", True),
    (edit(P + ("c",), {"kind": "constant", "value": 10**400}), ValueError, "procedures.c.value: the number", False),
    (edit(P + ("e",), {"kind": "set_environment", "environment": {"rate": None}, "procedure": "price"}), TypeError,
     "procedures.e.environment.rate: expected a number, got NoneType", True),
    (edit(P + ("b",), {"kind": "branching", "predicate": "colour", "branches": []}), ValueError,
     "procedures.b.predicate: expected one of 'date'", True),
    (edit(P + ("b",), {"kind": "branching", "predicate": "quantity", "branches": [{"from": 1, "procedure": "price"}],
                       "backtrack": 1}), TypeError, "procedures.b.backtrack: expected true or false", True),
    (edit(P + ("b",), {"kind": "branching", "predicate": "attribute_is", "branches": [{"attribute": "a", "procedure": "price"}]}),
     ValueError, "procedures.b.branches[0]: missing key 'value'", True),
    (edit(P + ("m",), {"kind": "matrix", "rows": [], "table": {}}), ValueError, "procedures.m: a matrix has either", True),
    (edit(P + ("m",), {**TABLE, "columns": {"conditions": {"quantity": "qty"}, "result": "price"}}), ValueError,
     "procedures.m.columns.conditions.quantity: no column 'qty' in the table", False),
    (edit(P + ("m",), TABLE), TypeError, "procedures.m.rows[3].conditions.quantity.from: expected a number, got str",
     False),
    (edit(P + ("m",), {**TABLE, "table": {**TABLE["table"], "lo": [0, 5, None, 1]}}), ValueError,
     "procedures.m.rows[1].conditions.quantity: a range needs both bounds or neither", False),
    (edit(P + ("m",), {**TABLE, "table": {"lo": [0, 5, None, 1], "hi": [5, 9, None, 9], "price": [1, 2, 3, None]}}),
     ValueError, "procedures.m.rows[3].result: every row needs a result", False),
    (edit(P + ("m",), {**TABLE, "table": {**TABLE["table"], "lo": [0, 5, None, 1], "hi": [5, 9]}}), ValueError,
     "procedures.m.table.hi: the column has 2 rows, the table 4", False),
    (edit(P + ("m",), {**TABLE, "columns": {"result": "price", "formula": "1"}}), ValueError,
     "procedures.m.columns: expected either 'result'", True),
    (edit(P + ("m",), {**TABLE, "table": [1, 2]}), TypeError, "procedures.m.table: expected a table", True),
]


@pytest.mark.parametrize("change, error, message, schema_tells", MALFORMED)
def test_malformed_documents_are_refused_with_their_place(change, error, message, schema_tells):
    with pytest.raises(error) as info:
        q.create_program(change(base_document()))
    assert str(info.value).startswith(message)


def test_a_formula_syntax_error_carries_the_engines_text():
    with pytest.raises(ValueError) as engine:
        q.Program().add_formula_procedure(1, "#1 *", [])
    with pytest.raises(ValueError) as document:
        q.create_program(edit(P + ("price", "formula"), "#1 *")(base_document()))
    assert str(document.value) == f"procedures.price.formula: {engine.value}"


@pytest.mark.parametrize("change", [
    edit(("entry",), "nope"),
    edit(P + ("list_price",), {"kind": "identity", "procedure": "price"}),
    edit(P + ("price", "formula"), "#1 *"),
    edit(P + ("by_product", "rows", 1, "result"), "(x"),
])
def test_refusals_come_before_anything_is_built(monkeypatch, change):
    import quorvel._document as document_module

    added = []

    class Spy:
        def __init__(self, *args):
            self.program = q.Program()
            self.counted = bool(args)  # the program being built gets a capacity; syntax checks do not

        def __getattr__(self, name):
            if self.counted:
                added.append(name)
            return getattr(self.program, name)

    monkeypatch.setattr(document_module, "Program", Spy)
    with pytest.raises(ValueError):
        q.create_program(change(base_document()))
    assert added == []


# Matrices from tables

def random_table(rng, rows):
    """Columns with missing cells, drawn from the engine model's pools."""
    columns = {name: [] for name in ("day", "qlo", "qhi", "a", "alo", "ahi", "x", "y", "result")}
    for _ in range(rows):
        def maybe(pool):
            return None if rng.random() < 0.3 else rng.choice(pool)
        qlo, alo = maybe(em.QUANTITIES), maybe(em.TYPED_VALUES)
        cells = {
            "day": maybe(em.DATES), "qlo": qlo, "qhi": None if qlo is None else rng.choice(em.QUANTITIES),
            "a": maybe(em.TYPED_VALUES), "alo": alo, "ahi": None if alo is None else rng.choice(em.TYPED_VALUES),
            "x": maybe(em.SMALL_NUMBERS), "y": maybe(em.SMALL_NUMBERS),
            "result": rng.choice(em.SMALL_NUMBERS) if rng.random() < 0.4 else em.render(em.random_formula(rng)),
        }
        for name, value in cells.items():
            columns[name].append(value)
    return columns


MAPPING = {"conditions": {"date": "day", "quantity": {"from": "qlo", "to": "qhi"},
                          "attributes": {"a": "a", "b": {"from": "alo", "to": "ahi"}}},
           "variables": {"x": "x"}, "defaults": {"y": "y"}, "result": "result"}


def row_by_row(columns):
    """The same matrix built through MatrixRow calls, as a user would."""
    matrix = q.MatrixProcedure()
    for i in range(len(columns["result"])):
        row = q.MatrixRow()
        cell = {name: values[i] for name, values in columns.items()}
        if cell["day"] is not None:
            row.add_condition_demand_date_is(cell["day"])
        if cell["qlo"] is not None:
            row.add_condition_quantity_in_range(cell["qlo"], cell["qhi"])
        if cell["a"] is not None:
            row.add_condition_attr_is("a", cell["a"])
        if cell["alo"] is not None:
            row.add_condition_attr_in_range("b", cell["alo"], cell["ahi"])
        if cell["x"] is not None:
            row.add_variable("x", cell["x"])
        if cell["y"] is not None:
            row.add_default("y", cell["y"])
        matrix.add_row(row, cell["result"])
    program = q.Program()
    program.add_matrix_procedure(1, matrix)
    return program


def in_json(columns):
    """The columns as a JSON document holds them."""
    def cell(v):
        if isinstance(v, dt.datetime):
            return v.isoformat()
        return v
    out = {name: [cell(v) for v in values] for name, values in columns.items()}
    out["a"] = [typed(v, random.Random(0)) if v is not None else None for v in columns["a"]]
    out["alo"] = [typed(v, random.Random(1)) if v is not None else None for v in columns["alo"]]
    out["ahi"] = [typed(v, random.Random(2)) if v is not None else None for v in columns["ahi"]]
    return json.loads(json.dumps(out))


@pytest.mark.parametrize("seed", range(12))
def test_a_matrix_from_a_table_prices_like_the_same_rows_added_one_by_one(seed):
    rng = random.Random(seed)
    columns = random_table(rng, rng.randint(0, 60))
    expected = row_by_row(columns)
    demands = [em.random_demand(rng) for _ in range(60)]
    tables = [columns, in_json(columns)]
    for table in tables:
        program = q.create_program({"entry": "m", "procedures": {"m": {"kind": "matrix", "table": table,
                                                                        "columns": MAPPING}}})
        for demand in demands:
            assert em.same_outcome(hooks.evaluate(program, demand.build()), hooks.evaluate(expected, demand.build())), demand


def price_list_columns():
    return {
        "product": ["A", "A", "B", None],
        "min_qty": [0.0, 10.0, 0.0, None],
        "max_qty": [10.0, 1e9, 1e9, None],
        "valid_from": [D, D, D, None],
        "valid_to": [dt.datetime(2025, 1, 1)] * 3 + [None],
        "supplier_id": [1, 1, 2, None],
        "base": [10.0, 9.0, 20.0, None],
        "price": ["base * vat", "base * vat", "base * vat - 1", "99"],
    }


PRICE_LIST_MAPPING = {
    "conditions": {"attributes": {"product": "product", "supplier": {"column": "supplier_id", "reference": "partner"}},
                   "quantity": {"from": "min_qty", "to": "max_qty"},
                   "date": {"from": "valid_from", "to": "valid_to"}},
    "variables": {"base": "base"},
    "defaults": {"vat": "base"},  # a column may serve twice
    "result": "price",
}


def price_list_prices(table):
    program = q.create_program({"entry": "vat", "procedures": {
        "vat": {"kind": "set_environment", "environment": {"vat": 1.5}, "procedure": "m"},
        "m": {"kind": "matrix", "table": table, "columns": PRICE_LIST_MAPPING}}})
    demands = [q.UnitaryDemand(D, quantity, D, {"product": product, "supplier": ("partner", supplier)})
               for product, quantity, supplier in
               (("A", 5, 1), ("A", 10, 1), ("B", 3, 2), ("B", 3, 1), ("C", 1, 1), ("A", 5, 2))]
    return program.execute_many(demands, None)


EXPECTED_PRICES = [15.0, 13.5, 29.0, 99.0, 99.0, 99.0]


def test_a_price_list_from_a_mapping_of_columns():
    assert price_list_prices(price_list_columns()) == EXPECTED_PRICES


def encoded(arrow):
    """The table with its product column dictionary-encoded."""
    return arrow.set_column(0, "product", arrow.column("product").dictionary_encode())


@pytest.mark.parametrize("make", ["pyarrow table", "pyarrow record batch", "pyarrow arrays", "chunked",
                                  "dictionary column", "dictionary with duplicates", "dictionaries per batch",
                                  "pandas", "numpy columns",
                                  "polars", "polars categorical"])
def test_a_price_list_from_arrow_and_pandas_tables(make):
    columns = price_list_columns()
    if make.startswith("polars"):
        pl = pytest.importorskip("polars")
        table = pl.DataFrame(columns)
        if make == "polars categorical":
            table = table.with_columns(pl.col("product").cast(pl.Categorical))
    elif make == "numpy columns":
        np = pytest.importorskip("numpy")
        table = {**columns, "base": np.array([10.0, 9.0, 20.0, np.nan]), "min_qty": np.array(columns["min_qty"], object)}
        table["base"] = np.array(columns["base"], dtype=object)
    elif make == "pandas":
        pd = pytest.importorskip("pandas")
        pytest.importorskip("pyarrow")
        table = pd.DataFrame(columns)
    else:
        pa = pytest.importorskip("pyarrow")
        arrow = pa.table(columns)
        table = {"pyarrow table": arrow,
                 "pyarrow record batch": arrow.to_batches()[0] if arrow.num_rows else arrow,
                 "pyarrow arrays": {name: arrow.column(name).combine_chunks() for name in columns},
                 "chunked": pa.concat_tables([arrow.slice(0, 1), arrow.slice(1)]),
                 "dictionary column": encoded(arrow),
                 # Entries repeated in a dictionary, and one that no row uses.
                 "dictionary with duplicates": arrow.set_column(0, "product", pa.DictionaryArray.from_arrays(
                     pa.array([0, 3, 1, None], pa.int8()), pa.array(["A", "B", "C", "A"]))),
                 "dictionaries per batch": pa.concat_tables([encoded(arrow.slice(0, 2)), encoded(arrow.slice(2))]),
                 }[make]
    assert price_list_prices(table) == EXPECTED_PRICES


def test_a_price_list_from_an_arrow_stream_without_pyarrow():
    # Only __arrow_c_stream__, in an interpreter where pyarrow cannot be imported.
    pytest.importorskip("polars")
    done = run_python("""
        import sys
        sys.modules["pyarrow"] = None
        import datetime as dt
        import polars as pl
        import quorvel as q

        class Stream:
            def __init__(self, frame):
                self.frame = frame
            def __arrow_c_stream__(self, requested_schema=None):
                return self.frame.__arrow_c_stream__(requested_schema)

        D = dt.datetime(2024, 1, 1)
        table = Stream(pl.DataFrame({"product": ["A", "B", None], "min_qty": [0, 0, None], "max_qty": [10, 10, None],
                                     "since": [D, D, None], "price": ["2 * vat", "3", "99"]}))
        program = q.create_program({"entry": "vat", "procedures": {
            "vat": {"kind": "set_environment", "environment": {"vat": 1.5}, "procedure": "m"},
            "m": {"kind": "matrix", "table": table, "columns": {
                "conditions": {"attributes": {"product": "product"}, "quantity": {"from": "min_qty", "to": "max_qty"},
                               "date": "since"},
                "result": "price"}}}})
        demands = [q.UnitaryDemand(D, quantity, D, {"product": product})
                   for product, quantity in (("A", 5), ("B", 5), ("A", 10), ("C", 1))]
        print(program.execute_many(demands, None), "pyarrow" in sys.modules and sys.modules["pyarrow"] is not None)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["[3.0,", "3.0,", "99.0,", "99.0]", "False"]


@pytest.mark.parametrize("encoded", [False, True], ids=["plain", "dictionary-encoded"])
@pytest.mark.parametrize("id_type", ["uint64", "int64"])
def test_ids_of_an_arrow_column_are_exact(encoded, id_type):
    # Ids past 2**53, which a float would round to one another.
    pa = pytest.importorskip("pyarrow")
    big = 2**60
    ids = pa.array([big + 1, big + 3, big + 1], getattr(pa, id_type)())
    table = pa.table({"supplier": ids.dictionary_encode() if encoded else ids, "price": [1.0, 3.0, 5.0]})
    program = q.create_program({"entry": "m", "procedures": {"m": {"kind": "matrix", "table": table, "columns": {
        "conditions": {"attributes": {"supplier": {"column": "supplier", "reference": "partner"}}}, "result": "price"}}}})
    prices = [program.execute(q.UnitaryDemand(D, 1, D, {"supplier": ("partner", big + n)}), None) for n in range(5)]
    assert prices == [None, 1.0, None, 3.0, None]


def test_an_arrow_bool_column_gives_numbers_as_execute_table_reads_them():
    pa = pytest.importorskip("pyarrow")
    table = pa.table({"on": pa.array([True, False, None]), "qty": [1.0, 2.0, 3.0]})
    program = q.create_program({"entry": "m", "procedures": {"m": {"kind": "matrix", "table": table, "columns": {
        "conditions": {"quantity": "qty"}, "defaults": {"flag": "on"}, "formula": "flag * 10 + 1"}}}})
    assert [program.execute(q.UnitaryDemand(D, n, D, {}), None) for n in (1, 2, 3)] == [11.0, 1.0, None]


ARROW_REFUSED = [
    # (change of the columns, given pyarrow; exception; message start)
    (lambda c, pa: c.update(valid_from=pa.array(c["valid_from"], pa.timestamp("us", "UTC"))),
     ValueError, "procedures.m.columns.conditions.date.from: column 'valid_from' has type timestamp[us, tz=UTC], "
                 "which cannot be priced: a timestamp with a time zone"),
    (lambda c, pa: c.update(base=[[1.0], [2.0], None, None]), ValueError,
     "procedures.m.columns.variables.base: column 'base' has type list, which cannot be priced"),
    (lambda c, pa: c.update(max_qty=[10.0, None, 1e9, None]), ValueError,
     "procedures.m.rows[1].conditions.quantity: a range needs both bounds or neither"),
    (lambda c, pa: c.update(price=["base * vat", None, "1", "2"]), ValueError, "procedures.m.rows[1].result: every row needs a result"),
    (lambda c, pa: c.update(min_qty=["0", "10", "0", None]), TypeError,
     "procedures.m.rows[0].conditions.quantity.from: expected a number, got str"),
    (lambda c, pa: c.update(price=["base * vat", "#1", "1", "2"]), ValueError, "procedures.m.rows[1].result: "),
    (lambda c, pa: c.pop("supplier_id"), ValueError,
     "procedures.m.columns.conditions.attributes.supplier: no column 'supplier_id' in the table; it has 'product'"),
]


@pytest.mark.parametrize("change, error, message", ARROW_REFUSED)
def test_refusals_of_an_arrow_table_name_their_place(change, error, message):
    pa = pytest.importorskip("pyarrow")
    columns = price_list_columns()
    change(columns, pa)
    with pytest.raises(error) as info:
        price_list_prices(pa.table(columns))
    assert str(info.value).startswith(message), info.value


def test_a_matrix_of_one_formula_from_a_table():
    table = {"qty": [1.0, 2.0], "base": [3.0, 4.0]}
    program = q.create_program({"entry": "m", "procedures": {"m": {"kind": "matrix", "table": table, "columns": {
        "conditions": {"quantity": "qty"}, "variables": {"base": "base"}, "formula": "base * 2"}}}})
    assert [program.execute(q.UnitaryDemand(D, n, D, {}), None) for n in (1, 2, 3)] == [6.0, 8.0, None]


@pytest.mark.parametrize("cells, results, error, message", [
    ([("quantity_is", None, ((bytes(8), [1.0]),))], (bytes(8), [1.0]), TypeError, "argument 'cells': row codes"),
    ([("quantity_is", None, ((memoryview(bytes(16)).cast("q"), [1.0]),))], (memoryview(bytes(8)).cast("q"), [1.0]),
     ValueError, "a column of row codes does not have one code per row"),
    ([("quantity_is", None, ((memoryview(bytes([7] + [0] * 7)).cast("q"), [1.0]),))],
     (memoryview(bytes(8)).cast("q"), [1.0]), ValueError, "row 0: code 7 is past the column's 1 values"),
    ([("colour_is", None, ((memoryview(bytes(8)).cast("q"), [1.0]),))], (memoryview(bytes(8)).cast("q"), [1.0]),
     ValueError, "unknown cell kind 'colour_is'"),
    ([("attr_is", None, ((memoryview(bytes(8)).cast("q"), [1.0]),))], (memoryview(bytes(8)).cast("q"), [1.0]),
     ValueError, "attribute and variable cells need a name"),
    ([("quantity_in_range", None, ((memoryview(bytes(8)).cast("q"), [1.0]),))],
     (memoryview(bytes(8)).cast("q"), [1.0]), ValueError, "a range cell has two columns"),
    ([], (memoryview(bytes(8)).cast("q"), ["#2"]), ValueError, SUBSTEPS_IN_MATRIX_ROW + "2"),
    ([], (memoryview(b"\xff" * 8).cast("q"), [1.0]), ValueError, "row 0 has no result"),
    ([("quantity_is", None, ((memoryview(bytes(8)).cast("q"), ["x"]),))], (memoryview(bytes(8)).cast("q"), [1.0]),
     TypeError, "argument 'cells'"),
])
def test_encoded_rows_refuse_bad_columns_and_add_nothing(cells, results, error, message):
    matrix = q.MatrixProcedure()
    matrix.add_row(q.MatrixRow(), 5)
    with pytest.raises(error) as info:
        matrix.add_encoded_rows(1, cells, results)
    assert str(info.value).startswith(message)
    program = q.Program()
    program.add_matrix_procedure(1, matrix)
    assert program.execute(q.UnitaryDemand.default(), None) == 5.0  # the one row added before


def test_encoded_rows_take_32_bit_codes_and_copy_their_values():
    from array import array

    codes, values = array("i", [1, 0, -1]), [2.0, 7.0]
    matrix = q.MatrixProcedure()
    matrix.add_encoded_rows(3, [("quantity_is", None, ((codes, values),))], (array("q", [0, 0, 0]), [4.0]))
    values[0] = 99.0
    program = q.Program()
    program.add_matrix_procedure(1, matrix)
    # row 0 tests quantity 7, row 1 quantity 2, row 2 has no condition
    assert [program.execute(q.UnitaryDemand(D, n, D, {}), None) for n in (7, 2, 3)] == [4.0, 4.0, 4.0]


# The schema

def validator():
    jsonschema = pytest.importorskip("jsonschema")
    schema = q.document_schema()
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


@pytest.mark.parametrize("seed", range(20))
def test_the_schema_accepts_every_generated_document(seed):
    rng = random.Random(seed)
    document = json.loads(json.dumps(model_document(em.random_model(rng, matrix_rows=6), rng)))
    errors = list(validator().iter_errors(document))
    assert errors == []


def test_the_schema_accepts_tables_given_as_columns():
    document = {"entry": "m", "procedures": {"m": {"kind": "matrix", "table": in_json(random_table(random.Random(3), 9)),
                                                   "columns": MAPPING}}}
    assert list(validator().iter_errors(document)) == []


@pytest.mark.parametrize("change, error, message, schema_tells", [m for m in MALFORMED if m[3]])
def test_the_schema_rejects_what_it_can_tell(change, error, message, schema_tells):
    assert not validator().is_valid(change(base_document()))


def test_document_schema_is_a_fresh_copy():
    schema = q.document_schema()
    schema["title"] = "changed"
    assert q.document_schema()["title"] != "changed"


def test_naming_procedures():
    program = q.Program()
    assert program.procedure_names == {}
    program.add_constant_procedure(1, 2.0)
    program.add_identity_procedure(5, 1)
    program.name_procedures({1: "two", 5: "same"})
    copied = program.copy()
    program.name_procedures({5: "entry"})
    assert program.procedure_names == {1: "two", 5: "entry"}
    assert copied.procedure_names == {1: "two", 5: "same"}  # a copy keeps the names it had


@pytest.mark.parametrize("names, error, message", [
    ({1: "one", 7: "seven"}, ValueError, "Missing procedure index 7"),
    ({1: 2}, TypeError, "argument 'names'"),
    ({-1: "x"}, OverflowError, None),
    ([(1, "one")], TypeError, "argument 'names'"),
])
def test_naming_refuses_unknown_procedures_and_wrong_types_and_keeps_the_names(names, error, message):
    program = q.Program()
    program.add_constant_procedure(1, 2.0)
    program.name_procedures({1: "before"})
    with pytest.raises(error, match=message):
        program.name_procedures(names)
    assert program.procedure_names == {1: "before"}
