"""External object references: the tuple form, the "(name, id)" text form and
Python comparison of ExternalObject."""

import collections
import inspect
import re

import pytest

from conftest import HYPOTHESIS_MISSING

pytest.importorskip("hypothesis", reason=HYPOTHESIS_MISSING)
from hypothesis import given, settings
from hypothesis import strategies as st

import quorvel as q
from conftest import UNDEFINED, IndexLike, make_demand

E = q.ExternalObject
MAX_ID = 2**64 - 1


def not_a_reference(text):
    return "Expected a string with the format `(name, id)`, got '" + text + "'"


# ExternalObject has no readable fields: a parsed reference is checked by
# comparing it with the object built directly from the expected name and id.
@pytest.mark.parametrize(
    "text, name, id_",
    [
        ("(catalog.item, 42)", "catalog.item", 42),
        ("catalog.item,42", "catalog.item", 42),
        ("( a-b_c.d , 7 )", "a-b_c.d", 7),
        ("(a, 1", "a", 1),
        ("a, 1)", "a", 1),
        ("((a, 1))", "a", 1),
        ("x y, 3", "y", 3),
        ("a,1,2", "a", 1),
        ("12, 34", "12", 34),
        ("a, 12abc", "a", 12),
        ("a , 0007", "a", 7),
        ("café, 3", "café", 3),
        ("prefix: model.name ,\t5 trailing", "model.name", 5),
        ("...---___, 0", "...---___", 0),
        ("a\t\n\r\x0b\x0c,\n 9", "a", 9),
        # The first run of name characters followed by ", digits" wins.
        ("a b c, 1, d, 2", "c", 1),
        ("a, x b, 2", "b", 2),
    ],
)
def test_reference_string_table(text, name, id_):
    assert E.from_reference_string(text) == E(name, id_)
    assert E.from_reference_string(text) != E(name, id_ + 1)
    assert E.from_reference_string(text) != E(name + "x", id_)


@pytest.mark.parametrize(
    "text, name, id_",
    [
        # Ids: leading zeros of any length, and the whole unsigned 64-bit range.
        ("a, " + "0" * 40 + "1", "a", 1),
        ("a, 18446744073709551615", "a", MAX_ID),
        ("a, 018446744073709551615", "a", MAX_ID),
        ("a, 9223372036854775808", "a", 2**63),
        # Letters of other scripts, precomposed and decomposed.
        ("Жλあ中ß, 1", "Жλあ中ß", 1),
        ("cafe\u0301, 3", "cafe\u0301", 3),
        ("\u0301a, 3", "\u0301a", 3),  # a mark may begin the name
        # Other word characters: letter numbers, modifier letters, the
        # alphabetic circled letters, spacing and enclosing marks.
        ("Ⅻʰ, 2", "Ⅻʰ", 2),
        ("Ⓐ, 2", "Ⓐ", 2),
        ("नमस्ते, 2", "नमस्ते", 2),  # Devanagari with Mn and Mc marks
        ("a\u20dd, 2", "a\u20dd", 2),
        # Digits of other scripts belong to names.
        ("x٣५, 4", "x٣५", 4),
        ("٣, 4", "٣", 4),
        # Connector punctuation and the join controls.
        ("a‿b＿c, 5", "a‿b＿c", 5),
        ("a\u200cb\u200dc, 5", "a\u200cb\u200dc", 5),
        # Characters added in Unicode 15.0 (Kawi, Nag Mundari), a Kannada mark
        # new in 15.0, and letters from outside the basic plane.
        ("\U00011f04\U00011f50, 6", "\U00011f04\U00011f50", 6),
        ("\U0001e4d0\U0001e4f0, 6", "\U0001e4d0\U0001e4f0", 6),
        ("\u0c95\u0cf3, 6", "\u0c95\u0cf3", 6),
        ("\U00020000, 6", "\U00020000", 6),
        # Not word characters: they end a name.
        ("x²y, 7", "y", 7),  # superscript two is No, not Nd
        ("x€y, 7", "y", 7),
        ("x·y, 7", "y", 7),
        ("x😀y, 7", "y", 7),
        ("x\u200by, 7", "y", 7),  # zero width space is neither word nor space
        ("x\u1c89y, 7", "y", 7),  # unassigned in Unicode 15.0
        # Unicode white space around the comma.
        ("a\u00a0,\u3000 8", "a", 8),
        ("a\u2003\u2028,\u2029\u0085 8", "a", 8),
        # A non-digit after the id ends it (including digit-like No characters).
        ("a, 8²", "a", 8),
        ("a, 8\U00010d40", "a", 8),  # a digit only from Unicode 16.0 on
    ],
)
def test_reference_string_unicode(text, name, id_):
    assert E.from_reference_string(text) == E(name, id_)


