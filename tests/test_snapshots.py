"""Programs that travel: snapshots, pickling and copying of every class.

Round trips are checked on random programs against the original, price by
price on demands the program was not built from; snapshots that are
truncated, corrupted or hostile are loaded in a child process, where a crash
cannot take the test run with it.
"""

import copy
import datetime as dt
import json
import math
import os
import pickle
import random
import struct
import subprocess
import sys
import textwrap

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quorvel as q
from conftest import UNDEFINED, make_demand
from engine_model import (
    ATTRIBUTE_NAMES, Model, demands, keyed_matrices, matrices, models, random_demand, same_outcome,
)
from quorvel._testhooks import evaluate

PROTOCOLS = range(2, pickle.HIGHEST_PROTOCOL + 1)
TRAVELS = {
    **{f"pickle-{p}": (lambda p: lambda x: pickle.loads(pickle.dumps(x, p)))(p) for p in PROTOCOLS},
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}
PROGRAM_TRAVELS = {**TRAVELS, "snapshot": lambda p: q.Program.from_bytes(p.to_bytes())}
seeds = st.integers(0, 2**32)


def unseen_demands(seed, n=12):
    rng = random.Random(seed)
    return [random_demand(rng).build() for _ in range(n)]


def assert_prices_alike(program, twin, demands):
    """Every outcome the same, annotations of undefined results included."""
    for demand in demands:
        assert same_outcome(evaluate(twin, demand), evaluate(program, demand)), demand
    batch = zip(twin.execute_many(demands, UNDEFINED), program.execute_many(demands, UNDEFINED))
    assert all(same_outcome(a, b) for a, b in batch)


# Round trips ----------------------------------------------------------------

@pytest.mark.parametrize("travel", PROGRAM_TRAVELS.values(), ids=PROGRAM_TRAVELS.keys())
@settings(max_examples=40, deadline=None)
@given(model=models(), seed=seeds)
def test_program_round_trip_prices_as_the_original(travel, model, seed):
    program = model.build()
    twin = travel(program)
    assert type(twin) is q.Program
    assert twin.procedure_index == program.procedure_index
    assert twin.to_bytes() == program.to_bytes()
    assert_prices_alike(program, twin, unseen_demands(seed))


@pytest.mark.parametrize("travel", PROGRAM_TRAVELS.values(), ids=PROGRAM_TRAVELS.keys())
@settings(max_examples=15, deadline=None)
@given(matrix=keyed_matrices(), seed=seeds)
def test_indexed_matrix_round_trip_prices_as_the_original(travel, matrix, seed):
    # Many rows guarded by one attribute: the registry regroups them by key,
    # and the copy must find the same first row.
    program = Model().add(7, matrix).build()
    assert_prices_alike(program, travel(program), unseen_demands(seed, 40))


@pytest.mark.parametrize("travel", TRAVELS.values(), ids=TRAVELS.keys())
@settings(max_examples=40, deadline=None)
@given(model=models(max_procedures=6), spec=demands())
def test_demand_round_trip(travel, model, spec):
    demand = spec.build()
    twin = travel(demand)
    assert type(twin) is q.UnitaryDemand and twin.date == demand.date
    for name in (*ATTRIBUTE_NAMES, "absent"):
        mine, theirs = demand.attr(name), twin.attr(name)
        assert type(mine) is type(theirs)
        assert same_outcome(mine, theirs) if isinstance(mine, float) else mine == theirs
    program = model.build()
    assert same_outcome(evaluate(program, twin), evaluate(program, demand))


@pytest.mark.parametrize("travel", TRAVELS.values(), ids=TRAVELS.keys())
@settings(max_examples=30, deadline=None)
@given(matrix=matrices(max_rows=6), seed=seeds)
def test_matrix_builders_round_trip(travel, matrix, seed):
    original = matrix.build()
    from_rows = q.MatrixProcedure()
    for row in matrix.rows:
        from_rows.add_row(travel(row.build()), row.code())
    programs = [q.Program() for _ in range(3)]
    for program, m in zip(programs, (original, travel(original), from_rows)):
        program.add_matrix_procedure(1, m)
    for twin in programs[1:]:
        assert twin.to_bytes() == programs[0].to_bytes()
        assert_prices_alike(programs[0], twin, unseen_demands(seed))


