import datetime as dt
import decimal

import pytest

import quorvel as q
from conftest import make_demand

D = dt.datetime(2020, 1, 2, 3, 4, 5, 678901)


@pytest.mark.parametrize(
    "given, expected",
    [
        (True, 1.0),
        (False, 0.0),
        (7, 7.0),
        (2.5, 2.5),
        ("10", "10"),
        ("", ""),
        ("żółw 🐢", "żółw 🐢"),
        (D, D),
        (dt.timedelta(microseconds=-1), dt.timedelta(microseconds=-1)),
        (dt.timedelta(days=100000), dt.timedelta(days=100000)),
        (dt.timedelta(days=-999999999), dt.timedelta(days=-999999999)),
        (dt.timedelta(days=999999999, seconds=86399, microseconds=999999),
         dt.timedelta(days=999999999, seconds=86399, microseconds=999999)),
        (dt.datetime(1, 1, 1), dt.datetime(1, 1, 1)),
        (dt.datetime(9999, 12, 31, 23, 59, 59, 999999), dt.datetime(9999, 12, 31, 23, 59, 59, 999999)),
        (q.ExternalObject("product", 5), q.ExternalObject("product", 5)),
        (("product", 5), q.ExternalObject("product", 5)),
    ],
)
def test_attribute_round_trip(given, expected):
    demand = make_demand(a=given)
    got = demand.attr("a")
    assert got == expected and type(got) is type(expected)
    if isinstance(expected, dt.datetime):
        assert got.tzinfo is None and got.fold == 0
    # Each read makes a new object.
    if not isinstance(expected, (float, str)):
        assert demand.attr("a") is not got


@pytest.mark.parametrize(
    "value, error, message",
    [
        (dt.date(2020, 1, 1), TypeError, "argument 'attrs': Invalid type as typed value in programs 'date'"),
        (None, TypeError, "argument 'attrs': Invalid type as typed value in programs 'NoneType'"),
        ([1], TypeError, "argument 'attrs': Invalid type as typed value in programs 'list'"),
        (decimal.Decimal(1), TypeError, "argument 'attrs': Invalid type as typed value in programs 'Decimal'"),
        (("a",), ValueError, "Expected a tuple with exactly two items"),
        (("a", 1, 2), ValueError, "Expected a tuple with exactly two items"),
        (dt.datetime(2020, 1, 1, tzinfo=dt.timezone.utc), ValueError, "Cannot pass a tz-aware datetime"),
        (dt.datetime(2020, 1, 1, fold=1), ValueError, "Cannot pass a folded datetime"),
        (dt.datetime(2020, 1, 1, fold=1, tzinfo=dt.timezone.utc), ValueError, "Cannot pass a tz-aware datetime"),
        (10**400, OverflowError, None),
        (("a", -1), OverflowError, None),
        ((1, 1), TypeError, "argument 'attrs': "),
    ],
)
def test_attribute_conversion_errors(value, error, message):
    with pytest.raises(error) as info:
        make_demand(a=value)
    if message is not None:
        assert str(info.value).startswith(message)
        if error is TypeError:
            assert str(info.value).count("argument '") == 1


def test_conversion_order_reports_first_failure():
    # date is converted before quantity, quantity before start_date, then attrs in order.
    with pytest.raises(TypeError, match="^argument 'date': "):
        q.UnitaryDemand("x", "y", "z", [])
    with pytest.raises(TypeError, match="^argument 'quantity': "):
        q.UnitaryDemand(D, "y", "z", [])
    with pytest.raises(TypeError, match="^argument 'start_date': "):
        q.UnitaryDemand(D, 1, "z", [])
    with pytest.raises(TypeError, match="^argument 'attrs': "):
        q.UnitaryDemand(D, 1, D, [])
    with pytest.raises(TypeError, match="'list'"):
        q.UnitaryDemand(D, 1, D, {"a": [], "b": None})
    with pytest.raises(TypeError, match="^argument 'attrs': "):
        q.UnitaryDemand(D, 1, D, {1: 1.0})