@pytest.mark.parametrize(
    "text",
    [
        "a, -5",
        "()",
        "(a b)",
        "",
        "(",
        ")",
        "(,)",
        ", 1",
        "a,",
        "a, x",
        "a 1",
        "a; 1",
        "€, 1",
        "x²,1",
        "a\u200b, 1",  # the zero width space is not white space
        "a\x1c, 1",  # nor is the file separator
        "a\u180e, 1",  # nor the Mongolian vowel separator (since Unicode 6.3)
        "a,\u200b1",
        # An id that cannot be held: too large, or digits other than ASCII.
        "a, 18446744073709551616",
        "a, 99999999999999999999999999",
        "(a, 18446744073709551616)",
        "a, ٣",
        "a, 1٣",
        "a, ٣1",
        "a, \U00011f51",  # a Kawi digit (Unicode 15.0)
        "a, 1\U0001e4f1",
        # The leftmost match decides; the search does not go on past it.
        "a, ٣ b, 5",
        "a, 18446744073709551616, b, 5",
    ],
)
def test_reference_string_refused(text):
    with pytest.raises(ValueError) as info:
        E.from_reference_string(text)
    assert type(info.value) is ValueError
    assert str(info.value) == not_a_reference(text)


class Shown:
    def __str__(self):
        return "shown (a, 1)"

    def __repr__(self):
        return "repr"


class Text(str):
    pass


@pytest.mark.parametrize(
    "ob",
    [5, None, 1.5, b"a, 1", ("a", 1), ["a, 1"], E("a", 1), Shown()],
    ids=lambda ob: type(ob).__name__,
)
def test_reference_string_of_a_non_str(ob):
    with pytest.raises(ValueError) as info:
        E.from_reference_string(ob)
    assert type(info.value) is ValueError
    assert str(info.value) == not_a_reference(str(ob))


def test_reference_string_accepts_str_subclasses_and_keyword():
    assert E.from_reference_string(Text("(a, 1)")) == E("a", 1)
    assert E.from_reference_string(ob="b, 2") == E("b", 2)
    # A class method: callable on an instance too, and it ignores its class.
    assert E("z", 9).from_reference_string("c, 3") == E("c", 3)
    for call in (lambda: E.from_reference_string(), lambda: E.from_reference_string("a, 1", "b, 2"),
                 lambda: E.from_reference_string(text="a, 1")):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("text, expected", [("\ud800, 1", None), ("a\udfffb, 1", E("b", 1))])
def test_reference_string_with_lone_surrogates(text, expected):
    if expected is None:
        with pytest.raises(ValueError) as info:
            E.from_reference_string(text)
        assert str(info.value) == not_a_reference(text)
    else:
        assert E.from_reference_string(text) == expected


# An independent matcher: Python's re with the same pattern. Its \w, \d and \s
# follow other rules (and another Unicode version) than the Unicode classes, so
# the generated texts use only characters on which the two agree.
PATTERN = re.compile(r"(?P<name>[\w\._\-\d]+)\s*,\s*(?P<id>\d+)")
WORD = "aZz09_éßЖλあ中Ⅻʰ٣५"
OTHER = ".-,() !#€·😀\u200b"
SPACE = " \t\n\u00a0\u2003\u3000\u0085\u2028"
ANY = WORD + OTHER + SPACE


def chars(alphabet, **size):
    return st.lists(st.sampled_from(alphabet), **size).map("".join)


