"""Decimal rounding: float_round, the Round, Ceil and Floor procedures and
their builders, checked against an exact model written with Python integers."""

import inspect
import math
import struct
from decimal import ROUND_DOWN, ROUND_HALF_UP, ROUND_UP, Decimal, localcontext
from fractions import Fraction

import pytest

from conftest import HYPOTHESIS_MISSING

pytest.importorskip("hypothesis", reason=HYPOTHESIS_MISSING)
from hypothesis import example, given, settings
from hypothesis import strategies as st

import quorvel as q
from conftest import UNDEFINED, FloatLike, IndexLike, hooks, make_demand


METHODS = ["UP", "DOWN", "HALF-UP"]
TWO52 = 1 << 52
TWO96 = 1 << 96
MAX_SCALE = 28


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def from_bits(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def same(a, b):
    """Equal bit for bit (so -0.0 differs from 0.0); any two NaNs agree."""
    return (math.isnan(a) and math.isnan(b)) or bits(a) == bits(b)


# ---------------------------------------------------------------------------
# The exact model. A decimal is (negative, mantissa, scale), worth
# +-mantissa / 10^scale.

def half_up(value):
    """A non-negative Fraction to the nearest integer, halves up."""
    n = math.floor(value)
    return n + (value - n >= Fraction(1, 2))


def model_to_decimal(x):
    """The decimal a double stands for, or None when it has none."""
    if not math.isfinite(x):
        return None
    b = bits(x)
    negative = bool(b >> 63)
    biased = (b >> 52) & 0x7FF
    fraction = b & (TWO52 - 1)
    if biased == 0 and fraction == 0:
        return negative, 0, 0
    m, e = (fraction, -1074) if biased == 0 else (fraction | TWO52, biased - 1075)
    # +-M * 10^e10 * 5^e5, keeping M below 2^96 by dropping bits.
    M, e10, e5 = m, e, -e
    while e5 > 0:
        if M % 2 == 0 or 5 * M >= TWO96:
            M //= 2
            e10 += 1
        else:
            M *= 5
        e5 -= 1
    while e5 < 0:
        if M < TWO96 // 2:
            M *= 2
            e10 -= 1
        else:
            M //= 5
        e5 += 1
    while e10 > 0:
        M *= 10
        e10 -= 1
        if M >= TWO96:
            return None
    # Shorten in one rounding: the largest scale up to 28 whose half-up
    # rounding is below 2^52, or scale 0.
    digits = -e10

    def at_scale(s):
        return half_up(Fraction(M, 10 ** (digits - s)))

    scale = min(digits, MAX_SCALE)
    kept = at_scale(scale)
    if kept == 0:
        return negative, 0, 0
    while kept >= TWO52 and scale > 0:
        scale -= 1
        kept = at_scale(scale)
    while scale > 0 and kept % 10 == 0:
        kept //= 10
        scale -= 1
    return negative, kept, scale


def model_round_decimal(decimal, precision, method):
    negative, M, scale = decimal
    if scale <= precision:
        return decimal
    if M == 0:
        return negative, 0, precision
    unit = 10 ** (scale - precision)
    kept, rest = divmod(M, unit)
    if (method == "UP" and rest != 0) or (method == "HALF-UP" and 2 * rest >= unit):
        kept += 1
    return negative, kept, precision


def power_of_ten(s):
    """10.0 ** s by square-and-multiply in doubles, lowest bit first."""
    result, base = 1.0, 10.0
    while s:
        if s & 1:
            result *= base
        base *= base
        s >>= 1
    return result


def round_half_away(y):
    """A non-negative double to the nearest integral double, halves away from zero."""
    return float(half_up(Fraction(y)))


def model_to_float(decimal):
    negative, M, scale = decimal
    if scale == 0:
        if M == 0:
            return 0.0
        v = float(M)  # correctly rounded, like the integer conversion in C++
    else:
        whole, part = divmod(M, 10**scale)
        f = float(part) / float(10**scale)
        if f == 0:
            v = float(whole)
        else:
            v = float(whole) + f
            t = power_of_ten(scale)
            v = round_half_away(v * t) / t
    return -v if negative else v


def model_round(x, precision, method):
    decimal = model_to_decimal(x)
    if decimal is None:
        return x
    return model_to_float(model_round_decimal(decimal, precision, method))


# ---------------------------------------------------------------------------
# Worked results and edge cases: float_round and a Round procedure agree.

def round_procedure(value, precision, method):
    program = q.Program()
    program.add_constant_procedure(1, value)
    program.add_round_procedure(2, precision, method, 1)
    return program.execute(make_demand(), UNDEFINED)


INF = float("inf")
NAN = float("nan")


@pytest.mark.parametrize(
    "value, precision, method, expected",
    [
        # the worked results
        (2.675, 2, "HALF-UP", 2.68),
        (1.005, 2, "HALF-UP", 1.01),
        (0.045, 2, "HALF-UP", 0.05),
        (9.995, 2, "HALF-UP", 10.0),
        (2.5, 0, "HALF-UP", 3.0),
        (-2.5, 0, "HALF-UP", -3.0),
        (1.231, 2, "UP", 1.24),
        (-1.231, 2, "UP", -1.24),
        (0.1, 0, "UP", 1.0),
        (1e-20, 2, "UP", 0.01),
        (1.239, 2, "DOWN", 1.23),
        (-1.239, 2, "DOWN", -1.23),
        (123.456, 0, "DOWN", 123.0),
        (0.1 + 0.2, 2, "HALF-UP", 0.3),
        (0.1 + 0.2, 16, "UP", 0.3),
        (1e20, 2, "HALF-UP", 1e20),
        (-0.001, 2, "DOWN", -0.0),
        (-0.001, 0, "DOWN", 0.0),
        # no digits are added; the conversion keeps what a double carries
        (2.5, 255, "UP", 2.5),
        (1.0000000000000002, 15, "UP", 1.0),
        # the shortening drops its digits in one rounding, not one at a time
        (4443066.48, 2, "UP", 4443066.48),
        (4408.3388, 4, "UP", 4408.3388),
        # zeros: -0.0 and the decimal zero come back as +0.0
        (-0.0, 2, "UP", 0.0),
        (-0.0, 0, "HALF-UP", 0.0),
        (1e-30, 2, "UP", 0.0),
        (-1e-30, 2, "UP", 0.0),
        (5e-324, 28, "UP", 0.0),
        (5e-29, 28, "UP", 0.0),  # the double lies just below half of the 28th place
        # beyond the 28th place the whole dropped part rounds half up
        (1.5e-28, 28, "DOWN", 2.0000000000000002e-28),
        (-2.5e-28, 28, "DOWN", -3e-28),
        # back from scale 23 and more, 10.0 ** s is taken by square-and-multiply
        (1e-23, 28, "UP", 1.0000000000000001e-23),
        (5e-23, 23, "DOWN", 5e-23),  # 4.9999999999999997e-23 with the correctly rounded power
        # v * 10^s lands on a half: away from zero, not to even
        (44188556.83978137, 8, "DOWN", 44188556.83978137),
        (-0.004178577445180558, 18, "UP", -0.004178577445180559),
        # just below 2^52 the conversion stops at scale 0, rounded
        (4503599627370495.5, 5, "DOWN", 4503599627370496.0),
        # from 2^52 to 2^96: unchanged by every method and precision
        (4503599627370496.0, 0, "UP", 4503599627370496.0),
        (4503599627370497.0, 3, "DOWN", 4503599627370497.0),
        (-9007199254740994.0, 255, "HALF-UP", -9007199254740994.0),
        (79228162514264328797450928128.0, 0, "HALF-UP", 79228162514264328797450928128.0),  # 2^96 - 2^43
        (-79228162514264337593543950336.0, 28, "UP", -79228162514264337593543950336.0),  # -2^96
        # no decimal: returned unchanged
        (79228162514264355185729994752.0, 2, "DOWN", 79228162514264355185729994752.0),  # 2^96 + 2^44
        (-1.5e300, 0, "UP", -1.5e300),
        (INF, 2, "UP", INF),
        (-INF, 0, "DOWN", -INF),
        (NAN, 2, "HALF-UP", NAN),
    ],
)
def test_worked_results_and_edges(value, precision, method, expected):
    assert same(q.float_round(value, precision, method), expected)
    assert same(round_procedure(value, precision, method), expected)
    assert same(model_round(value, precision, method), expected)


@pytest.mark.parametrize("code, expected", [("1 / 0", INF), ("-1 / 0", -INF), ("0 / 0", NAN)])
def test_round_over_a_division_by_zero_gives_it_back(code, expected):
    program = q.Program()
    program.add_formula_procedure(1, code, [])
    program.add_round_procedure(2, 2, "HALF-UP", 1)
    assert same(program.execute(make_demand(), UNDEFINED), expected)


# ---------------------------------------------------------------------------
# Ceil and Floor, and what the three procedures pass through.

@pytest.mark.parametrize(
    "builder, value, expected",
    [
        ("add_ceil_procedure", -0.5, -0.0),
        ("add_floor_procedure", -0.5, -1.0),
        ("add_ceil_procedure", 0.5, 1.0),
        ("add_floor_procedure", 0.5, 0.0),
        ("add_ceil_procedure", -INF, -INF),
        ("add_floor_procedure", 1e300, 1e300),
    ],
)
def test_ceil_and_floor(builder, value, expected):
    program = q.Program()
    program.add_constant_procedure(1, value)
    getattr(program, builder)(2, 1)
    assert same(program.execute(make_demand(), UNDEFINED), expected)


WRAPPERS = {
    "round": lambda program, index, proc: program.add_round_procedure(index, 2, "UP", proc),
    "ceil": lambda program, index, proc: program.add_ceil_procedure(index, proc),
    "floor": lambda program, index, proc: program.add_floor_procedure(index, proc),
}


@pytest.mark.parametrize("kind", WRAPPERS)
def test_undefined_sub_result_passes_with_its_annotation(kind):
    program = q.Program()
    program.add_undefined_procedure(1, "no price here")
    WRAPPERS[kind](program, 2, 1)
    assert hooks.evaluate(program, make_demand()) == "no price here"
    assert program.execute(make_demand(), UNDEFINED) is UNDEFINED


@pytest.mark.parametrize("kind", WRAPPERS)
def test_backtracking_signal_passes_through(kind):
    row = q.MatrixRow()
    row.add_condition_quantity_is(5.0)  # the demand's quantity is 1
    matrix = q.MatrixProcedure()
    matrix.add_row(row, 7.0)
    program = q.Program()
    program.add_matrix_procedure(1, matrix)
    WRAPPERS[kind](program, 2, 1)
    program.add_constant_procedure(3, 4.0)
    program.add_branching_procedure_with_quantity_pred(4, [(None, None, 2), (None, None, 3)], None, True)
    assert program.execute(make_demand(quantity=1.0), UNDEFINED) == 4.0
    assert program.execute(make_demand(quantity=5.0), UNDEFINED) == 7.0


# ---------------------------------------------------------------------------
# The builders.

@pytest.fixture
def program():
    p = q.Program()
    p.add_constant_procedure(1, 2.675)
    return p


@pytest.mark.parametrize(
    "method, args, error, message",
    [
        # argument conversion comes first, in the order of the parameters
        ("add_round_procedure", ("5", 256, "half-up", 99), TypeError, "argument 'index': "),
        ("add_round_procedure", (5, 256, "half-up", 99), OverflowError, None),
        ("add_round_procedure", (5, -1, "UP", 1), OverflowError, None),
        ("add_round_procedure", (5, 2.0, "half-up", 99), TypeError, "argument 'digits': "),
        ("add_round_procedure", (5, 2, b"UP", 99), TypeError, "argument 'method': "),
        ("add_round_procedure", (5, 2, "half-up", "1"), TypeError, "argument 'proc': "),
        # then the method name, exactly one of three
        ("add_round_procedure", (5, 2, "half-up", 1), ValueError, "=Invalid rounding method half-up"),
        ("add_round_procedure", (5, 2, "FLOOR", 99), ValueError, "=Invalid rounding method FLOOR"),
        ("add_round_procedure", (1, 2, " UP", 1), ValueError, "=Invalid rounding method  UP"),
        ("add_round_procedure", (1, 2, "", 1), ValueError, "=Invalid rounding method "),
        # then the missing sub-procedure, then the taken index
        ("add_round_procedure", (1, 2, "UP", 99), ValueError, "=Missing procedure index 99"),
        ("add_round_procedure", (1, 2, "UP", 1), ValueError, "=Duplicated procedure index"),
        ("add_ceil_procedure", (5, "1"), TypeError, "argument 'proc': "),
        ("add_ceil_procedure", (1, 99), ValueError, "=Missing procedure index 99"),
        ("add_floor_procedure", (1, 99), ValueError, "=Missing procedure index 99"),
        ("add_floor_procedure", (1, 1), ValueError, "=Duplicated procedure index"),
    ],
)
def test_builder_errors_in_order(program, method, args, error, message):
    with pytest.raises(error) as info:
        getattr(program, method)(*args)
    text = str(info.value)
    if message is not None and message.startswith("="):
        assert text == message[1:]
    elif message is not None:
        assert text.startswith(message) and text.count("argument '") == 1
    # nothing was added
    assert program.procedure_index == 1
    program.add_identity_procedure(5, 1)
    assert program.execute(make_demand(), UNDEFINED) == 2.675


def test_builders_take_keywords(program):
    program.add_round_procedure(index=2, digits=2, method="HALF-UP", proc=1)
    assert program.execute(make_demand(), UNDEFINED) == 2.68
    program.add_round_procedure(3, 0, proc=1, method="UP")
    assert program.execute(make_demand(), UNDEFINED) == 3.0
    program.add_ceil_procedure(index=4, proc=2)
    assert program.execute(make_demand(), UNDEFINED) == 3.0
    program.add_floor_procedure(proc=2, index=5)
    assert program.execute(make_demand(), UNDEFINED) == 2.0
    program.add_round_procedure(6, 255, "DOWN", 1)
    assert program.execute(make_demand(), UNDEFINED) == 2.675


# ---------------------------------------------------------------------------
# float_round's arguments.

@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((2.675, 2, "HALF-UP"), {}, 2.68),
        ((), {"value": 2.675, "precision_digits": 2, "rounding_method": "HALF-UP"}, 2.68),
        ((2.675,), {"rounding_method": "HALF-UP", "precision_digits": 2}, 2.68),
        ((FloatLike(2.675), 2, "HALF-UP"), {}, 2.68),
        ((IndexLike(3), 2, "UP"), {}, 3.0),
        ((7, 0, "DOWN"), {}, 7.0),
        ((True, 0, "UP"), {}, 1.0),
        ((2.675, IndexLike(3), "DOWN"), {}, 2.675),
    ],
)
def test_float_round_accepts(args, kwargs, expected):
    result = q.float_round(*args, **kwargs)
    assert type(result) is float and result == expected