@pytest.mark.parametrize("travel", TRAVELS.values(), ids=TRAVELS.keys())
@pytest.mark.parametrize("obj", [
    q.ExternalObject("", 0), q.ExternalObject("model \u00e9\U00010000", 2**64 - 1),
    q.ExternalObject.from_reference_string("(m, 7)"),
])
def test_external_object_round_trip(travel, obj):
    twin = travel(obj)
    assert type(twin) is q.ExternalObject and twin == obj
    assert make_demand(r=twin).attr("r") == obj


@pytest.mark.parametrize("travel", TRAVELS.values(), ids=TRAVELS.keys())
def test_null_demand_round_trip(travel):
    assert type(travel(q.NullDemand())) is q.NullDemand


@pytest.mark.parametrize("obj", [q.Program(), make_demand(r=q.ExternalObject("m", 1)), q.MatrixRow(), q.MatrixProcedure()])
def test_pickles_name_only_public_names(obj):
    # What a pickle names must stay importable: the package's classes and
    # Program.from_bytes, never the extension module's private path.
    assert b"_lowlevel" not in pickle.dumps(obj, 2)


# Copies extended independently --------------------------------------------

@pytest.mark.parametrize("travel", PROGRAM_TRAVELS.values(), ids=PROGRAM_TRAVELS.keys())
def test_program_copies_extend_independently(travel):
    program = q.Program()
    program.add_constant_procedure(1, 2.0)
    program.add_formula_procedure(2, "#1 * 10", [1])
    twin = travel(program)
    twin.add_formula_procedure(3, "#1 + 1", [2])
    program.add_constant_procedure(3, 7.0)  # the same index: each has its own registry
    with pytest.raises(ValueError, match="Missing procedure index 4"):
        twin.add_identity_procedure(5, 4)
    program.add_identity_procedure(4, 2)
    assert (program.execute(make_demand(), None), twin.execute(make_demand(), None)) == (20.0, 21.0)
    assert (program.procedure_index, twin.procedure_index) == (4, 3)
    assert travel(twin).to_bytes() == twin.to_bytes() != program.to_bytes()


@pytest.mark.parametrize("travel", TRAVELS.values(), ids=TRAVELS.keys())
def test_row_and_matrix_copies_extend_independently(travel):
    def price(matrix, **attrs):
        program = q.Program()
        program.add_matrix_procedure(1, matrix)
        return program.execute(make_demand(**attrs), None)

    def matrix_of(*rows):
        matrix = q.MatrixProcedure()
        for row, result in rows:
            matrix.add_row(row, result)
        return matrix

    row = q.MatrixRow()
    row.add_condition_attr_is("a", 1.0)
    twin_row = travel(row)
    twin_row.add_condition_attr_is("b", 1.0)
    row.add_variable("x", 5.0)
    assert price(matrix_of((row, "x")), a=1.0) == 5.0
    assert price(matrix_of((twin_row, 2.0)), a=1.0) is None
    assert price(matrix_of((twin_row, "x")), a=1.0, b=1.0) is None  # no variable x in the copy
    assert price(matrix_of((twin_row, 2.0)), a=1.0, b=1.0) == 2.0

    matrix = matrix_of((row, "x"))
    twin_matrix = travel(matrix)
    twin_matrix.add_row(q.MatrixRow(), 3.0)
    matrix.add_row(q.MatrixRow(), 4.0)
    assert [price(matrix, a=1.0), price(matrix, a=2.0)] == [5.0, 4.0]
    assert [price(twin_matrix, a=1.0), price(twin_matrix, a=2.0)] == [5.0, 3.0]


# Snapshots refused ----------------------------------------------------------
#
# A few bytes written by hand: the frame (version, what it holds, payload,
# FNV-1a checksum) and the records of a program, so that hostile payloads
# carry a valid checksum and reach the checks behind it.

