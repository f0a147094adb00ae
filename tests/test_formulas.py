"""The formula language: tokens, syntax errors and their text, trees, and the
evaluation of formula procedures.

Trees and annotations of undefined results are not visible through the public
API; they are read through the test hooks."""

import math
import struct
import unicodedata

import pytest

from conftest import HYPOTHESIS_MISSING

pytest.importorskip("hypothesis", reason=HYPOTHESIS_MISSING)
from hypothesis import given, settings
from hypothesis import strategies as st

import quorvel as q
from conftest import UNDEFINED, hooks, make_demand


DEMAND = make_demand()

# Expected lists as error texts write them.
FACTOR = r'''["\"(\"", "\"-\"", "r#\"\\\"[^\\\"]+\\\"\"#", "r#\"#[1-9][0-9]*\"#", "r#\"'[^']+'\"#", "r#\"[a-zA-Z][a-zA-Z_0-9]*\"#", "r#\"\\\\$[1-9][0-9]*\"#", "r#\"\\\\d+(\\\\.\\\\d+)?([eE][\\\\-\\\\+]?\\\\d+)?\"#"]'''  # noqa: E501
OPERATOR = r'["\"*\"", "\"+\"", "\"-\"", "\"/\""]'
CLOSE_OR_OPERATOR = r'["\")\"", "\"*\"", "\"+\"", "\"-\"", "\"/\""]'


def unrecognized(start, pattern, quoted, end, expected):
    return f"UnrecognizedToken {{ token: ({start}, Token({pattern}, {quoted}), {end}), expected: {expected} }}"


def eof(location, expected=FACTOR):
    return f"UnrecognizedEof {{ location: {location}, expected: {expected} }}"


def invalid(location):
    return f"InvalidToken {{ location: {location} }}"


def syntax_error(code):
    with pytest.raises(ValueError) as info:
        hooks.formula_tree(code)
    return str(info.value)


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def same_result(actual, expected):
    """Annotations compare as texts; numbers bit for bit, any NaN matching any NaN
    (IEEE 754 leaves the sign and payload of a NaN result open)."""
    if isinstance(expected, str) or isinstance(actual, str):
        return actual == expected
    if math.isnan(expected):
        return math.isnan(actual)
    return bits(actual) == bits(expected)


ENV = {"x": 5.0, "unit price": 2.0, "a": 3.0, "b": 7.0, "price": 11.0, "A_": 13.0, "a1_b": 17.0,
       "it's": 19.0, 'say "hi"': 23.0, "a\0b": 29.0}
SUBSTEPS = 12  # the n-th sub-procedure of every formula below is the constant n


def formula_value(code, env=None, annotation=False):
    """Adds `code` over the constants 1 to 12 and executes it, wrapped in a
    set-environment procedure when `env` is given; with `annotation`, through
    the test hooks."""
    program = q.Program()
    for n in range(1, SUBSTEPS + 1):
        program.add_constant_procedure(n, float(n))
    program.add_formula_procedure(100, code, list(range(1, SUBSTEPS + 1)))
    if env is not None:
        program.add_setenv_procedure(101, env, 100)
    if annotation:
        return hooks.evaluate(program, DEMAND)
    return program.execute(DEMAND, UNDEFINED)


# ---------------------------------------------------------------------------
# Syntax errors

def test_the_text_of_the_one_plus_error_exactly():
    expected = r'''UnrecognizedEof { location: 3, expected: ["\"(\"", "\"-\"", "r#\"\\\"[^\\\"]+\\\"\"#", "r#\"#[1-9][0-9]*\"#", "r#\"'[^']+'\"#", "r#\"[a-zA-Z][a-zA-Z_0-9]*\"#", "r#\"\\\\$[1-9][0-9]*\"#", "r#\"\\\\d+(\\\\.\\\\d+)?([eE][\\\\-\\\\+]?\\\\d+)?\"#"] }'''  # noqa: E501
    assert syntax_error("1 +") == expected
    assert expected == eof(3)


@pytest.mark.parametrize(
    "code, message",
    [
        # The worked examples.
        ("1 % 2", "InvalidToken { location: 2 }"),
        ("(1 + 2", r'UnrecognizedEof { location: 6, expected: ["\")\""] }'),
        ("1 2", r'UnrecognizedToken { token: (2, Token(5, "2"), 3), expected: ["\"*\"", "\"+\"", "\"-\"", "\"/\""] }'),
        ("1 )", r'UnrecognizedToken { token: (2, Token(7, ")"), 3), expected: [] }'),
        ('"x" "y"',
         r'UnrecognizedToken { token: (4, Token(0, "\"y\""), 7), expected: ["\"*\"", "\"+\"", "\"-\"", "\"/\""] }'),
        # Nothing to read, or nothing after an operator: white space does not count.
        ("", eof(0)),
        ("  \t\n ", eof(0)),
        ("1 + ", eof(3)),
        ("x -", eof(3)),
        ("--", eof(2)),
        ("(", eof(1)),
        ("((1)", eof(4, r'["\")\""]')),
        ("(x * 2 ", eof(6, r'["\")\""]')),
        # No unary plus.
        ("+1", unrecognized(0, 9, '"+"', 1, FACTOR)),
        ("1 + +2", unrecognized(4, 9, '"+"', 5, FACTOR)),
        ("*2", unrecognized(0, 8, '"*"', 1, FACTOR)),
        ("2 * / 3", unrecognized(4, 11, '"/"', 5, FACTOR)),
        ("()", unrecognized(1, 7, '")"', 2, FACTOR)),
        ("2 (3)", unrecognized(2, 6, '"("', 3, OPERATOR)),
        # Numbers: "1e" is 1 followed by the identifier e.
        ("1e", unrecognized(1, 3, '"e"', 2, OPERATOR)),
        ("1e+", unrecognized(1, 3, '"e"', 2, OPERATOR)),
        ("1e5e5", unrecognized(3, 3, '"e5"', 5, OPERATOR)),
        (".5", invalid(0)),
        ("5.", invalid(1)),
        ("1.5.2", invalid(3)),
        ("1.e5", invalid(1)),
        # References start with 1 to 9.
        ("#0", invalid(0)),
        ("$0", invalid(0)),
        ("#01", invalid(0)),
        ("#", invalid(0)),
        ("1 + $x", invalid(4)),
        ("#12abc", unrecognized(3, 3, '"abc"', 6, OPERATOR)),
        ("x $1", unrecognized(2, 4, '"$1"', 4, OPERATOR)),
        ("x #1", unrecognized(2, 1, '"#1"', 4, OPERATOR)),
        # Names.
        ("_a", invalid(0)),
        ("a b", unrecognized(2, 3, '"b"', 3, OPERATOR)),
        ("''", invalid(0)),
        ('""', invalid(0)),
        ("1 + ''", invalid(4)),
        ("'abc", invalid(0)),
        ("'it''s'", unrecognized(4, 2, "\"'s'\"", 7, OPERATOR)),
        ("x 'y'", unrecognized(2, 2, "\"'y'\"", 5, OPERATOR)),
        # Parentheses: the table may reduce with the offending token before it
        # finds the error, which leaves nothing to expect.
        ("(1))", unrecognized(3, 7, '")"', 4, "[]")),
        ("((1) 2)", unrecognized(5, 5, '"2"', 6, CLOSE_OR_OPERATOR)),
        ("(1 2", unrecognized(3, 5, '"2"', 4, CLOSE_OR_OPERATOR)),
        # The lexer only runs as far as the parser reads.
        ("1 2 %", unrecognized(2, 5, '"2"', 3, OPERATOR)),
        ("1 + 2 %", invalid(6)),
        ("1 + 2\0", invalid(5)),
    ],
)
def test_syntax_errors(code, message):
    assert syntax_error(code) == message