@pytest.mark.parametrize(
    "args, kwargs, error, words",
    [
        ((1.005,), {}, TypeError, ["missing 2", "'precision_digits'", "'rounding_method'"]),
        ((), {"precision_digits": 2, "rounding_method": "UP"}, TypeError, ["'value'"]),
        (("1.0", 2, "UP"), {}, TypeError, ["argument 'value': "]),
        ((None, 2, "UP"), {}, TypeError, ["argument 'value': "]),
        ((1.0, 2.0, "UP"), {}, TypeError, ["argument 'precision_digits': "]),
        ((1.0, "2", "UP"), {}, TypeError, ["argument 'precision_digits': "]),
        ((1.0, 2, b"UP"), {}, TypeError, ["argument 'rounding_method': "]),
        ((1.0, 2, None), {}, TypeError, ["argument 'rounding_method': "]),
        ((1.0, 2, "UP", 3), {}, TypeError, []),
        ((1.0, 2, "UP"), {"value": 1.0}, TypeError, ["'value'"]),
        ((1.0, 2), {"method": "UP"}, TypeError, ["'method'"]),
        ((1.0, -1, "UP"), {}, OverflowError, []),
        ((1.0, 256, "UP"), {}, OverflowError, []),
        ((1.0, 2**70, "UP"), {}, OverflowError, []),
        ((1.005, 2, "half-up"), {}, ValueError, ["Invalid rounding method half-up"]),
        ((1.005, 2, "HALF_UP"), {}, ValueError, ["Invalid rounding method HALF_UP"]),
    ],
)
def test_float_round_refuses(args, kwargs, error, words):
    with pytest.raises(error) as info:
        q.float_round(*args, **kwargs)
    text = str(info.value)
    assert all(word in text for word in words)
    assert text.count("argument '") <= 1
    if error is ValueError:
        assert text == words[0]