def checksum(data):
    """FNV-1a over little-endian 64-bit words, then the last bytes, each step
    followed by a xor-shift."""
    h, mask = 0xcbf29ce484222325, 0xFFFFFFFFFFFFFFFF
    whole = len(data) - len(data) % 8
    for word in [*struct.unpack(f"<{whole // 8}Q", data[:whole]), *data[whole:]]:
        h = ((h ^ word) * 0x100000001b3) & mask
        h ^= h >> 32
    return h


def framed(payload, content=b"P", version=1):
    body = bytes([version]) + content + payload
    return body + struct.pack("<Q", checksum(body))


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    return bytes(out + bytes([n]))


def text(s):
    data = s if isinstance(s, bytes) else s.encode()
    return varint(len(data)) + data


def f64(x):
    return struct.pack("<d", x)


def program(*records, count=None):
    return framed(varint(len(records) if count is None else count) + b"".join(records))


def named(*records, names):
    """A program of version 2: its records, then its (index, name) pairs."""
    tail = varint(len(names)) + b"".join(varint(i) + text(n) for i, n in names)
    return framed(varint(len(records)) + b"".join(records) + tail, version=2)


CONSTANT, UNDEF, GETATTR, ROUND, FORMULA, IDENTITY, MATRIX, BRANCH = 0, 1, 2, 4, 11, 12, 13, 9


def constant(index, value=1.0):
    return varint(index) + bytes([CONSTANT]) + f64(value)


def identity(index, sub):
    return varint(index) + bytes([IDENTITY]) + varint(sub)


def matrix_record(index, *rows):
    return varint(index) + bytes([MATRIX]) + varint(len(rows)) + b"".join(rows)


EMPTY_ROW_ENTRIES = varint(0) + varint(0) + varint(0)
LAST_SECOND = 315537897599  # 9999-12-31 23:59:59

