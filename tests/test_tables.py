"""Program.execute_table: a columnar table priced row by row must give, bit for bit,
what execute_many gives for the same rows built as UnitaryDemands.

Arrow tables are built with pyarrow (and read again through polars and pandas where
installed); the dict input needs nothing but numpy for its arrays. Expected prices are
always computed from the rows as the consumer sees them: pyarrow reads any producer
through the same PyCapsule interface, and ``to_pylist`` gives its Python values.
"""

import collections
import contextlib
import datetime as dt
import inspect
import math
import os
import random
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import engine_model as em
import quorvel as q
from conftest import unpriced_program

np = pytest.importorskip("numpy")
SETTINGS = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
SEEDS = st.integers(0, 2**64 - 1)
FIELDS = ("date", "quantity", "start_date")
NAN_BITS = struct.pack("<d", math.nan)


def bits(x):
    return struct.pack("<d", x)


def attribute_program():
    """Returns attribute "x" doubled: the smallest program that reads a column."""
    p = q.Program()
    p.add_getattr_procedure(1, "x")
    p.add_constant_procedure(2, 2.0)
    p.add_formula_procedure(3, "#1 * #2", [1, 2])
    return p


def typed(value):
    """A Python value of an Arrow row as the typed value UnitaryDemand takes."""
    if isinstance(value, dict):  # a struct row: a reference, its string field the name
        (name,) = [v for k, v in value.items() if k in ("name", "ns", "n")]
        (id_,) = [v for k, v in value.items() if k == "id"]
        return None if name is None or id_ is None else (name, id_)
    if isinstance(value, dt.datetime):
        return value
    if isinstance(value, dt.date):
        return dt.datetime(value.year, value.month, value.day)
    return value


def row_demand(row, fields=FIELDS):
    """The UnitaryDemand of a row (a dict of Python values), or None when a field is null."""
    date, quantity, start = (typed(row[f]) for f in fields)
    if date is None or quantity is None or start is None:
        return None
    attrs = {k: typed(v) for k, v in row.items() if k not in fields and typed(v) is not None}
    return q.UnitaryDemand(date, float(quantity), start, attrs)


def expected_prices(program, rows, fields=FIELDS):
    """execute_many over the rows (dicts of Python values); NaN where a field is null."""
    demands, positions = [], []
    for i, row in enumerate(rows):
        demand = row_demand(row, fields)
        if demand is not None:
            demands.append(demand)
            positions.append(i)
    prices = [math.nan] * len(rows)
    for i, price in zip(positions, program.execute_many(demands, None)):
        prices[i] = math.nan if price is None else price
    return prices, {i for i in range(len(rows)) if i not in positions or prices[i] is None}


def assert_same_prices(result, expected):
    assert len(result) == len(expected)
    assert [bits(x) for x in result] == [bits(x) for x in expected]


# --- random tables with every column type -------------------------------------------

pa = None


def arrow():
    global pa
    if pa is None:
        pa = pytest.importorskip("pyarrow")
    return pa


DATES = [d for d in em.DATES] + [dt.datetime(1, 1, 1), dt.datetime(9999, 12, 31, 23, 59, 59)]
TEXTS = ["", "a", "b", "m", "\u00e9", "\U00010000", "a long text past twelve bytes"]


def column_kinds():
    """(name, Arrow type, pool of values) for the attribute columns."""
    pa = arrow()
    return [
        ("float64", pa.float64(), [v for v in em.QUANTITIES] + [5.5, -2.0]),
        ("int64", pa.int64(), [0, 1, 5, -3, 2**53 + 1, -(2**63)]),
        ("uint64", pa.uint64(), [0, 5, 2**64 - 1]),
        ("int8", pa.int8(), [0, 5, -128]),
        ("float32", pa.float32(), [0.5, 5.0, -1.25]),
        ("float16", pa.float16(), [0.5, 5.0, -1.25]),
        ("bool", pa.bool_(), [True, False]),
        ("string", pa.string(), TEXTS),
        ("large_string", pa.large_string(), TEXTS),
        ("string_view", pa.string_view(), TEXTS),
        ("timestamp_us", pa.timestamp("us"), DATES),
        ("timestamp_s", pa.timestamp("s"), [d.replace(microsecond=0) for d in DATES]),
        ("timestamp_ns", pa.timestamp("ns"), em.DATES),
        ("date32", pa.date32(), [d.date() for d in DATES]),
        ("date64", pa.date64(), [d.date() for d in em.DATES]),
        ("duration_us", pa.duration("us"), [dt.timedelta(0), dt.timedelta(days=1), dt.timedelta(microseconds=-1)]),
        ("duration_s", pa.duration("s"), [dt.timedelta(0), dt.timedelta(days=-100000)]),
        ("reference", pa.struct([("name", pa.string()), ("id", pa.uint64())]),
         [{"name": n, "id": i} for n, i in [("m", 1), ("m", 2), ("n", 0), ("n", 2**64 - 1)]]),
        ("reference_int32", pa.struct([("ns", pa.large_string()), ("id", pa.int32())]),
         [{"ns": n, "id": i} for n, i in [("m", 1), ("m", 2), ("n", 0)]]),
        ("null", pa.null(), [None]),
    ]