def test_float_round_documents_defaults_it_does_not_apply():
    f = q.float_round
    assert f.__text_signature__ == "(value, precision_digits=2, rounding_method='HALF-UP')"
    assert f.__doc__ == (
        "Rounds the 'value' with as many precision digits (after the decimal point)\n"
        'using a rounding method (one of "UP", "DOWN", "HALF-UP").'
    )
    assert str(inspect.signature(f)) == "(value, precision_digits=2, rounding_method='HALF-UP')"
    with pytest.raises(TypeError):
        f(1.005)
    with pytest.raises(TypeError):
        f(1.005, 2)


# ---------------------------------------------------------------------------
# Properties.

def nudged(strategy):
    """Values of `strategy`, sometimes a few units in the last place away."""
    def nudge(x, steps):
        for _ in range(abs(steps)):
            x = math.nextafter(x, math.inf if steps > 0 else -math.inf)
        return x
    return st.builds(nudge, strategy, st.sampled_from([0, 0, 0, -2, -1, 1, 2]))


any_bits = st.integers(0, (1 << 64) - 1).map(from_bits)  # NaNs, infinities, subnormals
any_binade = st.builds(math.ldexp, st.integers(0, TWO52 * 2 - 1), st.integers(-1130, 50))
near_digit_boundaries = st.builds(  # where the number of kept digits changes
    lambda k, n: TWO52 / 10.0**n * k, st.floats(0.9, 1.1), st.integers(-16, 30))