HOSTILE = {
    # name: (bytes, what the ValueError says)
    "empty": (b"", "no data"),
    "version 0": (framed(varint(0), version=0), "unknown format version 0"),
    "newer version": (framed(varint(0), version=3), "format version 3 is newer than version 2"),
    "newest version": (b"\xff", "format version 255 is newer than version 2"),
    "a row's state": (framed(EMPTY_ROW_ENTRIES, content=b"R"), "not the expected kind"),
    "missing sub-procedure": (program(identity(2, 1)), "names procedure 1"),
    "sub-procedure added after its user": (program(identity(1, 2), constant(2)), "names procedure 2"),
    "procedure naming itself": (program(identity(1, 1)), "names procedure 1"),
    "index added twice": (program(constant(1), constant(1)), "added twice"),
    "formula that does not parse": (program(varint(1) + bytes([FORMULA]) + text("1 +") + varint(0)),
                                    "does not parse"),
    "formula naming a missing procedure": (program(varint(1) + bytes([FORMULA]) + text("#1") + varint(1) + varint(9)),
                                           "names procedure 9"),
    "matrix formula naming sub-procedures": (
        program(matrix_record(1, EMPTY_ROW_ENTRIES + b"\x01" + text("#1 + 1"))), "names sub-procedures"),
    "matrix row result of unknown kind": (program(matrix_record(1, EMPTY_ROW_ENTRIES + b"\x02" + f64(0))), "unknown matrix row result"),
    "text that is not UTF-8": (program(varint(1) + bytes([GETATTR]) + text(b"\xff")), "UTF-8"),
    "surrogate in UTF-8": (program(varint(1) + bytes([GETATTR]) + text(b"\xed\xa0\x80")), "UTF-8"),
    "overlong UTF-8": (program(varint(1) + bytes([GETATTR]) + text(b"\xc0\xaf")), "UTF-8"),
    "unknown procedure kind": (program(varint(1) + b"\x0e"), "unknown procedure kind"),
    "unknown rounding method": (program(constant(1), varint(2) + bytes([ROUND, 2]) + text("SIDEWAYS") + varint(1)),
                                "rounding method"),
    "title flag of 2": (program(varint(1) + bytes([UNDEF, 2])), "flag"),
    "condition flags of 8": (program(constant(1), varint(2) + bytes([BRANCH]) + varint(1) + b"\x00\x08" + varint(1)),
                             "unknown condition"),
    "unknown condition subject": (program(constant(1), varint(2) + bytes([BRANCH]) + varint(1) + b"\x09\x00"
                                          + varint(1)), "unknown condition"),
    "date range bounded by a number": (program(constant(1), varint(2) + bytes([BRANCH]) + varint(1) + b"\x00\x02"
                                               + b"\x00" + f64(1) + varint(1)), "wrong kind"),
    "date past 9999": (program(matrix_record(1, varint(1) + b"\x00\x03\x03" + varint(LAST_SECOND + 1) + varint(0)
                                             + varint(0) + varint(0) + b"\x00" + f64(1))), "date is out of range"),
    "date with nanoseconds": (program(matrix_record(1, varint(1) + b"\x00\x03\x03" + varint(0) + varint(1)
                                                    + varint(0) + varint(0) + b"\x00" + f64(1))), "out of range"),
    "duration of mixed signs": (program(matrix_record(1, varint(1) + b"\x03\x03" + text("a") + b"\x02" + varint(2)
                                                      + varint(2001) + varint(0) + varint(0) + b"\x00" + f64(1))),
                                "duration is out of range"),
    "unknown value kind": (program(matrix_record(1, varint(1) + b"\x03\x03" + text("a") + b"\x05"
                                                 + varint(0) + varint(0) + b"\x00" + f64(1))), "unknown value kind"),
    "unknown condition": (program(matrix_record(1, varint(1) + b"\x08\x00" + varint(0) + varint(0) + b"\x00" + f64(1))),
                          "unknown condition"),
    "count past the data": (program(constant(1), count=1000), "count exceeds the data"),
    "huge count": (program(constant(1), count=2**63), "count exceeds the data"),
    "record cut short": (program(constant(1)[:-1]), "ends early"),
    "bytes after the last record": (program(constant(1) + b"\x00"), "bytes follow"),
    "index not in its shortest form": (program(b"\x81\x00" + bytes([CONSTANT]) + f64(1)), "shortest form"),
    "index past 2**64": (program(b"\xff" * 9 + b"\x02" + bytes([CONSTANT]) + f64(1)), "out of range"),
    "checksum of other bytes": (program(constant(1))[:-1] + b"\x00", "checksum"),
    # Version 2: the procedures, then the names of some of them.
    "name of a procedure not added": (named(constant(1), names=[(2, "b")]), "procedure 2, which is not added"),
    "empty list of names": (named(constant(1), names=[]), "names is empty"),
    "names out of order": (named(constant(1), constant(2), names=[(2, "b"), (1, "a")]), "increasing order"),
    "a procedure named twice": (named(constant(1), names=[(1, "a"), (1, "b")]), "increasing order"),
    "name that is not UTF-8": (named(constant(1), names=[(1, b"\xff")]), "UTF-8"),
    "count of names past the data": (framed(varint(1) + constant(1) + varint(5) + varint(1) + text("a"), version=2),
                                     "count exceeds the data"),
    "name cut short behind its checksum": (framed(varint(1) + constant(1) + varint(1) + varint(1) + varint(3) + b"a",
                                                  version=2), "ends early"),
    "names after version 1's procedures": (framed(varint(1) + constant(1) + varint(1) + varint(1) + text("a")),
                                           "bytes follow"),
}