# Mostly texts near the shape of a reference, with noise around and inside.
REFERENCE_TEXTS = st.one_of(
    chars(ANY, max_size=12),
    st.tuples(
        st.sampled_from(["", "(", "(("]),
        chars(ANY, max_size=4),
        chars(WORD + ".-" + SPACE[:2], min_size=1, max_size=6),
        chars(SPACE + "·", max_size=2),
        st.sampled_from([",", ", ", ";", ",,"]),
        chars(SPACE, max_size=2),
        st.one_of(chars("0123456789٣", min_size=1, max_size=4),
                  st.sampled_from(["18446744073709551615", "18446744073709551616", "0" * 25 + "1"])),
        chars(ANY, max_size=4),
        st.sampled_from(["", ")", "))"]),
    ).map("".join),
)


def model(text):
    if text.startswith("(") and text.endswith(")") and len(text) >= 2:
        text = text[1:-1]
    match = PATTERN.search(text)
    if match is None:
        return None
    digits = match.group("id")
    if not digits.isascii() or int(digits) > MAX_ID:
        return None
    return match.group("name"), int(digits)


@settings(max_examples=300, deadline=None)
@given(REFERENCE_TEXTS)
def test_reference_string_agrees_with_a_regex(text):
    expected = model(text)
    if expected is None:
        with pytest.raises(ValueError) as info:
            E.from_reference_string(text)
        assert str(info.value) == not_a_reference(text)
    else:
        assert E.from_reference_string(text) == E(*expected)


Pair = collections.namedtuple("Pair", "name id")


@pytest.mark.parametrize(
    "ob, expected",
    [
        (("a", 1), E("a", 1)),
        (("a", True), E("a", 1)),
        (("a", False), E("a", 0)),
        (("a", IndexLike(5)), E("a", 5)),
        (("a", MAX_ID), E("a", MAX_ID)),
        (("", 0), E("", 0)),
        ((Text("t"), 2), E("t", 2)),
        (Pair("p", 3), E("p", 3)),
        (("a b, (c)", 4), E("a b, (c)", 4)),  # names are taken as they are
    ],
)
def test_from_tuple(ob, expected):
    assert E.from_tuple(ob) == expected
    assert E.from_tuple(ob=ob) == expected


@pytest.mark.parametrize(
    "ob, error",
    [
        (["a", 1], TypeError),
        ("a, 1", TypeError),
        (None, TypeError),
        (E("a", 1), TypeError),
        ((), ValueError),
        (("a",), ValueError),
        (("a", 1, 2), ValueError),
        ((1, 1), TypeError),
        ((b"a", 1), TypeError),
        (("a", 1.0), TypeError),
        (("a", "1"), TypeError),
        (("a", None), TypeError),
        (("a", -1), OverflowError),
        (("a", 2**64), OverflowError),
        ((1, -1), TypeError),  # the name is converted first
        ((None, 2**64), TypeError),
    ],
)
def test_from_tuple_refused(ob, error):
    with pytest.raises(error) as info:
        E.from_tuple(ob)
    assert type(info.value) is error
    message = str(info.value)
    if error is ValueError or not isinstance(ob, tuple):
        assert message == "Expected a tuple with exactly two items"
    # The class methods never name their argument.
    assert not message.startswith("argument")


def test_from_tuple_arguments_and_docs():
    with pytest.raises(TypeError):
        E.from_tuple()
    with pytest.raises(TypeError):
        E.from_tuple(("a", 1), ("b", 2))
    with pytest.raises(TypeError):
        E.from_tuple(t=("a", 1))
    assert E.from_tuple.__text_signature__ == "($cls, ob)"
    assert E.from_reference_string.__text_signature__ == "($cls, ob)"
    assert str(inspect.signature(E.from_tuple)) == "(ob)"
    assert str(inspect.signature(E.from_reference_string)) == "(ob)"
    assert E.from_tuple.__doc__ == "Create an external object from a tuple of `(name, id)`."
    assert E.from_reference_string.__doc__ == (
        "Create an external object from a string with format `(name, id)` -- the\n"
        "parenthesis are optional, but they MUST match if present.")


# The tuple rule is also the first rule of the typed-value conversion, so a
# tuple attribute, predicate bound or matrix condition behaves like from_tuple.
TUPLES = [("a",), ("a", 1, 2), (1, 1), ("a", 1.5), ("a", -1), ("a", 2**64), (1, -1)]


def error_of(call):
    try:
        call()
    except Exception as exc:  # noqa: BLE001 - the exception is the result
        return type(exc), str(exc)
    return None