def random_arrow_table(rng, rows):
    """A table whose attributes "a" and "b" (read by the random programs) and "c" (read by
    none) have random types, with nulls everywhere, texts sometimes dictionary-encoded,
    in several batches and sliced, so that offsets are not zero."""
    pa = arrow()
    kinds = column_kinds()

    def values(pool, null_rate):
        return [None if rng.random() < null_rate else rng.choice(pool) for _ in range(rows)]

    date_type, date_pool = rng.choice([(pa.timestamp("us"), DATES), (pa.timestamp("ns"), em.DATES),
                                       (pa.date32(), [d.date() for d in DATES])])
    columns = {
        "date": pa.array(values(date_pool, 0.05), date_type),
        "quantity": pa.array(values(em.QUANTITIES, 0.05), rng.choice([pa.float64(), pa.float32()])
                             if rng.random() < 0.8 else pa.float64()),
        "start_date": pa.array(values(date_pool, 0.05), date_type),
    }
    for name in ("a", "b", "c"):
        _, type_, pool = rng.choice(kinds)
        array = pa.array(values(pool, rng.choice([0.0, 0.2, 0.6])), type_)
        if pa.types.is_string(type_) and rng.random() < 0.5:
            array = array.dictionary_encode()
        columns[name] = array
    table = pa.table(columns)
    if rows > 2 and rng.random() < 0.5:
        cut = rng.randrange(rows)
        table = pa.concat_tables([table.slice(0, cut), table.slice(cut)])
    if rows > 2 and rng.random() < 0.5:
        start = rng.randrange(rows // 2)
        table = table.slice(start, rng.randrange(rows - start))
    return table


@SETTINGS
@given(SEEDS)
def test_arrow_tables_price_like_execute_many(seed):
    rng = random.Random(seed)
    model = em.random_model(rng, max_procedures=12)
    table = random_arrow_table(rng, rng.randrange(0, 40))
    program = model.build()
    expected, _ = expected_prices(program, table.to_pylist())
    assert_same_prices(program.execute_table(table), expected)
    assert_same_prices(program.execute_table(table.combine_chunks().to_batches()[0]
                                             if table.num_rows else table), expected)


@SETTINGS
@given(SEEDS)
def test_polars_and_pandas_frames_price_like_execute_many(seed):
    rng = random.Random(seed)
    pa = arrow()
    model = em.random_model(rng, max_procedures=12)
    program = model.build()
    table = random_arrow_table(rng, rng.randrange(1, 30))
    # Columns the frame libraries carry through unchanged.
    table = table.select([n for n in table.column_names
                          if not pa.types.is_float16(table.schema.field(n).type)
                          and not pa.types.is_date64(table.schema.field(n).type)])
    # The rows as each library hands them back: polars' own Python values (pyarrow 21
    # cannot read the string views of polars' structs back into Python), pandas' through
    # the same interface.
    for convert, rows_of in ((lambda t: pytest.importorskip("polars").from_arrow(t), lambda f: f.to_dicts()),
                             (lambda t: t.to_pandas(), lambda f: pa.table(f).to_pylist())):
        try:
            frame = convert(table)
            rows = rows_of(frame)
        except Exception:  # values the library cannot hold or hand back
            continue
        expected, _ = expected_prices(program, rows)
        if not exports_valid_arrow(pa, frame):
            # Older polars (1.x, the last for Python 3.9) exports a sliced struct column
            # with its children shorter than the struct; Arrow's own validation refuses it.
            # It is refused as malformed when the program reads it, else not looked at.
            try:
                prices = program.execute_table(frame)
            except ValueError as error:
                assert "malformed Arrow data" in str(error)
                continue
            assert_same_prices(prices, expected)
            continue
        assert_same_prices(program.execute_table(frame), expected)


def exports_valid_arrow(pa, frame):
    try:
        for batch in pa.RecordBatchReader.from_stream(frame):
            batch.validate(full=True)
    except pa.ArrowInvalid:
        return False
    return True


@SETTINGS
@given(SEEDS)
def test_duckdb_results_price_like_execute_many(seed):
    """A DuckDB relation, its .arrow() reader and its Arrow stream, over a random table
    that DuckDB has read from Arrow (durations become intervals there: left out)."""
    duckdb = pytest.importorskip("duckdb")
    rng = random.Random(seed)
    pa = arrow()
    program = em.random_model(rng, max_procedures=12).build()
    table = random_arrow_table(rng, rng.randrange(1, 30))
    table = table.select([n for n in table.column_names if not pa.types.is_duration(table.schema.field(n).type)
                          and not pa.types.is_float16(table.schema.field(n).type)])
    connection = duckdb.connect()
    try:
        connection.register("source", table)
        query = "select * from source"
        seen = pa.table(connection.sql(query))
        expected, _ = expected_prices(program, seen.to_pylist())
        # One result at a time: DuckDB streams a result, and refuses a query while one is open.
        for make in (lambda: connection.sql(query), lambda: connection.sql(query).arrow(),
                     lambda: CapsuleHolder(connection.sql(query).__arrow_c_stream__())):
            result = make()
            assert_same_prices(program.execute_table(result), expected)
            del result
    finally:
        connection.close()


class CapsuleHolder:
    """Hands over a stream capsule once, as a producer that is not pyarrow would."""

    def __init__(self, capsule):
        self.capsule = capsule

    def __arrow_c_stream__(self, requested_schema=None):
        return self.capsule


@SETTINGS
@given(SEEDS)
def test_plain_sequences_price_like_execute_many(seed):
    """Sequences take any typed value, mixed kinds in one column included."""
    rng = random.Random(seed)
    program = em.random_model(rng, max_procedures=12).build()
    demands = [em.random_demand(rng) for _ in range(rng.randrange(0, 30))]
    table = {"date": [d.date for d in demands], "quantity": tuple(d.quantity for d in demands),
             "start_date": [d.start_date for d in demands]}
    for name in em.ATTRIBUTE_NAMES:
        table[name] = [d.attrs.get(name) for d in demands]
    expected = [math.nan if p is None else p for p in program.execute_many([d.build() for d in demands], None)]
    assert_same_prices(program.execute_table(table), expected)


@pytest.mark.parametrize("make", [list, lambda values: np.array(values, dtype=object)])
def test_repeated_python_values_keep_their_own_bits(make):
    """Each distinct value of a sequence is kept once; values that are equal but not the
    same bits (0.0 and -0.0, NaN), and equal texts of distinct objects stay what each row holds."""
    text = "a text past the short-string size"
    values = [0.0, -0.0, 0.0, math.nan, -math.nan, 5, 5.0, True, text, "".join([text]), text, None, ("m", 2),
              ("m", 2), ("m", 3), q.ExternalObject("m", 2), dt.timedelta(1), dt.timedelta(1), 2**53, 2**53 + 1,
              -2**53 - 1, 2**53 + 2.0]
    d = dt.datetime(2024, 1, 1)
    program = q.Program()
    program.add_getattr_procedure(1, "x")
    demands = [q.UnitaryDemand(d, 1.0, d, {} if v is None else {"x": v}) for v in values]
    expected = [math.nan if p is None else p for p in program.execute_many(demands, None)]
    n = len(values)
    assert_same_prices(program.execute_table({"date": [d] * n, "quantity": [1.0] * n, "start_date": [d] * n,
                                              "x": make(values)}), expected)


def test_numpy_arrays_and_buffers():
    """numpy arrays of every dtype it shares (NaT a null), array.array, and a list, side by side."""
    import array

    program = q.Program()
    program.add_getattr_procedure(1, "x")
    program.add_getattr_procedure(2, "y")
    program.add_formula_procedure(3, "#1 + #2", [1, 2])
    days = np.array(["2024-01-01T10", "NaT", "2024-03-01T00:00:00.000001", "2024-01-02"], dtype="datetime64[us]")
    base = {"date": days, "start_date": days.astype("datetime64[s]"), "quantity": np.arange(4, dtype=np.int32)}
    for x in [np.array([1.5, 2, 3, 4]), np.array([True, False, True, True]), np.arange(4, dtype=np.uint8),
              np.array([1, 2, 3, 4], dtype=np.float16), array.array("q", [1, -2, 3, 2**62]),
              np.arange(8, dtype=np.int64)[::2], [1, None, 3.5, 2**70]]:
        table = dict(base, x=x, y=np.array([0.25, 0.5, 0.75, 1.0]))
        date_seconds = days.astype("datetime64[s]")
        expected = []
        for i in range(4):
            if np.isnat(days[i]):
                expected.append(math.nan)
                continue
            if x[i] is None:
                expected.append(math.nan)
                continue
            expected.append(float(x[i]) + table["y"][i])
        del date_seconds
        assert_same_prices(program.execute_table(table), expected)


def test_durations_and_nat_from_numpy_match_demands():
    program = q.Program()
    program.add_constant_procedure(1, 1.0)
    program.add_branching_procedure_with_attr_in_range_pred(
        2, [("wait", dt.timedelta(hours=1), dt.timedelta(days=2), 1)], None, False)
    wait = np.array([3600, 7200, "NaT", 86400 * 3], dtype="timedelta64[s]")
    date = np.array(["2024-01-01"] * 4, dtype="datetime64[D]")
    result = program.execute_table({"date": date, "quantity": [1, 1, 1, 1], "start_date": date, "wait": wait})
    assert_same_prices(result, [1.0, 1.0, math.nan, math.nan])


# --- columns, fields, nulls -------------------------------------------------------------


def test_renamed_fields_restricted_attributes_and_null_fields():
    pa = arrow()
    program = attribute_program()
    d = dt.datetime(2024, 1, 1)
    table = pa.table({"when": [d, d, None, d], "qty": [1.0, None, 1.0, 1.0], "date": ["not", "a", "date", "!"],
                      "x": [1.0, 2.0, 3.0, None], "junk": pa.array([[1], [2], [3], [4]])})
    result = program.execute_table(table, -1.0, columns={"date": "when", "quantity": "qty", "start_date": "when"},
                                   attributes=["x"])
    assert list(result) == [2.0, -1.0, -1.0, -1.0]
    assert pa.array(result).to_pylist() == [2.0, None, None, None]
    # Unread by the program but selected: still refused for its type.
    with pytest.raises(ValueError, match="column 'junk' has type list"):
        program.execute_table(table, columns={"date": "when", "quantity": "qty", "start_date": "when"})


@pytest.mark.parametrize("fields", [[("name", "string"), ("id", "uint64")], [("id", "int32"), ("name", "large_string")]])
def test_a_reference_is_named_by_its_string_field_whichever_comes_first(fields):
    """pyarrow 21 (the last for Python 3.9) sorts the keys of the dicts it infers a struct from."""
    pa = arrow()
    program = q.Program()
    program.add_constant_procedure(1, 1.0)
    program.add_branching_procedure_with_attr_in_range_pred(2, [("x", ("m", 2), ("m", 3), 1)], None, False)
    type_ = pa.struct([(n, getattr(pa, t)()) for n, t in fields])
    d = dt.datetime(2024, 1, 1)
    x = pa.array([{"name": "m", "id": 2}, {"name": "m", "id": 3}, None, {"name": "n", "id": 2}], type_)
    result = program.execute_table(pa.table({"date": [d] * 4, "quantity": [1.0] * 4, "start_date": [d] * 4, "x": x}))
    assert_same_prices(result, [1.0, math.nan, math.nan, math.nan])


def which_value_program(attribute, values):
    """Prices a row 1 + the position in `values` of what its `attribute` equals (0 for none
    of them), so that any value read wrong, or left over from another row, shows."""
    program = q.Program()
    for i in range(len(values) + 1):
        program.add_constant_procedure(i + 1, float(i))
    program.add_branching_procedure_with_match_attr_pred(
        len(values) + 2, [(attribute, v, i + 2) for i, v in enumerate(values)], 1, False)
    return program


# --- pandas frames: object columns read without pandas' Arrow conversion -------------

NAN = math.nan
WHICH_VALUES = ["a", "b", "a long text past twelve bytes", ("m", 1), ("m", 2), ("n", 1), ("m", 2**63 - 1), ("m", 0),
                1.0, 2.5]


def frame_of(pd, **columns):
    n = len(next(iter(columns.values())))
    d = dt.datetime(2024, 1, 1)
    return pd.DataFrame({"date": [d] * n, "quantity": [1.0] * n, "start_date": [d] * n,
                         **{k: pd.Series(v, dtype=object) for k, v in columns.items()}})


class ArrowExport:
    """A frame seen only as the producer of its own Arrow export."""

    def __init__(self, frame):
        self.frame = frame

    def __arrow_c_stream__(self, requested_schema=None):
        return self.frame.__arrow_c_stream__(requested_schema)


def outcome(call):
    try:
        return [bits(x) for x in call()]
    except Exception as error:  # the failure itself is what must agree
        return type(error), str(error)


@pytest.mark.parametrize("values", [
    ["a", None, "b", "a", NAN, "a long text past twelve bytes", "a"],
    [{"name": "m", "id": 1}, None, {"id": 2, "name": "m"}, {"name": "n", "id": 1}, NAN, {"name": "m", "id": 1}],
    [{"ns": "m", "id": 2**63 - 1}, {"ns": "m", "id": 0}, None],
    [None, NAN],
    # Left to Arrow's conversion, which gives them other values or refuses them:
    ["a", 2.5], [1, 2.5], ["a", {"name": "m", "id": 1}], [{"name": "m", "id": 1}, "a"],
    [{"name": "m", "id": -1}], [{"name": "m", "id": 2**63}], [{"name": "m", "id": True}], [{"name": "m", "id": 1.0}],
    [{"name": "m", "id": 1}, {"name": "m", "id": 1, "x": 2}], [{"name": "m", "id": 1}, {"nm": "m", "id": 1}],
    [{"name": "m", "id": None}], [{"name": 1, "id": 2}], [{"name": "m", "id": 1}, {"name": 5, "id": "m"}],
    ["\ud800"], ["a", "pd.NA"], [dt.datetime(2024, 1, 1)],
], ids=lambda values: repr(values)[:40])
def test_pandas_object_columns_price_as_their_arrow_conversion(values):
    """An object column of texts or {name, id} records is read from its Python values, with
    exactly the values Arrow's conversion gives them; any other column, or a value Arrow
    converts otherwise or refuses, goes through the conversion: same prices, same errors."""
    pd = pytest.importorskip("pandas")
    pa = arrow()
    values = [pd.NA if v == "pd.NA" else v for v in values]
    program = which_value_program("x", WHICH_VALUES)
    frame = frame_of(pd, x=values)
    assert outcome(lambda: program.execute_table(frame)) == outcome(lambda: program.execute_table(ArrowExport(frame)))


def batched_frame_type(pd, pa):
    """A DataFrame that hands Arrow its rows three at a time and tells which columns it handed over."""

    class BatchedFrame(pd.DataFrame):
        exported = []

        @property
        def _constructor(self):
            return BatchedFrame

        def __arrow_c_stream__(self, requested_schema=None):
            BatchedFrame.exported.append(list(self.columns))
            table = pa.Table.from_pandas(pd.DataFrame(self))
            return pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=3)).__arrow_c_stream__()

    return BatchedFrame