# The note under a syntax error: the formula's line with a caret under the
# offending token, where it is in characters, and what was expected in words.
FACTOR_WORDS = "a number, a variable, '#n', '$n', '(' or '-'"
OPERATOR_WORDS = "'+', '-', '*' or '/'"


def note_of(code):
    """The note of the ValueError that adding `code` as a formula raises; its
    message must stay the syntax error's text."""
    with pytest.raises(ValueError) as info:
        q.Program().add_formula_procedure(1, code, [])
    assert str(info.value) == syntax_error(code)
    assert len(info.value.__notes__) == 1
    return info.value.__notes__[0]


@pytest.mark.skipif(not hasattr(BaseException, "add_note"), reason="exceptions take notes from Python 3.11")
@pytest.mark.parametrize(
    "code, picture, words",
    [
        # InvalidToken, by what stands where no token starts.
        ("1 % 2", "1 % 2\n  ^", "Column 3: '%' is not part of a formula, which is made of numbers, variables, "
                                "'#n' or '$n', '+', '-', '*', '/' and parentheses"),
        ("1 + 2\0", "1 + 2\ufffd\n     ^", "Column 6: the character U+0000 is not part of a formula, which is made "
                                         "of numbers, variables, '#n' or '$n', '+', '-', '*', '/' and parentheses"),
        ("#0", "#0\n^", "Column 1: '#' must be followed by a sub-procedure number from 1 up, as in '#1'"),
        ("1 + $x", "1 + $x\n    ^", "Column 5: '$' must be followed by a sub-procedure number from 1 up, as in '$1'"),
        ("'abc", "'abc\n^", "Column 1: this quoted variable name has no closing \"'\""),
        ('1 + "abc', '1 + "abc\n    ^', "Column 5: this quoted variable name has no closing '\"'"),
        ("1 + ''", "1 + ''\n    ^", "Column 5: a quoted variable name cannot be empty"),
        ("1.e5", "1.e5\n ^", "Column 2: a decimal point must stand between digits, as in '0.5'"),
        ("prix_é * 2", "prix_é * 2\n     ^", "Column 6: 'é' can only stand in a quoted variable name, as in 'prix_é'"),
        # UnrecognizedEof: the caret stands after the last token.
        ("", "\n^", f"Column 1: the formula is empty; expected {FACTOR_WORDS}"),
        ("  \t ", "  \t \n^", f"Column 1: the formula is empty; expected {FACTOR_WORDS}"),
        ("1 +  ", "1 +  \n   ^", f"Column 4: the formula ends too early; expected {FACTOR_WORDS}"),
        ("(1 + 2", "(1 + 2\n      ^", "Column 7: the formula ends too early; expected ')'"),
        # UnrecognizedToken: carets under the whole token.
        ("1 + * 2", "1 + * 2\n    ^", f"Column 5: unexpected '*'; expected {FACTOR_WORDS}"),
        ("1 2", "1 2\n  ^", f"Column 3: unexpected number '2'; expected {OPERATOR_WORDS}"),
        ("x price", "x price\n  ^^^^^", f"Column 3: unexpected variable 'price'; expected {OPERATOR_WORDS}"),
        ("x 'unit price'", "x 'unit price'\n  ^^^^^^^^^^^^",
         f"Column 3: unexpected variable 'unit price'; expected {OPERATOR_WORDS}"),
        ("x #12", "x #12\n  ^^^", f"Column 3: unexpected reference '#12'; expected {OPERATOR_WORDS}"),
        ("(1 2", "(1 2\n   ^", f"Column 4: unexpected number '2'; expected ')', {OPERATOR_WORDS}"),
        ("1 )", "1 )\n  ^", "Column 3: unexpected ')'; expected the end of the formula"),
        # Tokens that match but whose value cannot be read.
        ("1 + ١٢", "1 + ١٢\n    ^^", "Column 5: the number '١٢' cannot be read: write numbers with the digits 0 to 9"),
        ("#18446744073709551616", "#18446744073709551616\n^^^^^^^^^^^^^^^^^^^^^",
         "Column 1: the reference '#18446744073709551616' names a sub-procedure number too large to exist"),
        # Positions are characters, not bytes; tabs stay tabs so the caret lines up.
        ("'日本' + 'é' é", "'日本' + 'é' é\n           ^",
         "Column 12: 'é' can only stand in a quoted variable name, as in 'é'"),
        ("x +\t\t* 2", "x +\t\t* 2\n   \t\t^", f"Column 6: unexpected '*'; expected {FACTOR_WORDS}"),
        # Several lines: the line that holds the token; \r\n is one break.
        ("a +\n  b c", "  b c\n    ^", f"Line 2, column 5: unexpected variable 'c'; expected {OPERATOR_WORDS}"),
        ("1 +\r\n2\u2028* )", "* )\n  ^", f"Line 3, column 3: unexpected ')'; expected {FACTOR_WORDS}"),
        ("(1 +\n2", "2\n ^", "Line 2, column 2: the formula ends too early; expected ')'"),
    ],
)
def test_syntax_error_notes(code, picture, words):
    shown, carets = picture.split("\n")
    assert note_of(code) == f"    {shown}\n    {carets}\n{words}"