def small_program_of_every_kind(named=False):
    program = q.Program()
    program.add_constant_procedure(1, 2.5)
    program.add_undefined_procedure(2, "why")
    program.add_undefined_procedure(3)
    program.add_getattr_procedure(4, "a")
    program.add_varname_procedure(5, "x", 1.5)
    program.add_round_procedure(6, 2, "HALF-UP", 1)
    program.add_ceil_procedure(7, 6)
    program.add_floor_procedure(8, 7)
    program.add_setenv_procedure(9, {"x": 2.0}, 5)
    program.add_setfallback_procedure(10, {"y": 3.0}, 9)
    day, later = dt.datetime(2024, 1, 1), dt.datetime(2024, 6, 1, 0, 0, 0, 1)
    program.add_branching_procedure_with_validity_pred(11, [(day, later, 10), (None, day, 2)], 3, True)
    program.add_branching_procedure_with_execution_pred(12, [(day, None, 11)], None, False)
    program.add_branching_procedure_with_quantity_pred(13, [(1.0, None, 12)], 8, True)
    program.add_branching_procedure_with_match_attr_pred(14, [("a", q.ExternalObject("m", 3), 13)], None, False)
    program.add_branching_procedure_with_attr_in_range_pred(
        15, [("a", dt.timedelta(days=-1), dt.timedelta(microseconds=5), 14), ("b", "\u00e9", None, 4)], None, True)
    matrix = q.MatrixProcedure()
    row = q.MatrixRow()
    for method, *args in [("demand_date_in_range", day, later), ("demand_date_is", day),
                          ("start_date_in_range", day, later), ("start_date_is", later),
                          ("quantity_in_range", 1.0, 5.0), ("quantity_is", 2.0),
                          ("attr_in_range", "a", 1.0, math.inf), ("attr_is", "b", day)]:
        getattr(row, f"add_condition_{method}")(*args)
    row.add_variable("x", 1.0)
    row.add_default("y", 2.0)
    matrix.add_row(row, "x * y + z")
    matrix.add_row(q.MatrixRow(), -0.0)
    program.add_matrix_procedure(16, matrix)
    program.add_formula_procedure(17, "#1 + #2 * -(#3)", [15, 16, 1])
    program.add_identity_procedure(18, 17)
    if named:
        program.name_procedures({1: "list price", 16: "by product", 18: "\u00e9ntry"})
    return program


@pytest.fixture(scope="module")
def refusals():
    """Loads every hostile snapshot, and the small program's snapshot with each
    byte flipped (and the checksum left or made right) or cut, in one child
    process; its outcomes by case."""
    script = textwrap.dedent("""
        import json, struct, sys
        import quorvel as q
        from test_snapshots import HOSTILE, small_program_of_every_kind, checksum
        from conftest import make_demand

        def outcome(data):
            try:
                program = q.Program.from_bytes(data)
            except ValueError as e:
                return ["ValueError", str(e)]
            except Exception as e:
                return [type(e).__name__, str(e)]
            # Whatever loads is a working program, and its snapshot round-trips.
            program.execute_many([make_demand(a=1.0), make_demand(b="\u00e9", quantity=2.0)], None)
            again = q.Program.from_bytes(program.to_bytes()).to_bytes()
            names = q.Program.from_bytes(program.to_bytes()).procedure_names
            stable = again == program.to_bytes() and names == program.procedure_names
            return ["loaded", "" if stable else "unstable snapshot"]

        out = {name: outcome(data) for name, (data, _) in HOSTILE.items()}
        good = small_program_of_every_kind(named=True).to_bytes()
        for i in range(len(good)):
            out[f"cut at {i}"] = outcome(good[:i])
            for mask in (0x01, 0x80, 0xFF):
                bad = bytearray(good)
                bad[i] ^= mask
                out[f"byte {i} ^ {mask:#x}"] = outcome(bytes(bad))
                body = bytes(bad[:-8])
                out[f"byte {i} ^ {mask:#x}, checksum made right"] = outcome(body + struct.pack("<Q", checksum(body)))
        print(json.dumps(out))
    """)
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, *sys.path]))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_snapshot_is_refused(refusals, name):
    kind, message = refusals[name]
    assert kind == "ValueError" and message.startswith("Invalid snapshot: ")
    assert HOSTILE[name][1] in message


def test_every_flipped_or_cut_byte_is_refused(refusals):
    plain = {k: v for k, v in refusals.items() if k.startswith(("cut", "byte")) and "made right" not in k}
    assert plain and {k: v for k, v in plain.items() if v[0] != "ValueError"} == {}


def test_corrupted_payload_behind_a_right_checksum_is_refused_or_works(refusals):
    resealed = {k: v for k, v in refusals.items() if "made right" in k}
    assert resealed and {k: v for k, v in resealed.items() if v not in (["loaded", ""],) and v[0] != "ValueError"} == {}
    assert sum(v[0] == "ValueError" for v in resealed.values()) > len(resealed) // 4