def test_pandas_object_columns_are_read_beside_the_arrow_batches():
    """The object columns read from Python are cut to each of the frame's Arrow batches; a
    named index still comes through Arrow as a column."""
    pd = pytest.importorskip("pandas")
    pa = arrow()
    rng = random.Random(5)
    texts, records = WHICH_VALUES[:3], [{"name": n, "id": i} for n, i in WHICH_VALUES[3:8]]
    n = 11
    plain = frame_of(pd, x=[rng.choice(texts + [None]) for _ in range(n)],
                     y=[rng.choice(records + [None]) for _ in range(n)],
                     z=[rng.choice([1, "a"]) for _ in range(n)])  # mixed: Arrow's to refuse, were it read
    plain["k"] = ["k%d" % (i % 3) for i in range(n)]
    plain = plain.set_index("k").drop(columns="z")
    BatchedFrame = batched_frame_type(pd, pa)
    batched = BatchedFrame(plain)
    for attribute, values in (("x", texts), ("y", WHICH_VALUES[3:8]), ("k", ["k0", "k1", "k2"])):
        program = which_value_program(attribute, values)
        assert_same_prices(program.execute_table(batched), program.execute_table(pa.table(plain)))
    assert all("x" not in columns and "y" not in columns for columns in BatchedFrame.exported)


class NoisyKey(str):
    """A text key whose comparison would run Python code."""

    def __eq__(self, other):
        raise AssertionError("compared")

    __hash__ = str.__hash__


class RecordDict(dict):
    pass


@pytest.mark.parametrize("values", [
    [{NoisyKey("name"): "m", "id": 1}], [{"name": "m", "id": 1}, {NoisyKey("name"): "m", "id": 1}],
    [RecordDict(name="m", id=1)], [{"name": type("Name", (str,), {})("m"), "id": 1}],
    [{"name": "m", "id": type("Id", (int,), {})(1)}], [type("Text", (str,), {})("a")],
], ids=["noisy key", "noisy key later", "dict subclass", "str subclass name", "int subclass id", "str subclass"])
def test_pandas_object_columns_of_subclasses_are_left_to_arrow(values):
    """Only exact dicts, texts and ints are read from Python, and no Python code of theirs runs."""
    pd = pytest.importorskip("pandas")
    program = which_value_program("x", WHICH_VALUES)
    frame = frame_of(pd, x=values)
    assert outcome(lambda: program.execute_table(frame)) == outcome(lambda: program.execute_table(ArrowExport(frame)))


@pytest.mark.parametrize("failing, index", [("drop", [7, 8]), ("__getitem__", None)],
                         ids=["read beside its Arrow export", "read without it"])
def test_a_pandas_frame_that_fails_midway_leaves_the_program_usable(failing, index):
    pd = pytest.importorskip("pandas")
    pa = arrow()

    def fail(self, *args, **kwargs):
        raise RuntimeError("not today")

    Failing = type("Failing", (pd.DataFrame,), {"_constructor": property(lambda self: Failing), failing: fail})
    program = which_value_program("x", WHICH_VALUES)
    frame = frame_of(pd, x=["a", "b"])
    if index is not None:
        frame.index = index  # an index Arrow's export makes a column
    with pytest.raises(RuntimeError, match="not today"):
        program.execute_table(Failing(frame))
    assert_same_prices(program.execute_table(frame), program.execute_table(pa.table(frame)))