@pytest.mark.skipif(not hasattr(BaseException, "add_note"), reason="exceptions take notes from Python 3.11")
def test_notes_of_long_formulas_show_a_window_around_the_caret():
    code = "x" * 1000 + " + 1 2 " + "y" * 100_000
    assert note_of(code) == (
        "    \u2026" + "x" * 25 + " + 1 2 " + "y" * 29 + "\u2026\n"
        "    " + " " * 31 + "^\n"
        f"Column 1006: unexpected number '2'; expected {OPERATOR_WORDS}"
    )
    long_name = "'" + "n" * 50 + "'"
    assert note_of("1 " + long_name).splitlines() == [
        "    1 " + long_name,
        "      " + "^" * 24,
        f"Column 3: unexpected variable '{'n' * 23}\u2026; expected {OPERATOR_WORDS}",
    ]


@pytest.mark.skipif(not hasattr(BaseException, "add_note"), reason="exceptions take notes from Python 3.11")
def test_matrix_row_formulas_get_the_note_too():
    with pytest.raises(ValueError) as info:
        q.MatrixProcedure().add_row(q.MatrixRow(), "rate *")
    assert str(info.value) == eof(6)
    assert info.value.__notes__ == [
        f"    rate *\n          ^\nColumn 7: the formula ends too early; expected {FACTOR_WORDS}"]


@pytest.mark.parametrize(
    "name, quoted",
    [
        ('a"b', r'a\"b'),
        ("a\\b", r"a\\b"),
        ("a\tb", r"a\tb"),
        ("a\rb", r"a\rb"),
        ("a\nb", r"a\nb"),
        ("a\0b", r"a\0b"),
        ('"\\\t\r\n\0', r'\"\\\t\r\n\0'),
        ("e\u0301", r"e\u{301}"),          # combining acute accent (Mn)
        ("\u0915\u0903", r"क\u{903}"),      # spacing mark (Mc)
        ("o\u20dd", r"o\u{20dd}"),          # enclosing circle (Me)
        ("\uff76\uff9e", r"ｶ\u{ff9e}"),     # a sound mark that extends its grapheme
        ("\x01\x1b\x7f\x85", r"\u{1}\u{1b}\u{7f}\u{85}"),
        ("\xad\u200b\ufeff\U000e0001", r"\u{ad}\u{200b}\u{feff}\u{e0001}"),
        ("a\xa0\u3000b", r"a\u{a0}\u{3000}b"),
        ("\u2028\u2029", r"\u{2028}\u{2029}"),
        ("\ue000\U0010fffd", r"\u{e000}\u{10fffd}"),
        ("\u0378\U0010ffff", r"\u{378}\u{10ffff}"),  # unassigned
        # Printable characters stay as they are, blanks included.
        ("unit price", "unit price"),
        ("é日本😀ß", "é日本😀ß"),
        ("#$()*+-/", "#$()*+-/"),
    ],
)
def test_quoted_texts_escape_what_cannot_be_read(name, quoted):
    token = f"'{name}'"
    end = 2 + len(token.encode())
    assert syntax_error("1 " + token) == unrecognized(2, 2, f"\"'{quoted}'\"", end, OPERATOR)


def test_apostrophes_are_not_escaped():
    assert syntax_error("1 \"it's\"") == unrecognized(2, 0, r'''"\"it's\""''', 8, OPERATOR)
    assert hooks.formula_tree("'say \"hi\"'")[0] == r'Variable("say \"hi\"")'


# The characters that error texts write as \u{hex}, by the general categories
# of Python's own Unicode database. Code points unassigned there are left out:
# that database may be older than the formula engine's.
SIMPLE_ESCAPES = {'"': r"\"", "\\": r"\\", "\t": r"\t", "\r": r"\r", "\n": r"\n", "\0": r"\0"}
GRAPHEME_EXTENDING_LETTERS = {"\uff9e", "\uff9f"}
VERSION_DEPENDENT = "\U0001f3fb\U0001f3fc\U0001f3fd\U0001f3fe\U0001f3ff"  # emoji modifiers
# ...or newer: what Unicode 15.1 (Python 3.13's database) assigned after the
# engine's Unicode 15.0, which the engine takes as unassigned.
VERSION_DEPENDENT += "".join(map(chr, [*range(0x2EBF0, 0x2EE5E), *range(0x2FFC, 0x3000), 0x31EF]))