halfway = st.builds(  # ...5 one place beyond a short decimal
    lambda k, n: float(f"{k}5e-{n}"), st.integers(0, 10**15), st.integers(1, 31))
prices = st.builds(
    lambda k, n: k / 10**n, st.integers(0, 10**16), st.integers(0, 30))
doubles = st.builds(
    lambda x, negative: -x if negative else x,
    nudged(st.one_of(any_bits, any_binade, near_digit_boundaries, halfway, prices, st.floats())),
    st.booleans())
precisions = st.one_of(st.integers(0, 30), st.integers(0, 255))


@settings(max_examples=400, deadline=None)
@given(doubles, precisions, st.sampled_from(METHODS))
@example(4443066.48, 2, "UP")
@example(4408.3388, 4, "UP")
@example(2.0**-1074, 0, "UP")
@example(-(2.0**96), 3, "UP")
def test_float_round_equals_the_model(x, precision, method):
    expected = model_round(x, precision, method)
    assert same(q.float_round(x, precision, method), expected)
    assert same(hooks.round_literal(x, precision, method), expected)


def decimal_triple(d):
    """A Decimal as (negative, mantissa, scale), its scale at least 0."""
    sign, digits, exponent = d.as_tuple()
    mantissa = int("".join(map(str, digits)))
    if exponent > 0:
        mantissa, exponent = mantissa * 10**exponent, 0
    return bool(sign), mantissa, -exponent