@pytest.mark.filterwarnings("ignore:The DataFrame has column names of mixed type")
def test_pandas_frames_without_distinct_text_labels_go_through_arrow():
    pd = pytest.importorskip("pandas")
    program = which_value_program("x", WHICH_VALUES)
    frame = frame_of(pd, x=["a", "b"])
    for odd in (frame.rename(columns={"x": 7}), pd.concat([frame, frame[["x"]]], axis=1)):
        assert outcome(lambda: program.execute_table(odd)) == outcome(lambda: program.execute_table(ArrowExport(odd)))


# --- pandas frames read without their Arrow export -----------------------------------

def pandas_column_kinds(pd):
    """(name, pool of values, numpy dtype or None) of columns that a frame holds in ways read
    without its Arrow export: numpy values in place, categoricals by their codes, object
    columns from Python. None in a pool is the column's own null (NaN, NaT, a missing code)."""
    references = [{"name": n, "id": i} for n, i in [("m", 1), ("m", 2), ("n", 0), ("n", 2**63 - 1)]]
    return [
        ("int64", [0, 1, 5, -3, 2**53 + 1, -(2**63)], "int64"),
        ("uint64", [0, 5, 2**64 - 1], "uint64"),
        ("int8", [0, 5, -128], "int8"),
        ("float64", [v for v in em.QUANTITIES] + [5.5, -2.0, None], "float64"),
        ("float32", [0.5, 5.0, -1.25, None], "float32"),
        ("bool", [True, False], "bool"),
        ("datetime64[us]", DATES + [None], "datetime64[us]"),
        ("datetime64[ns]", list(em.DATES) + [None], "datetime64[ns]"),
        ("datetime64[s]", [d.replace(microsecond=0) for d in DATES] + [None], "datetime64[s]"),
        ("timedelta64[us]", [dt.timedelta(0), dt.timedelta(days=1), dt.timedelta(microseconds=-1), None],
         "timedelta64[us]"),
        ("category", TEXTS + [None], "category"),
        ("texts", TEXTS + [None, NAN], None),
        ("references", references + [None], None),
    ]


def pandas_series(pd, values, dtype):
    if dtype is None:
        return pd.Series(values, dtype=object)
    if dtype == "category":
        return pd.Series(pd.Categorical(values))
    if dtype.startswith(("float", "datetime", "timedelta")):
        values = [NAN if v is None and dtype.startswith("float") else v for v in values]
    return pd.Series(np.array(values, dtype=dtype))


def random_native_frame(pd, rng, rows):
    """A frame with random columns of those kinds as the attributes "a", "b" and "c", and
    fields of numpy date-times and numbers with their nulls."""
    kinds = pandas_column_kinds(pd)

    def values(pool, null_rate=0.0):
        return [rng.choice(pool) for _ in range(rows)] if None not in pool else [
            None if rng.random() < null_rate else rng.choice([v for v in pool if v is not None]) for _ in range(rows)]

    date_kind = rng.choice(["datetime64[us]", "datetime64[ns]"])
    date_pool = (DATES if date_kind == "datetime64[us]" else list(em.DATES)) + [None]
    quantity_kind = rng.choice(["float64", "int64"])
    columns = {
        "date": pandas_series(pd, values(date_pool, 0.05), date_kind),
        "quantity": pandas_series(pd, values(list(em.QUANTITIES) + ([None] if quantity_kind == "float64" else []), 0.05)
                                  if quantity_kind == "float64" else values([0, 1, 5]), quantity_kind),
        "start_date": pandas_series(pd, values(date_pool, 0.05), date_kind),
    }
    for name in ("a", "b", "c"):
        _, pool, dtype = rng.choice(kinds)
        columns[name] = pandas_series(pd, values(pool, rng.choice([0.0, 0.2, 0.6])), dtype)
    return pd.DataFrame(columns)


@SETTINGS
@given(SEEDS)
def test_pandas_frames_read_without_their_arrow_export_price_as_that_export(seed):
    pd = pytest.importorskip("pandas")
    pa = arrow()
    rng = random.Random(seed)
    program = em.random_model(rng, max_procedures=12).build()
    frame = random_native_frame(pd, rng, rng.choice([1, rng.randrange(1, 40), 3000]))
    priced = outcome(lambda: program.execute_table(frame))
    assert priced == outcome(lambda: program.execute_table(ArrowExport(frame)))
    if isinstance(priced, list):
        expected, _ = expected_prices(program, pa.Table.from_pandas(frame).to_pylist())
        assert priced == [bits(x) for x in expected]


@pytest.fixture
def pandas_exports(monkeypatch):
    """The frames whose Arrow export pandas was asked for."""
    pd = pytest.importorskip("pandas")
    arrow()
    exported = []
    own = pd.DataFrame.__arrow_c_stream__

    def export(self, requested_schema=None):
        exported.append(self)
        return own(self, requested_schema)

    monkeypatch.setattr(pd.DataFrame, "__arrow_c_stream__", export)
    return exported


def odd_frames(pd):
    """Frames with one column or index that only the Arrow export reads."""
    frame = frame_of(pd, x=["a", "b"])
    other_index = frame.copy()
    other_index.index = [7, 8]
    exporting = type("Exporting", (pd.DataFrame,), {
        "__arrow_c_stream__": lambda self, requested_schema=None: pd.DataFrame(self).__arrow_c_stream__(requested_schema)})
    return {
        "an index Arrow makes a column": other_index,
        "an export of its own": exporting(frame),
        "float16": frame.assign(x=np.array([0.5, 1.0], dtype=np.float16)),
        "a time zone": frame.assign(x=pd.to_datetime(["2024-01-01", "2024-01-02"]).tz_localize("UTC")),
        "nullable integers": frame.assign(x=pd.array([1, None], dtype="Int64")),
        "categories not texts": frame.assign(x=pd.Categorical([1, 2])),
        "pandas strings": frame.assign(x=pd.array(["a", None], dtype="string")),
        "texts as a field": frame.assign(quantity=pd.Series(["a", "b"], dtype=object)),
        "mixed objects": frame.assign(x=pd.Series(["a", 1], dtype=object)),
    }


def test_a_pandas_frame_of_columns_read_here_is_not_exported(pandas_exports):
    pd = pytest.importorskip("pandas")
    rng = random.Random(3)
    frame = random_native_frame(pd, rng, 50)
    for name, pool, dtype in pandas_column_kinds(pd):
        frame[name] = pandas_series(pd, [rng.choice(pool) for _ in range(50)], dtype)
    program = attribute_program()
    program.execute_table(frame)
    assert pandas_exports == []


def test_pandas_frames_with_a_column_only_arrow_reads_go_through_their_export(pandas_exports):
    pd = pytest.importorskip("pandas")
    program = which_value_program("x", WHICH_VALUES + [dt.datetime(2024, 1, 1), 0.5])
    for name, other in odd_frames(pd).items():
        expected = outcome(lambda: program.execute_table(ArrowExport(other)))
        pandas_exports.clear()
        assert outcome(lambda: program.execute_table(other)) == expected, name
        assert pandas_exports, name


def test_a_pandas_date_out_of_range_is_refused_only_in_a_column_read():
    pd = pytest.importorskip("pandas")
    far = np.array(["2024-01-01", "10000-01-01"], dtype="datetime64[s]")
    frame = frame_of(pd, x=["a", "b"]).assign(far=far)
    for program in (which_value_program("x", WHICH_VALUES), which_value_program("far", [dt.datetime(2024, 1, 1)])):
        assert outcome(lambda: program.execute_table(frame)) == outcome(lambda: program.execute_table(ArrowExport(frame)))
    with pytest.raises(ValueError, match="column 'far', row 1: date-time outside the years 1 to 9999"):
        program.execute_table(frame)


# --- columns of Python objects, converted by the workers a chunk at a time ------------

LONG = 20_000  # rows: many chunks however many workers there are