def test_snapshot_round_trip_of_every_kind():
    program = small_program_of_every_kind()
    data = program.to_bytes()
    assert data[0] == 1
    twin = q.Program.from_bytes(bytearray(data))
    assert twin.to_bytes() == data and twin.procedure_index == 18
    assert_prices_alike(program, twin, unseen_demands(5, 60) + [
        make_demand(a=q.ExternalObject("m", 3), quantity=2.0),
        make_demand(dt.datetime(2024, 3, 1), 2.0, a=dt.timedelta(0), b="\u00e9"),
    ])


@pytest.mark.parametrize("travel", PROGRAM_TRAVELS.values(), ids=PROGRAM_TRAVELS.keys())
def test_procedure_names_travel_with_the_program(travel):
    program = small_program_of_every_kind(named=True)
    twin = travel(program)
    assert twin.procedure_names == {1: "list price", 16: "by product", 18: "\u00e9ntry"}
    twin.name_procedures({2: "why"})  # named on its own
    assert 2 not in program.procedure_names
    assert travel(q.Program()).procedure_names == {}


def test_snapshot_version_is_the_oldest_that_holds_the_program():
    plain = small_program_of_every_kind()
    with_names = small_program_of_every_kind(named=True)
    assert plain.to_bytes()[0] == 1 and with_names.to_bytes()[0] == 2
    # The names follow the procedures: without them the bytes are version 1's.
    body = plain.to_bytes()[1:-8]
    assert with_names.to_bytes()[1:len(body) + 1] == body
    # A version 1 snapshot, as earlier modules wrote it, loads without names.
    assert q.Program.from_bytes(program(constant(1))).procedure_names == {}


@pytest.mark.parametrize("cls, data, error", [
    (q.MatrixRow, framed(EMPTY_ROW_ENTRIES + b"\x00", content=b"R"), "bytes follow"),
    (q.MatrixRow, framed(EMPTY_ROW_ENTRIES, content=b"M"), "not the expected kind"),
    (q.MatrixProcedure, framed(varint(1) + EMPTY_ROW_ENTRIES + b"\x01" + text("#2"), content=b"M"),
     "names sub-procedures"),
    (q.MatrixProcedure, framed(varint(0), content=b"M", version=3), "version 3 is newer than version 2"),
], ids=["row with bytes after it", "matrix given to a row", "matrix formula naming sub-procedures", "newer matrix"])
def test_refused_builder_state_leaves_the_builder_unchanged(cls, data, error):
    builder = cls()
    if cls is q.MatrixRow:
        builder.add_condition_attr_is("a", 1.0)
    else:
        builder.add_row(q.MatrixRow(), 1.0)
    before = pickle.dumps(builder)
    with pytest.raises(ValueError, match=error):
        builder.__setstate__(data)
    assert pickle.dumps(builder) == before


def test_from_bytes_arguments():
    with pytest.raises(TypeError, match="argument 'data'"):
        q.Program.from_bytes("not bytes")
    with pytest.raises(TypeError):
        q.Program.from_bytes(data=b"")
    assert q.Program.from_bytes(memoryview(q.Program().to_bytes())).procedure_index == 0


def test_classes_stay_closed_to_subclassing():
    for cls in (q.Program, q.UnitaryDemand, q.NullDemand, q.ExternalObject, q.MatrixRow, q.MatrixProcedure):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


# The Dask token -----------------------------------------------------------

def test_dask_token_follows_the_content():
    first = small_program_of_every_kind()
    token = first.__dask_tokenize__()
    assert first.__dask_tokenize__() is token  # made once
    assert small_program_of_every_kind().__dask_tokenize__() == token
    assert pickle.loads(pickle.dumps(first)).__dask_tokenize__() == token
    grown = first.copy()
    grown.add_identity_procedure(19, 18)
    assert grown.__dask_tokenize__() != token and first.__dask_tokenize__() == token
    # Names travel with the program: they are part of its content.
    first.name_procedures({18: "entry"})
    renamed = first.__dask_tokenize__()
    assert renamed != token and pickle.loads(pickle.dumps(first)).__dask_tokenize__() == renamed