def quote(text):
    out = []
    for ch in text:
        category = unicodedata.category(ch)
        if ch in SIMPLE_ESCAPES:
            out.append(SIMPLE_ESCAPES[ch])
        elif (category[0] in "MC" or category in ("Zl", "Zp") or (category == "Zs" and ch != " ")
              or ch in GRAPHEME_EXTENDING_LETTERS):
            out.append(f"\\u{{{ord(ch):x}}}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


@settings(max_examples=200, deadline=None)
@given(st.text(st.characters(exclude_categories=("Cs", "Cn"), exclude_characters="'" + VERSION_DEPENDENT),
               min_size=1, max_size=12))
def test_quoted_token_texts_match_the_escaping_rules(name):
    token = f"'{name}'"
    message = syntax_error("x " + token)
    assert message == unrecognized(2, 2, quote(token), 2 + len(token.encode()), OPERATOR)


# ---------------------------------------------------------------------------
# Unicode in the lexer: offsets are UTF-8 byte offsets.

@pytest.mark.parametrize(
    "code, message",
    [
        ('"é" + é', invalid(7)),
        ("é", invalid(0)),
        ("aé", invalid(1)),
        ("\u3000%", invalid(3)),
        ("'日本' %", invalid(9)),
        ("x\xa0é", invalid(3)),
        ("'é' 'x'", unrecognized(5, 2, "\"'x'\"", 8, OPERATOR)),
        ("'😀' 2", unrecognized(7, 5, '"2"', 8, OPERATOR)),
        ("'é' +\u3000", eof(6)),
        ("1 +\u2028", eof(3)),
        # Characters that look blank but are not white space.
        ("1 + x\u200b", invalid(5)),
        ("\ufeff1", invalid(0)),
        ("1\u180e", invalid(1)),
        # NUMBER takes every decimal digit (Nd), but only ASCII digits have a
        # value: the token is refused where it stands, with the expected list
        # of the state it arrives in.
        ("١", unrecognized(0, 5, '"١"', 2, FACTOR)),
        ("1 + ١٢", unrecognized(4, 5, '"١٢"', 8, FACTOR)),
        ("1١", unrecognized(0, 5, '"1١"', 3, FACTOR)),
        ("１", unrecognized(0, 5, '"１"', 3, FACTOR)),
        ("𝟏", unrecognized(0, 5, '"𝟏"', 4, FACTOR)),
        ("1.٥", unrecognized(0, 5, '"1.٥"', 4, FACTOR)),
        ("2e١", unrecognized(0, 5, '"2e١"', 4, FACTOR)),
        ("(١", unrecognized(1, 5, '"١"', 3, FACTOR)),
        ("'é' * ١", unrecognized(7, 5, '"١"', 9, FACTOR)),
        ("1 ١", unrecognized(2, 5, '"١"', 4, OPERATOR)),
        ("x١", unrecognized(1, 5, '"١"', 3, OPERATOR)),
        ("#1١", unrecognized(2, 5, '"١"', 4, OPERATOR)),
        ("(1 ١", unrecognized(3, 5, '"١"', 5, CLOSE_OR_OPERATOR)),
        ("#١", invalid(0)),
        # References beyond the unsigned 64-bit range, likewise.
        ("#18446744073709551616", unrecognized(0, 1, '"#18446744073709551616"', 21, FACTOR)),
        ("$18446744073709551616", unrecognized(0, 4, '"$18446744073709551616"', 21, FACTOR)),
        ("1 + #99999999999999999999", unrecognized(4, 1, '"#99999999999999999999"', 25, FACTOR)),
        ("x $18446744073709551616", unrecognized(2, 4, '"$18446744073709551616"', 23, OPERATOR)),
    ],
)
def test_unicode_text(code, message):
    assert syntax_error(code) == message


def test_unicode_white_space_separates_tokens():
    code = "\t1\n+\r2\x0b*\x0c3\x85-\xa0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u30004\u3000"
    tree = ("BinaryOperation(Sub, BinaryOperation(Add, LiteralNumber(1), "
            "BinaryOperation(Mult, LiteralNumber(2), LiteralNumber(3))), LiteralNumber(4))")
    assert hooks.formula_tree(code) == (tree, 0)
    assert formula_value(code) == 3.0


def test_largest_reference():
    assert hooks.formula_tree("#18446744073709551615") == ("Substep(18446744073709551615)", 18446744073709551615)
    assert formula_value("$18446744073709551615", annotation=True) == "IndexError 18446744073709551615"


# ---------------------------------------------------------------------------
# Trees and values

@pytest.mark.parametrize(
    "code, tree, max_index, value",
    [
        ("1 + 2 * 3",
         "BinaryOperation(Add, LiteralNumber(1), BinaryOperation(Mult, LiteralNumber(2), LiteralNumber(3)))", 0, 7),
        ("1 - 2 - 3",
         "BinaryOperation(Sub, BinaryOperation(Sub, LiteralNumber(1), LiteralNumber(2)), LiteralNumber(3))", 0, -4),
        ("8 / 4 / 2",
         "BinaryOperation(Div, BinaryOperation(Div, LiteralNumber(8), LiteralNumber(4)), LiteralNumber(2))", 0, 1),
        ("-2 * 3", "BinaryOperation(Mult, LiteralNumber(-2), LiteralNumber(3))", 0, -6),
        ("'unit price' * #1 + $2",
         'BinaryOperation(Add, BinaryOperation(Mult, Variable("unit price"), Substep(1)), Substep(2))', 2, 4),
        ("-(1 + x)", 'Negation(BinaryOperation(Add, LiteralNumber(1), Variable("x")))', 0, -6),
        ("--x", 'Variable("x")', 0, 5),
        ("-(-x)", 'Variable("x")', 0, 5),
        ("---x", 'Negation(Variable("x"))', 0, -5),
        ("(((1.5e3)))", "LiteralNumber(1500)", 0, 1500),
        ("-a * b", 'BinaryOperation(Mult, Negation(Variable("a")), Variable("b"))', 0, -21),
        ("2 * -3", "BinaryOperation(Mult, LiteralNumber(2), LiteralNumber(-3))", 0, -6),
        ("1 - -2", "BinaryOperation(Sub, LiteralNumber(1), LiteralNumber(-2))", 0, 3),
        ("1--2", "BinaryOperation(Sub, LiteralNumber(1), LiteralNumber(-2))", 0, 3),
        ("-(1 + 2)", "Negation(BinaryOperation(Add, LiteralNumber(1), LiteralNumber(2)))", 0, -3),
        ("-#2", "Negation(Substep(2))", 2, -2),
        ("--#2", "Substep(2)", 2, 2),
        ("-0", "LiteralNumber(-0)", 0, -0.0),
        ("-(1)", "LiteralNumber(-1)", 0, -1),
        ("-(-2.5)", "LiteralNumber(2.5)", 0, 2.5),
        ("1e5", "LiteralNumber(100000)", 0, 1e5),
        ("1E+5", "LiteralNumber(100000)", 0, 1e5),
        ("007", "LiteralNumber(7)", 0, 7),
        ("#12", "Substep(12)", 12, 12),
        ("$12", "Substep(12)", 12, 12),
        ("#3 * (#1 + $7)", "BinaryOperation(Mult, Substep(3), BinaryOperation(Add, Substep(1), Substep(7)))", 7, 24),
        ("-#4", "Negation(Substep(4))", 4, -4),
        ("x + 1.5", 'BinaryOperation(Add, Variable("x"), LiteralNumber(1.5))', 0, 6.5),
        ("A_ + a1_b", 'BinaryOperation(Add, Variable("A_"), Variable("a1_b"))', 0, 30),
        ("price + 'price' * \"price\"",
         'BinaryOperation(Add, Variable("price"), BinaryOperation(Mult, Variable("price"), Variable("price")))',
         0, 132),
        ("\"it's\" - 'say \"hi\"'", r'''BinaryOperation(Sub, Variable("it's"), Variable("say \"hi\""))''', 0, -4),
        ("'a\0b'", r'Variable("a\0b")', 0, 29),
        ("  2*x ", 'BinaryOperation(Mult, LiteralNumber(2), Variable("x"))', 0, 10),
        ("(#1 + (#2 * (#3 - #4)))",
         "BinaryOperation(Add, Substep(1), BinaryOperation(Mult, Substep(2), BinaryOperation(Sub, Substep(3), "
         "Substep(4))))", 4, -1),
    ],
)
def test_trees_and_values(code, tree, max_index, value):
    assert hooks.formula_tree(code) == (tree, max_index)
    result = formula_value(code, ENV)
    assert type(result) is float and bits(result) == bits(float(value))


@pytest.mark.parametrize(
    "text",
    [
        "1e5", "1E+05", "2.5e-3", "0.1", "123456789012345678901234567890",
        "9007199254740993",           # halfway: ties to even
        "9007199254740995",
        "2.2250738585072011e-308",    # just below the smallest normal
        "4.9e-324", "2.4703282292062328e-324",
        "2.4703282292062327e-324",    # below half the smallest subnormal: zero
        "1.7976931348623157e308",
        "1.7976931348623159e308",     # rounds beyond the largest double: infinity
        "1" + "0" * 400,
        "0." + "0" * 400 + "1",
        "1" + "0" * 400 + "e-400",
        "0." + "0" * 1000 + "1e1001",
        "1e99999999999999999999",
        "1e-99999999999999999999",
        "0e99999999999999999999",
    ],
)
def test_number_literals_are_the_nearest_double(text):
    assert bits(formula_value(text)) == bits(float(text))
    assert bits(formula_value("-" + text)) == bits(-float(text))


# ---------------------------------------------------------------------------
# Evaluation

@pytest.fixture
def priced():
    """Evaluates a formula over these sub-procedures, by index:
    1 -> 10, 2 -> 4, 3 -> undefined "first", 4 -> undefined "second",
    5 -> undefined "Missing attribute missing", 6 -> 0, 7 -> undefined without annotation."""

    def run(code, procedures=(), env=None):
        program = q.Program()
        program.add_constant_procedure(1, 10.0)
        program.add_constant_procedure(2, 4.0)
        program.add_undefined_procedure(3, "first")
        program.add_undefined_procedure(4, "second")
        program.add_getattr_procedure(5, "missing")
        program.add_constant_procedure(6, 0.0)
        program.add_undefined_procedure(7)
        program.add_formula_procedure(100, code, list(procedures))
        if env is not None:
            program.add_setenv_procedure(101, env, 100)
        annotated = hooks.evaluate(program, DEMAND)
        public = program.execute(DEMAND, UNDEFINED)
        if isinstance(annotated, str):
            assert public is UNDEFINED
        else:
            assert same_result(public, annotated)
        return annotated

    return run


@pytest.mark.parametrize(
    "code, procedures, env, expected",
    [
        ("price * 2", [], {"price": 10.0}, 20.0),
        ("price * 2", [], None, "Varible price is missing"),
        ("price * 2", [], {"Price": 10.0}, "Varible price is missing"),
        ("'unit price' + 1", [], {"unit price": 4.0}, 5.0),
        ("'unit price' + 1", [], None, "Varible unit price is missing"),
        ('"unit price" + 1', [], None, "Varible unit price is missing"),
        ("x + y", [], None, "Varible x is missing"),
        ("x + y", [], {"x": 1.0}, "Varible y is missing"),
        ("-x", [], None, "Varible x is missing"),
        ("-x", [], {"x": 3.0}, -3.0),
        ("#2", [1], None, "IndexError 2"),
        ("#1 + 1", [], None, "IndexError 1"),
        ("#3", [1, 2], None, "IndexError 3"),
        ("$3 + #2", [1], None, "IndexError 3"),
        ("1 + #2 + x", [1], None, "IndexError 2"),
        ("$1 + #1", [1], None, 20.0),
        ("#1 - #2 * 2", [1, 2], None, 2.0),
        ("#1 - #2 * 2", [2, 1], None, -16.0),
        # The leftmost undefined result decides; nothing short-cuts.
        ("#1 * 0", [3], None, "first"),
        ("0 * #1", [3], None, "first"),
        ("#1 + #2", [3, 4], None, "first"),
        ("#2 + #1", [3, 4], None, "second"),
        ("#2 * (#1 + x)", [3, 4], None, "second"),
        ("(x + #1) * #2", [3, 4], None, "Varible x is missing"),
        ("#1 / x", [7], None, ""),
        ("x - #1", [7], None, "Varible x is missing"),
        ("-#1", [5], None, "Missing attribute missing"),
        ("#2 + #1 * #3", [3, 5, 4], None, "Missing attribute missing"),
        # Division is IEEE 754 division.
        ("1/0", [], None, math.inf),
        ("-1/0", [], None, -math.inf),
        ("1 / -0", [], None, -math.inf),
        ("0/0", [], None, math.nan),
        ("#1 / #2", [1, 6], None, math.inf),
        ("x / y", [], {"x": 0.0, "y": 0.0}, math.nan),
        ("-0 * 1", [], None, -0.0),
        ("1e308 * 10", [], None, math.inf),
        ("1e308 * 10 - 1e308 * 10", [], None, math.nan),
    ],
)
def test_evaluation(priced, code, procedures, env, expected):
    assert same_result(priced(code, procedures, env), expected)


def test_the_program_returns_new_floats_and_the_callers_undefined():
    program = q.Program()
    program.add_formula_procedure(1, "0/0", [])
    assert math.isnan(program.execute(DEMAND, None))
    program.add_formula_procedure(2, "x", [])
    assert program.execute(DEMAND, UNDEFINED) is UNDEFINED


def test_bindings_of_one_sub_procedure_are_not_seen_by_its_siblings():
    program = q.Program()
    program.add_formula_procedure(1, "x", [])
    program.add_setenv_procedure(2, {"x": 5.0}, 1)
    cases = {
        3: ("#1 + #2", [2, 1], "Varible x is missing"),
        4: ("#1 + x", [2], "Varible x is missing"),
        5: ("#1 * 10 + #2", [2, 2], 55.0),
        6: ("#2 + #1", [1, 2], "Varible x is missing"),
    }
    for index, (code, procedures, expected) in cases.items():
        program.add_formula_procedure(index, code, procedures)
        assert hooks.evaluate(program, DEMAND) == expected, code
    # With x bound by the caller, the sibling sees the caller's value.
    program.add_setenv_procedure(7, {"x": 1.0}, 3)
    assert hooks.evaluate(program, DEMAND) == 6.0


def test_sub_procedures_see_the_formulas_frame():
    program = q.Program()
    program.add_formula_procedure(1, "x * 10", [])
    program.add_formula_procedure(2, "x + #1", [1])
    program.add_setenv_procedure(3, {"x": 2.0}, 2)
    assert program.execute(DEMAND, None) == 22.0
    # Formula variables honour fallbacks too, below every binding.
    program.add_setfallback_procedure(4, {"x": 3.0, "y": 100.0}, 2)
    assert program.execute(DEMAND, None) == 33.0
    program.add_formula_procedure(5, "y + #1", [3])
    program.add_setfallback_procedure(6, {"y": 100.0}, 5)
    assert program.execute(DEMAND, None) == 122.0


@pytest.mark.parametrize(
    "variables, defaults, caller, expected",
    [
        ({"rate": 3.0}, {}, {"rate": 5.0}, 6.0),
        ({}, {"rate": 3.0}, {"rate": 5.0}, 10.0),
        ({}, {"rate": 3.0}, None, 6.0),
        ({"rate": 3.0}, {"rate": 4.0}, None, 6.0),
        ({}, {}, None, "Varible rate is missing"),
    ],
)
def test_matrix_row_formulas_see_row_variables_then_the_caller_then_row_defaults(variables, defaults, caller,
                                                                                 expected):
    row = q.MatrixRow()
    for name, value in variables.items():
        row.add_variable(name, value)
    for name, value in defaults.items():
        row.add_default(name, value)
    matrix = q.MatrixProcedure()
    matrix.add_row(row, "rate * 2")
    program = q.Program()
    program.add_matrix_procedure(1, matrix)
    if caller is not None:
        program.add_setenv_procedure(2, caller, 1)
    assert hooks.evaluate(program, DEMAND) == expected


# ---------------------------------------------------------------------------
# Backtracking signals travel through formulas

def backtracking_program(code, signal="branching", outer_backtracks=True, next_branch=True):
    """An outer branching procedure whose first branch is the formula `code`
    over [signal source, undefined "first"], and whose second branch gives 4.

    The signal source is a backtracking branching procedure none of whose
    branches holds, or a matrix without rows: inside an enclosing backtracking
    procedure either one signals."""
    program = q.Program()
    program.add_constant_procedure(1, 4.0)
    if signal == "branching":
        program.add_branching_procedure_with_quantity_pred(2, [(1000.0, None, 1)], None, True)
    else:
        program.add_matrix_procedure(2, q.MatrixProcedure())
    program.add_undefined_procedure(3, "first")
    program.add_formula_procedure(4, code, [2, 3])
    branches = [(None, None, 4)] + ([(None, None, 1)] if next_branch else [])
    program.add_branching_procedure_with_quantity_pred(5, branches, None, outer_backtracks)
    return program


@pytest.mark.parametrize("signal", ["branching", "matrix"])
@pytest.mark.parametrize(
    "code",
    ["#1", "#1 + 1", "1 + 2 * (3 - #1)", "-#1", "x + #1", "#2 * #1", "#2 * (#1 + x)", "#1 + 1/0"],
)
def test_a_signal_from_a_sub_procedure_stops_the_formula(code, signal):
    assert hooks.evaluate(backtracking_program(code, signal), make_demand(quantity=1.0)) == 4.0


def test_a_signal_crosses_nested_formulas():
    program = q.Program()
    program.add_constant_procedure(1, 4.0)
    program.add_branching_procedure_with_quantity_pred(2, [(1000.0, None, 1)], None, True)
    program.add_formula_procedure(3, "#1 * 2", [2])
    program.add_formula_procedure(4, "1 + #1", [3])
    program.add_branching_procedure_with_quantity_pred(5, [(None, None, 4), (None, None, 1)], None, True)
    assert program.execute(make_demand(quantity=1.0), None) == 4.0


@pytest.mark.parametrize(
    "code, outer_backtracks, next_branch, expected",
    [
        # The outer procedure has nothing left to try.
        ("#1 + 1", True, False, "No matching branch"),
        # Without an enclosing backtracking procedure the inner one is the
        # outermost: its "No matching branch" is an ordinary undefined result.
        ("#1 + 1", False, True, "No matching branch"),
        ("x + #1", False, True, "Varible x is missing"),
        ("#2 + #1", False, True, "first"),
        # Undefined results never backtrack.
        ("x + 1", True, True, "Varible x is missing"),
        ("#3", True, True, "IndexError 3"),
    ],
)
def test_what_does_not_backtrack(code, outer_backtracks, next_branch, expected):
    program = backtracking_program(code, outer_backtracks=outer_backtracks, next_branch=next_branch)
    assert hooks.evaluate(program, make_demand(quantity=1.0)) == expected


CHAIN = 100_000


@pytest.fixture(scope="module")
def failing_chain():
    """A program whose procedure 10 + CHAIN nests formulas (and floors, which
    keep them from being folded into one another) deeper than the evaluation
    allows, so that it ends in an engine error."""
    program = q.Program(CHAIN + 20)
    program.add_constant_procedure(10, 1.0)
    for i in range(11, 11 + CHAIN):
        if i % 2:
            program.add_formula_procedure(i, "#1", [i - 1])
        else:
            program.add_floor_procedure(i, i - 1)
    if hooks.evaluate(program, DEMAND) != "An error occurred":
        pytest.skip("this thread's stack holds the whole chain")
    return program


@pytest.mark.parametrize("code, expected", [("#1 + #2", 4.0), ("#2 + #1", "An error occurred")])
def test_the_first_signal_or_error_in_evaluation_order_wins(failing_chain, code, expected):
    program = failing_chain.copy()
    program.add_constant_procedure(1, 4.0)
    program.add_branching_procedure_with_quantity_pred(2, [(1000.0, None, 1)], None, True)
    program.add_formula_procedure(3, code, [2, 10 + CHAIN])
    program.add_branching_procedure_with_quantity_pred(4, [(None, None, 3), (None, None, 1)], None, True)
    assert hooks.evaluate(program, make_demand(quantity=1.0)) == expected


# ---------------------------------------------------------------------------
# Program.add_formula_procedure

@pytest.fixture
def base():
    program = q.Program()
    program.add_constant_procedure(1, 10.0)
    program.add_constant_procedure(2, 4.0)
    return program


def unchanged(program):
    assert program.procedure_index == 2
    assert program.execute(DEMAND, None) == 4.0
    program.add_formula_procedure(3, "#1 + #2", [1, 2])  # index 3 is still free
    assert program.execute(DEMAND, None) == 14.0


class Items:
    """A sequence that is neither a list nor a tuple."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return i + 1


@pytest.mark.parametrize(
    "procedures",
    [[1, 2], (1, 2), range(1, 3), Items(), [True, 2], [1, 2, 2, 1]],
    ids=["list", "tuple", "range", "sequence", "bool", "repeats"],
)
def test_procedure_lists_accepted(base, procedures):
    base.add_formula_procedure(3, "#1 * 10 + #2", procedures)
    assert base.execute(DEMAND, None) == 104.0


def test_unused_and_missing_references_are_accepted(base):
    base.add_formula_procedure(3, "1", [2, 1])
    assert base.execute(DEMAND, None) == 1.0
    base.add_formula_procedure(4, "#3", [1, 2])
    assert base.execute(DEMAND, UNDEFINED) is UNDEFINED
    base.add_formula_procedure(5, "rate * 2", [])
    assert base.execute(DEMAND, UNDEFINED) is UNDEFINED
    base.add_setenv_procedure(6, {"rate": 1.5}, 5)
    assert base.execute(DEMAND, UNDEFINED) == 3.0


@pytest.mark.parametrize(
    "args, error, message",
    [
        # Argument conversion comes first, in parameter order...
        ((-1, "1 +", "1"), OverflowError, None),
        ((3, 5, "1"), TypeError, "argument 'code': "),
        ((3, b"#1", [1]), TypeError, "argument 'code': "),
        ((3, "1 +", "1"), TypeError, "argument 'procedures': "),
        ((3, "1 +", [1, "2"]), TypeError, "argument 'procedures': "),
        ((3, "1 +", [1.0]), TypeError, "argument 'procedures': "),
        ((3, "1 +", [-1]), OverflowError, None),
        ((3, "1 +", [2 ** 64]), OverflowError, None),
        ((3, "#1", {1}), TypeError, "argument 'procedures': "),
        ((3, "#1", {1: 1}), TypeError, "argument 'procedures': "),
        ((3, "#1", iter([1])), TypeError, "argument 'procedures': "),
        ((3, "#1", 1), TypeError, "argument 'procedures': "),
        ((3, "#1", None), TypeError, "argument 'procedures': "),
        # ...then the syntax...
        ((3, "1 +", [1]), ValueError, eof(3)),
        ((3, "1 +", [9]), ValueError, eof(3)),
        ((1, "1 +", [1]), ValueError, eof(3)),
        ((3, "١", [1]), ValueError, unrecognized(0, 5, '"١"', 2, FACTOR)),
        # ...then the sub-procedures, in list order, even those never referred to...
        ((3, "#1", [1, 9]), ValueError, "Missing procedure index 9"),
        ((1, "#1", [1, 9, 8]), ValueError, "Missing procedure index 9"),
        ((3, "#1", [8, 9]), ValueError, "Missing procedure index 8"),
        ((3, "#1", [3]), ValueError, "Missing procedure index 3"),
        ((3, "1", [2 ** 64 - 1]), ValueError, "Missing procedure index 18446744073709551615"),
        # ...and last the index.
        ((2, "#1", [1]), ValueError, "Duplicated procedure index"),
        ((1, "1", []), ValueError, "Duplicated procedure index"),
    ],
)
def test_failures_in_order_leave_the_program_unchanged(base, args, error, message):
    with pytest.raises(error) as info:
        base.add_formula_procedure(*args)
    if error is TypeError:
        assert str(info.value).startswith(message)
    elif message is not None:
        assert str(info.value) == message
    unchanged(base)


def test_str_subclasses_are_texts_not_lists(base):
    class Text(str):
        pass

    base.add_formula_procedure(3, Text("#1 + 1"), [1])
    assert base.execute(DEMAND, None) == 11.0
    with pytest.raises(TypeError, match="^argument 'procedures': "):
        base.add_formula_procedure(4, "#1", Text("1"))


def test_keyword_arguments(base):
    base.add_formula_procedure(index=3, code="#1 - #2", procedures=[1, 2])
    assert base.execute(DEMAND, None) == 6.0
    base.add_formula_procedure(4, procedures=(2,), code="#1 * 3")
    assert base.execute(DEMAND, None) == 12.0


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((5, "#1"), {}),
        ((5, "#1", [1], 1), {}),
        ((5, "#1"), {"procs": [1]}),
        ((5, "#1", [1]), {"index": 6}),
        ((), {"index": 5, "code": "#1", "procedures": [1], "extra": 1}),
    ],
)
def test_argument_errors(base, args, kwargs):
    with pytest.raises(TypeError):
        base.add_formula_procedure(*args, **kwargs)
    assert base.procedure_index == 2


def test_text_signature():
    assert q.Program.add_formula_procedure.__text_signature__ == (
        "(index: ProcedureIndex, code: str, procedures: List[ProcedureIndex])")


# ---------------------------------------------------------------------------
# Properties

def ieee(op, a, b):
    if op == "+":
        return a + b
    if op == "-":
        return a - b
    if op == "*":
        return a * b
    if b == 0.0:
        if a == 0.0 or math.isnan(a):
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)
    return a / b


def render(node):
    """The text of a generated tree, with the parentheses its shape needs, and
    its level: 0 for a sum, 1 for a product, 2 for a factor."""
    kind = node[0]
    if kind == "leaf":
        return node[1], 2
    if kind == "paren":
        return f"({render(node[1])[0]})", 2
    if kind == "neg":
        text, level = render(node[1])
        return "-" + (text if level == 2 else f"({text})"), 2
    _, op, left, right = node
    level = 0 if op in "+-" else 1
    left_text, left_level = render(left)
    right_text, right_level = render(right)
    if left_level < level:
        left_text = f"({left_text})"
    if right_level <= level:
        right_text = f"({right_text})"
    return f"{left_text} {op} {right_text}", level


def reference(node):
    """A value (float) or the annotation (str) of the undefined result."""
    kind = node[0]
    if kind == "leaf":
        return node[2]
    if kind == "paren":
        return reference(node[1])
    if kind == "neg":
        value = reference(node[1])
        return value if isinstance(value, str) else -value
    _, op, left, right = node
    lhs, rhs = reference(left), reference(right)
    if isinstance(lhs, str):
        return lhs
    if isinstance(rhs, str):
        return rhs
    return ieee(op, lhs, rhs)


def trees(leaves):
    return st.recursive(
        leaves,
        lambda kids: st.one_of(
            st.tuples(st.just("op"), st.sampled_from("+-*/"), kids, kids),
            st.tuples(st.just("neg"), kids),
            st.tuples(st.just("paren"), kids),
        ),
        max_leaves=24,
    )


digits = st.text("0123456789", min_size=1, max_size=20)
exponents = st.builds(lambda e, sign, n: f"{e}{sign}{n}", st.sampled_from("eE"), st.sampled_from(["", "+", "-"]),
                      st.integers(0, 400))
number_texts = st.one_of(
    st.builds(lambda whole, fraction, exponent: whole + fraction + exponent,
              digits, st.one_of(st.just(""), digits.map(lambda d: "." + d)), st.one_of(st.just(""), exponents)),
    st.sampled_from(["0", "0.0", "1", "2", "1e400", "4.9e-324", "1.7976931348623157e308", "9007199254740993"]),
)
literals = number_texts.map(lambda text: ("leaf", text, float(text)))


@settings(max_examples=200, deadline=None)
@given(trees(literals))
def test_literal_arithmetic_is_ieee_double_arithmetic(tree):
    code, _ = render(tree)
    program = q.Program()
    program.add_formula_procedure(1, code, [])
    assert same_result(program.execute(DEMAND, UNDEFINED), reference(tree)), code


# Leaves with undefined results: variables a and b are bound, c and "d e" not;
# #1 is 1.5, #2 undefined "no price", #3 a missing attribute, #4 past the list.
variables = st.one_of(
    st.sampled_from(["a", "b", "c"]).flatmap(
        lambda name: st.sampled_from([name, f"'{name}'", f'"{name}"']).map(
            lambda text: ("leaf", text, {"a": 2.0, "b": -3.5}.get(name, f"Varible {name} is missing")))),
    st.sampled_from(["'d e'", '"d e"']).map(lambda text: ("leaf", text, "Varible d e is missing")),
)
substeps = st.tuples(st.sampled_from("#$"), st.integers(1, 4)).map(
    lambda ref: ("leaf", f"{ref[0]}{ref[1]}",
                 {1: 1.5, 2: "no price", 3: "Missing attribute missing", 4: "IndexError 4"}[ref[1]]))


@settings(max_examples=150, deadline=None)
@given(trees(st.one_of(literals, variables, substeps)))
def test_the_first_undefined_operand_decides(tree):
    code, _ = render(tree)
    program = q.Program()
    program.add_constant_procedure(1, 1.5)
    program.add_undefined_procedure(2, "no price")
    program.add_getattr_procedure(3, "missing")
    program.add_formula_procedure(4, code, [1, 2, 3])
    program.add_setenv_procedure(5, {"a": 2.0, "b": -3.5}, 4)
    assert same_result(hooks.evaluate(program, DEMAND), reference(tree)), code


# ---------------------------------------------------------------------------
# Huge formulas: evaluated correctly, or refused with a ValueError

def value_or_refused(code, env=None):
    program = q.Program()
    try:
        program.add_formula_procedure(1, code, [])
    except ValueError:
        return None
    if env is not None:
        program.add_setenv_procedure(2, env, 1)
    results = program.execute_many([DEMAND, DEMAND], None)
    assert results[0] == results[1] or math.isnan(results[0])
    return results[0]


@pytest.mark.parametrize(
    "code, expected",
    [
        ("+".join(["1"] * 1_000_001), 1_000_001.0),                  # a million operators
        ("(" * 100_000 + "x" + ")" * 100_000, 5.0),                   # nested parentheses
        ("1-(" * 100_000 + "1" + ")" * 100_000, 1.0),                 # nested to the right
        ("-" * 1_000_000 + "x", 5.0),                                 # negations cancel in pairs
        ("-" * 1_000_001 + "x", -5.0),
    ],
    ids=["chain", "parentheses", "right-nested", "even-negations", "odd-negations"],
)
def test_huge_formulas(code, expected):
    assert value_or_refused(code, {"x": 5.0}) in (expected, None)


def test_huge_syntax_errors():
    assert syntax_error("(" * 100_000) == eof(100_000)
    assert syntax_error("(" * 100_000 + "1" + ")" * 100_001) == unrecognized(200_001, 7, '")"', 200_002, "[]")


# ---------------------------------------------------------------------------
# Formulas reading the same attributes, variables and small formulas many times

@pytest.mark.parametrize("missing", [None, 0, 31, 32, 39])
def test_many_attributes_read_many_times(missing):
    # 40 attributes, each named three times through sub-procedures; a small
    # formula over two of them is named twice. The first missing attribute
    # in evaluation order decides the undefined result.
    program = q.Program()
    for i in range(40):
        program.add_getattr_procedure(i, f"a{i}")
    program.add_formula_procedure(40, "#1 * 2 - #2", [5, 39])
    refs = list(range(40)) * 3 + [40, 40]
    code = " + ".join(f"#{k + 1}" for k in range(len(refs)))
    program.add_formula_procedure(41, code, refs)
    attrs = {f"a{i}": float(i) for i in range(40) if i != missing}
    if missing is None:
        assert program.execute(make_demand(**attrs), None) == 3 * sum(range(40)) + 2 * (5 * 2 - 39)
    else:
        assert hooks.evaluate(program, make_demand(**attrs)) == f"Missing attribute a{missing}"


@pytest.mark.parametrize(
    "code, env, expected",
    [
        ("#1 + #1 * x", {"x": 2.0}, 3 * 7.0),
        ("#1 + y", {"x": 1.0}, "Varible y is missing"),
        ("y + #1", {}, "Varible y is missing"),
        ("#1 + #1", {}, "Varible x is missing"),  # the small formula's own missing variable
    ],
)
def test_small_formulas_read_in_place(code, env, expected):
    program = q.Program()
    program.add_getattr_procedure(1, "n")
    program.add_formula_procedure(2, "#1 * x", [1])
    program.add_formula_procedure(3, code, [2])
    program.add_setenv_procedure(4, env, 3)
    result = hooks.evaluate(program, make_demand(n=3.5))
    assert result == expected