def long_values(rng, n=LONG):
    """Values of WHICH_VALUES and None, each text and reference a new object (so that freed
    addresses get reused), in runs, so that a chunk holds the same objects more than once."""
    values = []
    while len(values) < n:
        v = rng.choice(WHICH_VALUES + [None])
        v = "".join(v) if isinstance(v, str) else tuple(v) if isinstance(v, tuple) else v
        values.extend([v] * rng.randrange(1, 40))
    return values[:n]


@pytest.mark.parametrize("make", [list, tuple, lambda values: np.array(values, dtype=object)],
                         ids=["list", "tuple", "object array"])
def test_long_python_columns_price_like_execute_many(make):
    rng = random.Random(11)
    values = long_values(rng)
    d = dt.datetime(2024, 1, 1)
    program = which_value_program("x", WHICH_VALUES)
    demands = [q.UnitaryDemand(d, 1.0, d, {} if v is None else {"x": v}) for v in values]
    table = {"date": [d] * LONG, "quantity": make([1.0] * LONG), "start_date": [d] * LONG, "x": make(values),
             "unread": make(values)}
    assert_same_prices(program.execute_table(table), program.execute_many(demands, math.nan))


def test_long_pandas_object_columns_price_as_their_arrow_conversion():
    pd = pytest.importorskip("pandas")
    pa = arrow()
    rng = random.Random(12)
    texts = [v if v is None or isinstance(v, str) else None for v in long_values(rng)]
    records = [None if v is None else {"name": v[0], "id": v[1]} for v in long_values(rng)
               if v is None or isinstance(v, tuple)]
    records = (records * 2)[:LONG]
    frame = frame_of(pd, x=texts, y=records)
    for attribute in ("x", "y"):
        program = which_value_program(attribute, WHICH_VALUES)
        assert_same_prices(program.execute_table(frame), program.execute_table(pa.table(frame)))


class Hooked:
    """A number whose conversion runs Python code: it empties the list that holds it."""

    holder = []

    def __float__(self):
        Hooked.holder[0].clear()
        return 2.5


def test_a_long_column_whose_conversion_runs_python_code_is_read_as_it_was():
    """A value whose conversion runs Python code is converted on the calling thread, from
    the items as the call found them, even when that code empties the list."""
    d = dt.datetime(2024, 1, 1)
    quantities = [1.0] * LONG
    quantities[LONG - 5] = Hooked()
    Hooked.holder[:] = [quantities]
    program = q.Program()
    program.add_getattr_procedure(1, "x")
    table = {"date": [d] * LONG, "quantity": quantities, "start_date": [d] * LONG, "x": list(range(LONG))}
    result = list(program.execute_table(table))
    assert quantities == []
    expected = [float(i) for i in range(LONG)]
    assert result == expected


@pytest.mark.parametrize("make", [list, lambda values: np.array(values, dtype=object)], ids=["list", "object array"])
def test_a_bad_value_deep_in_a_long_column_is_named_with_its_row(make):
    d = dt.datetime(2024, 1, 1)
    values = [1.0] * LONG
    values[LONG - 7] = {1, 2}
    table = {"date": [d] * LONG, "quantity": [1.0] * LONG, "start_date": [d] * LONG, "x": make(values)}
    with pytest.raises(TypeError, match="column 'x', row %d: " % (LONG - 7)):
        attribute_program().execute_table(table)


@contextlib.contextmanager
def meanwhile(step):
    """Calls `step()` over and over on another thread while the block runs."""
    done = threading.Event()

    def loop():
        while not done.is_set():
            step()

    thread = threading.Thread(target=loop)
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join()


@pytest.mark.parametrize("make", [list, lambda values: np.array(values, dtype=object)], ids=["list", "object array"])
def test_a_python_column_changed_by_another_thread_while_it_is_priced(make):
    """Another thread replaces the column's values while the workers read it: every row is
    priced as one of the values its place held, and nothing read is freed under a worker."""
    d = dt.datetime(2024, 1, 1)
    n = 200_000
    texts = make(["a"] * n)
    program = which_value_program("x", ["a", "b"])
    rng = random.Random(13)

    def change():
        i = rng.randrange(0, n - 1000)
        texts[i:i + 1000] = ["".join(rng.choice("ab"))] * 1000  # new objects; the old ones are freed

    with meanwhile(change):
        for _ in range(5):
            result = program.execute_table({"date": [d] * n, "quantity": [1.0] * n, "start_date": [d] * n,
                                            "x": texts})
            assert set(result) <= {1.0, 2.0}


def test_a_pandas_frame_changed_by_another_thread_while_it_is_priced():
    """Another thread writes new records into the frame's object column in place, and
    replaces a column, while the workers read the frame: every row is priced as one of the
    values its place held, and nothing read is freed under a worker."""
    pd = pytest.importorskip("pandas")
    n = 50_000
    frame = frame_of(pd, x=[{"name": "m", "id": 1}] * n)
    frame["tier"] = pd.Categorical(["a"] * n, categories=["a", "b"])
    program = which_value_program("x", [("m", 1), ("m", 2)])
    x, tier = frame.columns.get_loc("x"), frame.columns.get_loc("tier")
    rng = random.Random(14)

    def change():
        i = rng.randrange(0, n - 1000)
        frame.iloc[i:i + 1000, x] = pd.Series([{"name": "m", "id": rng.choice([1, 2])} for _ in range(1000)],
                                              index=frame.index[i:i + 1000], dtype=object)
        frame.iloc[i:i + 1000, tier] = rng.choice("ab")
        time.sleep(0.001)  # pandas' writes starve every other thread of the interpreter

    with meanwhile(change):
        for _ in range(5):
            assert set(program.execute_table(frame)) <= {1.0, 2.0}


@pytest.mark.parametrize("kind", ["dict", "frame"])
def test_a_table_priced_while_another_thread_runs_python_code_prices_as_ever(kind):
    """With another thread running Python code, a worker waits for the interpreter at every
    chunk; the table is then read on the calling thread instead, with the same prices."""
    rng = random.Random(15)
    texts = [v if v is None or isinstance(v, str) else None for v in long_values(rng)]
    program = which_value_program("x", WHICH_VALUES)
    if kind == "frame":
        table = frame_of(pytest.importorskip("pandas"), x=texts)
    else:
        d = dt.datetime(2024, 1, 1)
        table = {"date": [d] * LONG, "quantity": [1.0] * LONG, "start_date": [d] * LONG, "x": texts}
    expected = program.execute_table(table)
    with meanwhile(lambda: None):
        for _ in range(3):
            assert_same_prices(program.execute_table(table), expected)


FINALIZER_PRICES_A_TABLE = textwrap.dedent(r"""
    import datetime as dt, gc
    import quorvel as q

    d = dt.datetime(2024, 1, 1)
    program = q.Program()
    program.add_getattr_procedure(1, "x")
    small = {"date": [d], "quantity": [1.0], "start_date": [d], "x": [7.0]}
    nested = []

    class Cycle:
        # Garbage that prices a table when it is collected, on whichever
        # thread allocates then, and leaves more behind.
        def __init__(self):
            self.me = self
        def __del__(self):
            if len(nested) < 50:
                nested.append(list(program.execute_table(small)))
                Cycle()

    n = 200_000
    table = {"date": [d] * n, "quantity": [1.0] * n, "start_date": [d] * n, "x": [float(i) for i in range(n)]}
    gc.set_threshold(1)
    Cycle()
    result = list(program.execute_table(table))
    gc.set_threshold(700)
    assert result == [float(i) for i in range(n)]
    assert all(prices == [7.0] for prices in nested), nested  # when a collection came in the call
    # And one while the interpreter ends: the table is then read on this thread.
    nested.clear()
    Cycle()
    print("ok")
""")


def test_a_finalizer_may_price_a_table_during_a_call_and_at_exit(tmp_path):
    """A collection during a call (on the calling thread or on a worker converting Python
    values) may run a finalizer that prices a table; so may one while the interpreter ends."""
    script = tmp_path / "finalizer.py"
    script.write_text(FINALIZER_PRICES_A_TABLE)
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "ok\n" and run.stderr == "", run