def test_datetime_subclass_attributes_are_read():
    class Aware(dt.datetime):
        @property
        def tzinfo(self):
            return dt.timezone.utc

    class Folded(dt.datetime):
        fold = 2

    class Broken(dt.datetime):
        @property
        def tzinfo(self):
            raise RuntimeError("unreadable")

    with pytest.raises(ValueError, match="tz-aware"):
        make_demand(a=Aware(2020, 1, 1))
    with pytest.raises(ValueError, match="folded"):
        make_demand(a=Folded(2020, 1, 1))
    # A failure to read only skips the check.
    assert make_demand(a=Broken(2020, 1, 1)).attr("a") == dt.datetime(2020, 1, 1)


def test_constructor_accepts_keywords_subclasses_and_copies():
    class Attrs(dict):
        pass

    attrs = Attrs(a=1, b="x")
    demand = q.UnitaryDemand(start_date=D, attrs=attrs, quantity=True, date=D)
    attrs["a"] = 2
    del attrs["b"]
    assert demand.attr("a") == 1.0 and demand.attr("b") == "x"
    assert demand.date == D
    with pytest.raises(TypeError, match="^argument 'attrs': "):
        q.UnitaryDemand(D, 1, D, {"a": 1}.items())


def test_attrs_changed_while_they_are_converted():
    # An id's __index__ is Python code: it may empty the dict being read.
    # The demand gets the entries the dict had when the constructor was called.
    attrs = {}

    class Id:
        def __index__(self):
            attrs.clear()
            attrs["late"] = "x" * 100
            return 7

    attrs.update({"first": 1.5, "ref": ("catalog", Id()), "last": "text " * 20})
    demand = q.UnitaryDemand(D, 1.0, D, attrs)
    assert demand.attr("first") == 1.5
    assert demand.attr("ref") == q.ExternalObject("catalog", 7)
    assert demand.attr("last") == "text " * 20
    assert demand.attr("late") is None


def test_default_demand():
    demand = q.UnitaryDemand.default()
    assert demand.date == dt.datetime(1970, 1, 1, 0, 0)
    assert demand.attr("anything") is None


def test_attr_lookup_and_replace_attr():
    demand = make_demand(Price=1)
    assert demand.attr("price") is None  # names are case-sensitive
    with pytest.raises(TypeError) as info:
        demand.attr(1)
    assert "argument" not in str(info.value)
    changed = demand.replace_attr("a", 2)
    assert changed is not demand
    assert changed.attr("a") == 2.0 and demand.attr("a") is None
    assert changed.attr("Price") == 1.0 and changed.date == demand.date
    assert changed.replace_attr("a", "x").attr("a") == "x" and changed.attr("a") == 2.0
    with pytest.raises(TypeError, match="^argument 'value': Invalid type as typed value in programs 'list'$"):
        demand.replace_attr("a", [])
    with pytest.raises(TypeError, match="^argument 'attr': "):
        demand.replace_attr(1, 1)


def test_demand_with_many_attributes():
    attrs = {f"a{i}": i for i in range(100_000)}
    demand = q.UnitaryDemand(D, 1, D, attrs)
    assert demand.attr("a99999") == 99999.0 and demand.attr("a100000") is None


def test_classes_are_closed():
    for cls in (q.Program, q.UnitaryDemand, q.NullDemand, q.ExternalObject, q.MatrixRow, q.MatrixProcedure):
        assert cls.__module__ == "quorvel"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    demand = q.UnitaryDemand.default()
    with pytest.raises(AttributeError):
        demand.extra = 1
    assert not hasattr(demand, "quantity") and not hasattr(demand, "attrs")


def test_null_demand():
    null = q.NullDemand()
    assert "null demand" in q.NullDemand.__doc__
    with pytest.raises(TypeError):
        q.NullDemand(1)
    with pytest.raises(AttributeError):
        null.attr("a")


@pytest.mark.parametrize(
    "args, error",
    [
        (("a", -1), OverflowError),
        (("a", 2**64), OverflowError),
        (("a", 1.0), TypeError),
        ((1, 1), TypeError),
    ],
)
def test_external_object_constructor_errors(args, error):
    with pytest.raises(error) as info:
        q.ExternalObject(*args)
    if error is TypeError:
        assert str(info.value).startswith("argument '")


def test_external_object_constructor():
    assert q.ExternalObject(name="a", id=True) == q.ExternalObject("a", 1)
    assert q.ExternalObject("a", 2**64 - 1) == q.ExternalObject("a", 18446744073709551615)
    assert not hasattr(q.ExternalObject("a", 1), "name")