@pytest.mark.parametrize("ob", TUPLES)
def test_tuple_attributes_follow_the_tuple_rule(ob):
    kind, message = error_of(lambda: E.from_tuple(ob))
    if kind is TypeError:
        message = "argument 'attrs': " + message
    assert error_of(lambda: make_demand(ref=ob)) == (kind, message)
    if kind is TypeError:
        message = message.replace("'attrs'", "'value'")
    assert error_of(lambda: q.UnitaryDemand.default().replace_attr("ref", ob)) == (kind, message)


def test_tuple_values_are_references():
    demand = make_demand(ref=("catalog", 7), other=Pair("catalog", 8))
    assert demand.attr("ref") == E("catalog", 7)
    assert demand.attr("other") == E("catalog", 8)
    assert demand.replace_attr("ref", ("x", True)).attr("ref") == E("x", 1)

    program = q.Program()
    program.add_constant_procedure(1, 1.0)
    program.add_constant_procedure(2, 2.0)
    program.add_branching_procedure_with_match_attr_pred(3, [("ref", ("catalog", 7), 1)], 2, False)
    assert program.execute(demand, UNDEFINED) == 1.0
    assert program.execute(make_demand(ref=("catalog", 8)), UNDEFINED) == 2.0
    assert program.execute(make_demand(ref="(catalog, 7)"), UNDEFINED) == 2.0  # a text is not a reference
    with pytest.raises(ValueError, match="^Expected a tuple with exactly two items$"):
        program.add_branching_procedure_with_match_attr_pred(4, [("ref", ("catalog",), 1)], None, False)
    with pytest.raises(TypeError, match="^argument 'branches': "):
        program.add_branching_procedure_with_match_attr_pred(4, [("ref", (7, "catalog"), 1)], None, False)
    assert program.procedure_index == 3


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (E("a", 1), E("a", 1), True),
        (E("a", 1), E("a", 2), False),
        (E("a", 1), E("b", 1), False),
        (E("a", 1), E("A", 1), False),
        (E("a", 0), E("a", MAX_ID), False),
        (E("a", MAX_ID), E("a", MAX_ID), True),
        (E("", 0), E("", 0), True),
        (E("café", 1), E("cafe\u0301", 1), False),  # texts compare exactly, unnormalised
        (E("ab", 1), E("a", 1), False),
        (E("a\0b", 1), E("a\0c", 1), False),
        (E.from_tuple(("a", 1)), E.from_reference_string("(a, 1)"), True),
    ],
)
def test_equality(a, b, equal):
    assert (a == b) is equal and (b == a) is equal
    assert (a != b) is (not equal) and (b != a) is (not equal)


@pytest.mark.parametrize("other", [("a", 1), "(a, 1)", 1, None, make_demand()], ids=lambda o: type(o).__name__)
def test_equality_with_other_types(other):
    ref = E("a", 1)
    assert (ref == other) is False and (other == ref) is False
    assert (ref != other) is True and (other != ref) is True
    assert ref.__eq__(other) is NotImplemented
    assert ref.__ne__(other) is NotImplemented


@pytest.mark.parametrize(
    "compare, name",
    [
        (lambda a, b: a < b, "Lt"),
        (lambda a, b: a <= b, "Le"),
        (lambda a, b: a > b, "Gt"),
        (lambda a, b: a >= b, "Ge"),
    ],
)
@pytest.mark.parametrize("left, right", [(E("a", 1), E("b", 1)), (E("a", 1), E("a", 1))])
def test_ordering_is_refused(compare, name, left, right):
    with pytest.raises(TypeError) as info:
        compare(left, right)
    assert str(info.value) == "Invalid cmp operator " + name


@pytest.mark.parametrize("compare", [lambda a, b: a < b, lambda a, b: b <= a, lambda a, b: a >= b])
def test_ordering_with_other_types_is_pythons_own(compare):
    with pytest.raises(TypeError) as info:
        compare(E("a", 1), ("a", 1))
    assert "not supported between instances" in str(info.value)
    assert E("a", 1).__lt__(("a", 1)) is NotImplemented


def test_unhashable():
    ref = E("a", 1)
    with pytest.raises(TypeError):
        hash(ref)
    with pytest.raises(TypeError):
        {ref}
    with pytest.raises(TypeError):
        {ref: 1}
    assert E.__hash__ is None