def test_long_runs_of_repeated_values_and_nulls_across_batches_with_their_own_dictionaries():
    """A worker refills its demand from the row it read before: a run repeats a value (and a
    dictionary index), nulls change the demand's shape, and the next batch's dictionary gives
    the same index another text."""
    pa = arrow()
    rng = random.Random(15)
    texts = ["x", "y", "a text past twelve bytes", ""]
    floats = [0.5, -2.0, 7.25]
    references = [("m", 1), ("m", 2), ("n", 1)]
    dates = [dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 1, 0, 0, 0, 1), dt.datetime(1999, 12, 31)]

    def runs(pool, rows):
        out = []
        while len(out) < rows:
            out += [None if rng.random() < 0.3 else rng.choice(pool)] * rng.randint(1, 60)
        return out[:rows]

    batches = []
    for dictionary in (texts, texts[::-1], texts[1:] + texts[:1]):
        rows = 1500
        indices = [None if t is None else dictionary.index(t) for t in runs(texts, rows)]
        indices[0] = indices[-1] = 0  # the same index on both sides of a batch's end
        indices = pa.array(indices, pa.int8())
        d = dt.datetime(2024, 1, 1)
        batches.append(pa.record_batch({
            "date": [d] * rows, "quantity": [1.0] * rows, "start_date": [d] * rows,
            "a": pa.DictionaryArray.from_arrays(indices, pa.array(dictionary)),
            "b": pa.array(runs(floats, rows), pa.float64()),
            "r": pa.array([None if r is None else {"name": r[0], "id": r[1]} for r in runs(references, rows)],
                          pa.struct([("name", pa.string()), ("id", pa.uint64())])),
            "s": pa.array(runs(texts, rows), pa.string()),
            "t": pa.array(runs(dates, rows), pa.timestamp("us")),
        }))
    table = pa.Table.from_batches(batches)
    rows = table.to_pylist()
    for attribute, values in (("a", texts), ("b", floats), ("r", references), ("s", texts), ("t", dates)):
        program = which_value_program(attribute, values)
        expected, _ = expected_prices(program, rows)
        assert_same_prices(program.execute_table(table), expected)
        assert_same_prices(program.execute_table(table.slice(700, 2000)), expected[700:2700])


def column_with_a_bad_value(pa, kind, null):
    """Column "x" of three rows whose row 1 stores a value no valid row may hold; `null`
    makes row 1 null (Arrow leaves what a null row stores to the producer)."""
    validity = pa.py_buffer(bytes([0b101 if null else 0b111]))

    def int_array(type_, values):
        return pa.Array.from_buffers(type_, 3, [validity, pa.py_buffer(np.array(values, np.int64).tobytes())])

    if kind == "timestamp":
        second = 1704067200  # 2024-01-01
        return int_array(pa.timestamp("s"), [second, 2**62, second])
    if kind == "dictionary":
        indices = pa.Array.from_buffers(pa.int32(), 3, [validity, pa.py_buffer(np.array([0, 7, 1], np.int32).tobytes())])
        return pa.DictionaryArray.from_arrays(indices, pa.array(["m", "n"]), safe=False)
    ids = int_array(pa.int64(), [1, -1, 2])
    return pa.StructArray.from_arrays([pa.array(["m", "m", "n"]), ids], names=["name", "id"])


@pytest.mark.parametrize("kind, message", [("timestamp", "date-time outside the years 1 to 9999"),
                                           ("dictionary", "dictionary index out of range"),
                                           ("reference", "a reference's id is negative")])
def test_only_valid_rows_are_checked_and_a_bad_one_is_named(kind, message):
    pa = arrow()
    d = dt.datetime(2024, 1, 1)
    program = q.Program()
    program.add_getattr_procedure(1, "x")  # reads the column; its prices do not matter here
    program.add_constant_procedure(2, 1.0)
    program.add_identity_procedure(3, 2)

    def table(null):
        return pa.table({"date": [d] * 3, "quantity": [1.0] * 3, "start_date": [d] * 3,
                         "x": column_with_a_bad_value(pa, kind, null)})
    assert list(program.execute_table(table(True))) == [1.0, 1.0, 1.0]
    with pytest.raises(ValueError, match=f"column 'x', row 1: {message}"):
        program.execute_table(table(False))


def test_a_struct_array_is_a_table_and_its_null_rows_have_no_price():
    pa = arrow()
    d = dt.datetime(2024, 1, 1)
    rows = pa.array([{"date": d, "quantity": 1.0, "start_date": d, "x": 1.0}, None,
                     {"date": d, "quantity": 1.0, "start_date": d, "x": 3.0}])
    assert pa.array(attribute_program().execute_table(rows)).to_pylist() == [2.0, None, 6.0]
    assert pa.array(attribute_program().execute_table(rows.slice(1))).to_pylist() == [None, 6.0]


def test_result_is_a_float64_column_numpy_arrow_and_python_read():
    pa = arrow()
    program = attribute_program()
    d = dt.datetime(2024, 1, 1)
    result = program.execute_table({"date": [d] * 4, "quantity": [1] * 4, "start_date": [d] * 4,
                                    "x": [1.0, None, 3.0, -0.0]}, undefined=7.5)
    view = np.asarray(result)
    assert view.dtype == np.float64 and not view.flags.writeable
    assert np.shares_memory(view, np.asarray(result))  # no copy
    assert view.tolist() == [2.0, 7.5, 6.0, -0.0]
    assert (len(result), result[1], result[-1], list(result)) == (4, 7.5, -0.0, [2.0, 7.5, 6.0, -0.0])
    with pytest.raises(IndexError):
        result[4]
    assert pa.array(result).to_pylist() == [2.0, None, 6.0, -0.0]
    assert result.null_count == 1
    pl = pytest.importorskip("polars")
    assert pl.Series(result).to_list() == [2.0, None, 6.0, -0.0]
    del result
    assert view.tolist() == [2.0, 7.5, 6.0, -0.0]  # the view keeps the prices alive


def test_an_empty_table_and_an_empty_program():
    pa = arrow()
    table = pa.table({f: pa.array([], pa.timestamp("us") if f != "quantity" else pa.float64()) for f in FIELDS})
    assert len(attribute_program().execute_table(table)) == 0
    d = dt.datetime(2024, 1, 1)
    result = q.Program().execute_table({"date": [d], "quantity": [1.0], "start_date": [d]})
    assert math.isnan(result[0]) and result.null_count == 1


# --- refusals ---------------------------------------------------------------------------


def arrow_table(**columns):
    pa = arrow()
    d = dt.datetime(2024, 1, 1)
    base = {"date": pa.array([d]), "quantity": pa.array([1.0]), "start_date": pa.array([d])}
    base.update({k: v() if callable(v) else v for k, v in columns.items()})
    return pa.table(base)


@pytest.mark.parametrize("make, message", [
    (lambda pa: arrow_table(x=pa.array([dt.datetime(2024, 1, 1)], pa.timestamp("us", tz="UTC"))),
     r"column 'x' has type timestamp\[us, tz=UTC\].*time zone"),
    (lambda pa: arrow_table(date=pa.array([dt.datetime(2024, 1, 1)], pa.timestamp("ms", tz="Europe/Paris"))),
     r"column 'date' has type timestamp\[ms, tz=Europe/Paris\]"),
    (lambda pa: arrow_table(x=pa.array([b"x"])), "column 'x' has type binary"),
    (lambda pa: arrow_table(x=pa.array([dt.time(1)])), r"column 'x' has type time64\[us\]"),
    (lambda pa: arrow_table(x=pa.array([{"a": "m", "b": 1, "c": 2}])), "column 'x' has type struct<string, int64, int64>"),
    (lambda pa: arrow_table(x=pa.array([{"id": "1", "name": "m"}])), "a struct of a string and an integer"),
    (lambda pa: arrow_table(x=pa.array([{"id": 1.0, "name": "m"}])), "a struct of a string and an integer"),
    (lambda pa: arrow_table(date=pa.array(["2024-01-01"])), "column 'date' has type string.*timestamp or a date"),
    (lambda pa: arrow_table(quantity=pa.array([dt.timedelta(1)])), r"column 'quantity' has type duration\[us\]"),
    (lambda pa: arrow_table(x=pa.array([dt.datetime(2024, 1, 1)], pa.timestamp("s")).cast(pa.int64()).cast(
        pa.timestamp("s")) if False else pa.array([2**62], pa.timestamp("s"))), "column 'x', row 0: date-time outside"),
    (lambda pa: arrow_table(x=pa.array([{"n": "m", "id": -1}])), "column 'x', row 0: a reference's id is negative"),
    (lambda pa: pa.table({"date": [dt.datetime(2024, 1, 1)], "quantity": [1.0]}), "no column 'start_date'"),
])
def test_refused_arrow_columns(make, message):
    pa = arrow()
    with pytest.raises(ValueError, match=message):
        attribute_program().execute_table(make(pa))