def shortest(d):
    negative, mantissa, scale = decimal_triple(d)
    while scale > 0 and mantissa % 10 == 0:
        mantissa //= 10
        scale -= 1
    return negative, mantissa, 0 if mantissa == 0 else scale


PY_ROUNDING = {"UP": ROUND_UP, "DOWN": ROUND_DOWN, "HALF-UP": ROUND_HALF_UP}


@settings(max_examples=400, deadline=None)
@given(
    st.integers(1, 15).flatmap(lambda n: st.integers(0, 10**n - 1)), st.integers(0, MAX_SCALE), st.booleans(),
    precisions, st.sampled_from(METHODS),
)
@example(2675, 3, False, 2, "HALF-UP")
@example(444306648, 2, False, 2, "UP")
@example(999999999999999, 2, True, 1, "UP")
def test_short_decimals_round_like_python_decimal(digits, exponent, negative, precision, method):
    x = float(f"{'-' if negative else ''}{digits}e-{exponent}")
    written = Decimal(repr(x))
    assert len(written.normalize().as_tuple().digits) <= 15
    converted = shortest(written)
    assert model_to_decimal(x) == converted  # the model reads it as written

    with localcontext() as context:
        context.prec = 100
        if converted[2] > precision:
            rounded = decimal_triple(written.quantize(Decimal(1).scaleb(-precision), rounding=PY_ROUNDING[method]))
        else:
            rounded = converted
    expected = model_to_float(rounded)
    result = q.float_round(x, precision, method)
    assert same(result, expected)
    if precision <= 22:  # then the nearest double of the rounded decimal
        nearest = float(Fraction(rounded[1], 10 ** rounded[2]))
        assert result == (-nearest if rounded[0] else nearest)


def test_fast_rounding_matches_the_literal_steps():
    assert hooks.rounding_self_check(0x5EED_2024, 2_000_000) == 0