@pytest.mark.parametrize("table, kwargs, error, message", [
    ({"date": [], "quantity": [], "start_date": [], "x": [1]}, {}, ValueError, "column 'x' has 1 rows but column 'date' has 0"),
    ({"date": [dt.datetime(2024, 1, 1)], "quantity": [1], "start_date": [dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)]},
     {}, ValueError, "column 'start_date', row 0: Cannot pass a tz-aware datetime"),
    ({"date": [dt.date(2024, 1, 1)], "quantity": [1], "start_date": []}, {}, TypeError,
     "argument 'table': column 'date', row 0: "),
    ({"date": [], "quantity": [], "start_date": [], "x": [[1]]}, {}, TypeError,
     "argument 'table': column 'x', row 0: Invalid type as typed value in programs 'list'"),
    ({"date": [], "quantity": [], "start_date": [], 1: []}, {}, TypeError, "argument 'table': column names must be str"),
    ({"date": [], "quantity": [], "start_date": []}, {"columns": {"price": "p"}}, ValueError, "unknown field 'price'"),
    ({"date": [], "quantity": [], "start_date": []}, {"columns": ["date"]}, TypeError, "argument 'columns': "),
    ({"date": [], "quantity": [], "start_date": []}, {"attributes": ["y"]}, ValueError, "no column 'y'"),
    ({"date": [], "quantity": [], "start_date": []}, {"attributes": "x"}, TypeError, "argument 'attributes': "),
    ({"date": [], "quantity": [], "start_date": []}, {"undefined": "nan"}, TypeError, "argument 'undefined': "),
    ([1, 2], {}, TypeError, "argument 'table': expected a table with the Arrow PyCapsule interface"),
])
def test_refused_dict_tables_and_arguments(table, kwargs, error, message):
    with pytest.raises(error, match=message):
        attribute_program().execute_table(table, **kwargs)


def test_the_program_is_shared_for_the_whole_call():
    """A producer runs Python code inside the call: it may price with the program, not change it."""
    pa = arrow()
    program = attribute_program()
    d = dt.datetime(2024, 1, 1)
    table = pa.table({"date": [d], "quantity": [1.0], "start_date": [d], "x": [4.0]})
    seen = []

    class Producer:
        def __arrow_c_stream__(self, requested_schema=None):
            with pytest.raises(RuntimeError):
                program.add_constant_procedure(10, 1.0)
            seen.append(list(program.execute_table(table)))
            return table.__arrow_c_stream__()

    assert list(program.execute_table(Producer())) == [8.0] and seen == [[8.0]]
    program.add_constant_procedure(10, 1.0)


def test_a_refused_table_leaves_the_program_usable():
    program = attribute_program()
    with pytest.raises(ValueError):
        program.execute_table({"date": [], "quantity": [], "start_date": [], "x": [1]})
    program.add_constant_procedure(10, 1.0)  # no access is left taken


# --- reasons: execute_table(..., reasons=True) -----------------------------------------

NULL_FIELD = "Null date, quantity or start date"


def expected_reasons(program, rows):
    """Per row, what explain tells of its demand, or the reason of a row never priced."""
    demands = [row_demand(row) for row in rows]
    return [NULL_FIELD if d is None else program.explain(d).reason for d in demands]


@SETTINGS
@given(SEEDS)
def test_table_reasons_agree_with_explain_row_by_row(seed):
    rng = random.Random(seed)
    program = em.random_model(rng, max_procedures=12).build()
    table = random_arrow_table(rng, rng.randrange(0, 40))
    prices, reasons = program.execute_table(table, -1.0, reasons=True)
    assert_same_prices(prices, program.execute_table(table, -1.0))
    assert list(reasons) == expected_reasons(program, table.to_pylist())
    categories = reasons.categories
    assert [None if c < 0 else categories[c] for c in reasons.codes] == list(reasons)
    assert len(set(categories)) == len(categories)
    assert arrow().array(reasons).to_pylist() == list(reasons)


def unpriced_table(rows):
    """The unpriced program's cases: k cycles through 0 to 3, every 5th row has a null
    quantity and every 7th no price."""
    d = np.datetime64(dt.datetime(2024, 1, 1), "us")
    index = np.arange(rows)
    pa = arrow()
    return pa.table({"date": np.full(rows, d), "start_date": np.full(rows, d), "k": index % 4,
                     "quantity": pa.array(np.where(index % 5 == 4, np.nan, 1.0), from_pandas=True),
                     "price": pa.array(np.where(index % 7 == 6, np.nan, 1.5), from_pandas=True)})


def unpriced_row(i):
    """(price, reason) of row i of unpriced_table."""
    if i % 5 == 4:
        return None, NULL_FIELD
    if i % 4 == 2:
        return None, None
    if i % 4 == 3:
        return None, "No branch matched"
    if i % 7 == 6:
        return None, "Missing attribute price"
    return (1.5, None) if i % 4 == 0 else (None, "Varible rate is missing")


@pytest.mark.parametrize("library", ["pyarrow", "polars"])
def test_a_large_table_groups_by_reason(library):
    """Many blocks on every worker; the reason column as the frame libraries import it."""
    pa = arrow()
    rows = 200_003
    expected = [unpriced_row(i) for i in range(rows)]
    prices, reasons = unpriced_program().execute_table(unpriced_table(rows), reasons=True)
    assert pa.array(prices).to_pylist() == [p for p, _ in expected]
    unpriced = collections.Counter(r for p, r in expected if p is None)
    if library == "pyarrow":
        column = pa.array(reasons)
        column.validate(full=True)
        assert column.type == pa.dictionary(pa.int32(), pa.string())
        import pyarrow.compute as pc

        table = pa.table({"price": prices, "reason": column}).filter(pc.is_null(pc.field("price")))
        counts = table.group_by("reason").aggregate([([], "count_all")]).to_pylist()
        assert {c["reason"]: c["count_all"] for c in counts} == unpriced
    else:
        pl = pytest.importorskip("polars")
        frame = pl.DataFrame({"price": pl.Series(prices), "reason": pl.Series(reasons)})
        assert frame.schema["reason"] == pl.Categorical
        assert dict(frame.filter(pl.col("price").is_null()).group_by("reason").len().rows()) == unpriced


REASON_ROWS = [(0, 1.5, 1.0), (1, 1.5, 1.0), (2, 1.5, 1.0), (3, 1.5, 1.0), (0, None, 1.0), (0, 1.5, None)]


@pytest.mark.parametrize("make", [
    lambda rows: arrow().table(rows),
    lambda rows: pytest.importorskip("polars").DataFrame(rows),
    lambda rows: arrow().table(rows).to_pandas(),
    lambda rows: rows,
    lambda rows: arrow().table(rows).to_struct_array(),
], ids=["pyarrow", "polars", "pandas", "dict", "struct array"])
def test_reasons_of_every_kind_of_table(make):
    d = dt.datetime(2024, 1, 1)
    rows = {"date": [d] * 6, "quantity": [q_ for _, _, q_ in REASON_ROWS], "start_date": [d] * 6,
            "k": [k for k, _, _ in REASON_ROWS], "price": [p for _, p, _ in REASON_ROWS]}
    prices, reasons = unpriced_program().execute_table(make(rows), reasons=True)
    assert list(reasons) == [None, "Varible rate is missing", None, "No branch matched", "Missing attribute price",
                             NULL_FIELD]
    assert prices[0] == 1.5 and prices.null_count == 5


def test_reasons_of_a_null_row_an_empty_table_and_an_empty_program():
    pa = arrow()
    d = dt.datetime(2024, 1, 1)
    rows = pa.array([{"date": d, "quantity": 1.0, "start_date": d, "k": 0, "price": 2.0}, None])
    assert list(unpriced_program().execute_table(rows, reasons=True)[1]) == [None, NULL_FIELD]
    prices, reasons = unpriced_program().execute_table(rows.slice(0, 0), reasons=True)
    assert (len(prices), len(reasons), reasons.categories, pa.array(reasons).to_pylist()) == (0, 0, [], [])
    # Without procedures nothing is priced: every row, a null one too, has the engine's reason.
    _, reasons = q.Program().execute_table(rows, reasons=True)
    assert list(reasons) == [q.Program().explain(q.UnitaryDemand.default()).reason] * 2 == ["An error occurred"] * 2


def test_reasons_argument():
    pa = arrow()
    table = unpriced_table(3)
    program = unpriced_program()
    assert type(program.execute_table(table, reasons=False)) is type(program.execute_table(table))
    assert str(inspect.signature(q.Program.execute_table)) == (
        "(self, /, table, undefined=nan, *, columns=None, attributes=None, reasons=False)")
    with pytest.raises(TypeError, match="argument 'reasons'"):
        program.execute_table(table, reasons=1)
    with pytest.raises(TypeError):
        program.execute_table(table, math.nan, None, None, True)
    prices, reasons = program.execute_table(table, 0.0, reasons=True)
    assert list(prices) == [1.5, 0.0, 0.0] and pa.array(prices).null_count == 2
    assert list(reasons) == [None, "Varible rate is missing", None]


# --- hostile producers, in a child process ----------------------------------------------

HOSTILE = textwrap.dedent(r"""
    import ctypes, datetime as dt, sys
    import pyarrow as pa
    import quorvel as q

    class Schema(ctypes.Structure):
        pass
    Schema._fields_ = [("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_void_p),
                       ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
                       ("children", ctypes.POINTER(ctypes.POINTER(Schema))), ("dictionary", ctypes.POINTER(Schema)),
                       ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p)]
    class Array(ctypes.Structure):
        pass
    Array._fields_ = [("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
                      ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
                      ("buffers", ctypes.POINTER(ctypes.c_void_p)), ("children", ctypes.POINTER(ctypes.POINTER(Array))),
                      ("dictionary", ctypes.POINTER(Array)), ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p)]
    capsule = ctypes.pythonapi.PyCapsule_New
    capsule.restype = ctypes.py_object
    capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

    RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(Array))
    released = []

    class Producer:
        # Exports a record batch and tampers with its column "x"; the column's release
        # first puts the original back, so that the producer's own release works.

        def __init__(self, batch, tamper):
            self.schema, self.array = Schema(), Array()
            batch._export_to_c(ctypes.addressof(self.array), ctypes.addressof(self.schema))
            child = self.array.children[3].contents
            original = Array.from_buffer_copy(child)
            def release(pointer):
                ctypes.memmove(pointer, ctypes.addressof(original), ctypes.sizeof(Array))
                ctypes.cast(original.release, RELEASE)(pointer)
                released.append(True)
            self.release = RELEASE(release)
            tamper(child)
            child.release = ctypes.cast(self.release, ctypes.c_void_p)
        def __arrow_c_array__(self, requested_schema=None):
            return (capsule(ctypes.addressof(self.schema), b"arrow_schema", None),
                    capsule(ctypes.addressof(self.array), b"arrow_array", None))

    def int32s(array, buffer):
        return ctypes.cast(array.buffers[buffer], ctypes.POINTER(ctypes.c_int32))

    def set_field(name, value):
        return lambda a: setattr(a, name, value)

    def poke(buffer, index, value, dictionary=False):
        def tamper(a):
            target = a.dictionary.contents if dictionary else a
            int32s(target, buffer)[index] = value
        return tamper

    d = dt.datetime(2024, 1, 1)
    def batch(x):
        return pa.record_batch({"date": [d] * 3, "quantity": [1.0] * 3, "start_date": [d] * 3, "x": x})

    texts = pa.array(["a", "bb", "ccc"])
    views = pa.array(["a", "a text longer than twelve", "c"], pa.string_view())
    cases = {
        "offsets decrease": (texts, poke(1, 2, 0)),
        "negative offset": (texts, poke(1, 0, -5)),
        "dictionary index": (texts.dictionary_encode(), poke(1, 1, 7)),
        "negative dictionary index": (texts.dictionary_encode(), poke(1, 1, -1)),
        "dictionary offsets": (texts.dictionary_encode(), poke(1, 3, -1, dictionary=True)),
        "buffer count": (texts, set_field("n_buffers", 2)),
        "child count": (texts, set_field("n_children", 1)),
        "null count": (texts, set_field("null_count", 9)),
        "negative length": (texts, set_field("length", -1)),
        "short column": (texts, set_field("length", 2)),
        "missing buffer list": (texts, set_field("buffers", None)),
        "view buffer": (views, poke(1, 4 * 1 + 2, 9)),
        "view past its buffer": (views, poke(1, 4 * 1 + 3, 1000)),
        "view length": (views, poke(1, 4 * 1, -20)),
    }
    case = sys.argv[1]
    array, tamper = cases[case]
    producer = Producer(batch(array), tamper)
    p = q.Program()
    p.add_getattr_procedure(1, "x")
    try:
        p.execute_table(producer)
    except ValueError as e:
        assert "column 'x'" in str(e), e
        assert released == [True], released  # released once, by the consumer
        print("refused:", e)
    else:
        print("accepted")
""")


@pytest.mark.parametrize("case", ["offsets decrease", "negative offset", "dictionary index", "negative dictionary index",
                                  "dictionary offsets", "buffer count", "child count", "null count", "negative length",
                                  "short column", "missing buffer list", "view buffer", "view past its buffer",
                                  "view length"])
def test_malformed_arrow_data_is_refused_naming_the_column(case, tmp_path):
    arrow()
    script = tmp_path / "hostile.py"
    script.write_text(HOSTILE)
    run = subprocess.run([sys.executable, str(script), case], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("refused: "), run.stdout


# --- Ctrl-C ----------------------------------------------------------------------------

INTERRUPTED = textwrap.dedent(r"""
    import os, signal, sys, threading, time
    # One CPU, so one worker, before quorvel is imported: the table then
    # takes seconds however many CPUs the machine has.
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    import numpy as np
    import quorvel as q

    p = q.Program()
    p.add_getattr_procedure(1, "x")
    p.add_formula_procedure(2, " + ".join(["#1 * 1.5"] * 400), [1])
    rows = 3_000_000
    dates = np.full(rows, np.datetime64("2024-01-01", "us"))
    table = {"date": dates, "quantity": np.ones(rows), "start_date": dates, "x": np.arange(rows, dtype=np.float64)}
    threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    started = time.monotonic()
    try:
        p.execute_table(table)
    except KeyboardInterrupt:
        print("interrupted after %.2f s" % (time.monotonic() - started - 0.5))
        p.add_constant_procedure(3, 1.0)  # the program is free again
        print(list(p.execute_table({"date": dates[:1], "quantity": [1.0], "start_date": dates[:1]})))
    else:
        print("finished after %.2f s" % (time.monotonic() - started))
""")


def test_ctrl_c_interrupts_a_long_table(tmp_path):
    script = tmp_path / "interrupted.py"
    script.write_text(INTERRUPTED)
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    first, second = run.stdout.splitlines()
    assert first.startswith("interrupted after"), run.stdout
    assert second == "[1.0]"
