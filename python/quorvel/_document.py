"""Programs made from documents: price lists kept as data.

A document is plain data (what ``json.load`` or a YAML loader returns): named
procedures that refer to each other by name, in any order, and the name of
the entry procedure. :func:`create_program` checks the whole document first
(every refusal names its place in the document, e.g.
``procedures.by_product.rows[12].conditions.quantity``), then numbers the
procedures so that each comes after the ones it uses and builds them through
the ``Program`` builders. A matrix may be given row by row or as a table of
columns. The document's format is the JSON Schema of :func:`document_schema`.
"""

from __future__ import annotations

import datetime as dt
import json
import numbers
import re
from importlib import resources
from typing import Any, Callable, Dict, Iterator, List, Mapping, NoReturn, Optional, Sequence, Tuple, Union

from ._lowlevel import ExternalObject, MatrixProcedure, MatrixRow, Program

__all__ = ["create_program", "document_schema"]


# Refusals

def _fail(path: str, message: str) -> NoReturn:
    raise ValueError(f"{path}: {message}")


def _wrong_type(path: str, expected: str, value: object) -> NoReturn:
    raise TypeError(f"{path}: expected {expected}, got {type(value).__name__}")


def _keys(spec: Mapping[str, Any], path: str, required: Sequence[str], optional: Sequence[str] = ()) -> None:
    for key in spec:
        if key not in required and key not in optional:
            _fail(path, f"unexpected key {key!r}; expected {_one_of(list(required) + list(optional))}")
    for key in required:
        if key not in spec:
            _fail(path, f"missing key {key!r}")


def _one_of(words: Sequence[str]) -> str:
    return ", ".join(repr(w) for w in words)


def _mapping(value: object, path: str) -> Mapping[str, Any]:
    if not isinstance(value, Mapping):
        _wrong_type(path, "a mapping", value)
    for key in value:
        if not isinstance(key, str):
            _wrong_type(f"{path}[{key!r}]", "a text key", key)
    return value


def _list(value: object, path: str) -> Sequence[Any]:
    if isinstance(value, (str, bytes, Mapping)) or not isinstance(value, Sequence):
        _wrong_type(path, "a list", value)
    return value


# Plain values

def _number(value: object, path: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        _wrong_type(path, "a number", value)
    try:
        return float(value)
    except OverflowError:
        _fail(path, f"the number {value} is too large")


def _text(value: object, path: str) -> str:
    if not isinstance(value, str):
        _wrong_type(path, "a text", value)
    return value


def _flag(value: object, path: str) -> bool:
    if not isinstance(value, bool):
        _wrong_type(path, "true or false", value)
    return value


_DATETIME = re.compile(
    r"(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,6}))?)?)?(Z|[+-]\d{2}(?::?\d{2})?)?\Z")


def _datetime(value: object, path: str) -> dt.datetime:
    """A naive date-time: an ISO 8601 text (a date, or a date and a time to
    the microsecond, without time zone), or a naive datetime or a date (as
    YAML loaders give them)."""
    if type(value) is dt.datetime and value.tzinfo is None and not value.fold:
        return value
    if isinstance(value, dt.datetime):
        if value.tzinfo is not None:
            _fail(path, "expected a naive date-time, without time zone")
        return value.replace(fold=0)
    if isinstance(value, dt.date):
        return dt.datetime(value.year, value.month, value.day)
    if not isinstance(value, str):
        _wrong_type(path, "an ISO 8601 date-time text", value)
    m = _DATETIME.match(value)
    if not m:
        _fail(path, f"expected an ISO 8601 date-time such as '2024-01-31T12:30:00', got {value!r}")
    if m.group(8):
        _fail(path, f"expected a naive date-time, without time zone, got {value!r}")
    year, month, day, hour, minute, second = (int(g) if g else 0 for g in m.groups()[:6])
    micro = int((m.group(7) or "0").ljust(6, "0"))
    try:
        return dt.datetime(year, month, day, hour, minute, second, micro)
    except ValueError as e:
        _fail(path, f"{value!r} is not a valid date-time ({e})")


_DURATION = re.compile(r"([+-])?P(?:(\d+)W)?(?:(\d+)D)?(?:T(?:(\d+)H)?(?:(\d+)M)?(?:(\d+)(?:\.(\d{1,6}))?S)?)?\Z")


def _duration(value: object, path: str) -> dt.timedelta:
    """A duration: an ISO 8601 duration text in weeks, days, hours, minutes
    and seconds (to the microsecond) with an optional sign, such as 'P1DT2H',
    'PT0.5S' or '-PT15M', or a timedelta."""
    if isinstance(value, dt.timedelta):
        return value
    if not isinstance(value, str):
        _wrong_type(path, "an ISO 8601 duration text", value)
    m = _DURATION.match(value)
    if not m or value.endswith(("P", "T")) or not any(m.groups()[1:]):
        _fail(path, f"expected an ISO 8601 duration such as 'P1DT2H30M' or '-PT0.5S', got {value!r}")
    sign, weeks, days, hours, minutes, seconds, fraction = m.groups()
    try:
        d = dt.timedelta(weeks=int(weeks or 0), days=int(days or 0), hours=int(hours or 0),
                         minutes=int(minutes or 0), seconds=int(seconds or 0),
                         microseconds=int((fraction or "0").ljust(6, "0")))
        return -d if sign == "-" else d
    except OverflowError:
        _fail(path, f"the duration {value!r} is too long")


def _reference_id(value: object, path: str) -> int:
    # An integral float is taken too: table columns of ids with missing cells
    # often come as floats (pandas).
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        _wrong_type(path, "an integer id", value)
    if not 0 <= int(value) < 2**64:
        _fail(path, f"an id must lie in 0 to 18446744073709551615, got {value}")
    return int(value)


def _reference(name: object, id_: object, path: str) -> Tuple[str, int]:
    return (_text(name, f"{path}.name"), _reference_id(id_, f"{path}.id"))


def _typed(value: object, path: str) -> object:
    """An attribute value: a number, a text, {"datetime": ...},
    {"duration": ...}, an external reference {"name": ..., "id": ...} or
    [name, id], or the Python objects themselves."""
    if isinstance(value, bool):
        _wrong_type(path, "a number, a text, a date-time, a duration or a reference", value)
    if isinstance(value, numbers.Real):
        return _number(value, path)
    if isinstance(value, str):
        return value
    if isinstance(value, Mapping):
        keys = set(value)
        if keys == {"datetime"}:
            return _datetime(value["datetime"], f"{path}.datetime")
        if keys == {"duration"}:
            return _duration(value["duration"], f"{path}.duration")
        if keys == {"name", "id"}:
            return _reference(value["name"], value["id"], path)
        _fail(path, "expected {'datetime': ...}, {'duration': ...} or {'name': ..., 'id': ...}, "
                    f"got the keys {_one_of(sorted(map(str, keys)))}")
    if isinstance(value, (list, tuple)):
        if len(value) != 2:
            _fail(path, f"a reference is a list of two items, [name, id], got {len(value)} items")
        return _reference(value[0], value[1], path)
    if isinstance(value, (dt.datetime, dt.date)):
        return _datetime(value, path)
    if isinstance(value, (dt.timedelta, ExternalObject)):
        return value
    _wrong_type(path, "a number, a text, a date-time, a duration or a reference", value)


# Procedures

_PROCEDURE_KEYS = ("kind", "description", "name")
_BRANCH_PREDICATES = {  # what a branching procedure tests: its builder
    "date": "add_branching_procedure_with_validity_pred",
    "start_date": "add_branching_procedure_with_execution_pred",
    "quantity": "add_branching_procedure_with_quantity_pred",
    "attribute_is": "add_branching_procedure_with_match_attr_pred",
    "attribute_in_range": "add_branching_procedure_with_attr_in_range_pred",
}
_KINDS = ("constant", "undefined", "attribute", "variable", "set_environment", "set_fallback", "identity",
          "formula", "round", "ceil", "floor", "branching", "matrix")


class _Procedure:
    """One checked procedure: how to add it once its references have indices."""

    def __init__(self, path: str):
        self.path = path
        self.references: List[Tuple[str, str]] = []  # (path, name), in the builder's order
        self.add: Callable[[Program, int, Callable[[str], int]], None] = lambda program, index, at: None

    def refer(self, value: object, path: str) -> str:
        name = _text(value, path)
        self.references.append((path, name))
        return name


def _environment(value: object, path: str) -> Dict[str, float]:
    return {name: _number(v, f"{path}.{name}") for name, v in _mapping(value, path).items()}


def _optional_bound(spec: Mapping[str, Any], key: str, path: str, convert: Callable[[object, str], Any]) -> Any:
    value = spec.get(key)
    return None if value is None else convert(value, f"{path}.{key}")


def _branching(spec: Mapping[str, Any], p: _Procedure, formulas: "_FormulaCheck") -> None:
    path = p.path
    _keys(spec, path, ("predicate", "branches"), _PROCEDURE_KEYS + ("otherwise", "backtrack"))
    on = _text(spec["predicate"], f"{path}.predicate")
    if on not in _BRANCH_PREDICATES:
        _fail(f"{path}.predicate", f"expected one of {_one_of(list(_BRANCH_PREDICATES))}, got {on!r}")
    branches = []
    for i, branch in enumerate(_list(spec["branches"], f"{path}.branches")):
        bpath = f"{path}.branches[{i}]"
        branch = _mapping(branch, bpath)
        if on in ("date", "start_date", "quantity"):
            convert = _datetime if on != "quantity" else _number
            _keys(branch, bpath, ("procedure",), ("from", "to"))
            operands: Tuple[Any, ...] = (_optional_bound(branch, "from", bpath, convert),
                                         _optional_bound(branch, "to", bpath, convert))
        elif on == "attribute_is":
            _keys(branch, bpath, ("attribute", "value", "procedure"))
            operands = (_text(branch["attribute"], f"{bpath}.attribute"), _typed(branch["value"], f"{bpath}.value"))
        else:
            _keys(branch, bpath, ("attribute", "procedure"), ("from", "to"))
            operands = (_text(branch["attribute"], f"{bpath}.attribute"),
                        _optional_bound(branch, "from", bpath, _typed), _optional_bound(branch, "to", bpath, _typed))
        branches.append((operands, p.refer(branch["procedure"], f"{bpath}.procedure")))
    otherwise = spec.get("otherwise")
    if otherwise is not None:
        otherwise = p.refer(otherwise, f"{path}.otherwise")
    backtrack = _flag(spec.get("backtrack", False), f"{path}.backtrack")
    builder = _BRANCH_PREDICATES[on]

    def add(program: Program, index: int, at: Callable[[str], int]) -> None:
        getattr(program, builder)(index, [(*operands, at(name)) for operands, name in branches],
                                  None if otherwise is None else at(otherwise), backtrack)

    p.add = add


def _procedure(spec: object, path: str, formulas: "_FormulaCheck") -> _Procedure:
    spec = _mapping(spec, path)
    if "kind" not in spec:
        _fail(path, f"missing key 'kind'; expected one of {_one_of(_KINDS)}")
    kind = _text(spec["kind"], f"{path}.kind")
    p = _Procedure(path)

    def only(*required: str, optional: Sequence[str] = ()) -> None:
        _keys(spec, path, required, _PROCEDURE_KEYS + tuple(optional))

    def sub(key: str = "procedure") -> str:
        return p.refer(spec[key], f"{path}.{key}")

    if kind == "constant":
        only("value")
        value = _number(spec["value"], f"{path}.value")
        p.add = lambda program, index, at: program.add_constant_procedure(index, value)
    elif kind == "undefined":
        only(optional=("title",))
        title = spec.get("title")
        if title is not None:
            _text(title, f"{path}.title")
        p.add = lambda program, index, at: program.add_undefined_procedure(index, title)
    elif kind == "attribute":
        only("attribute")
        attribute = _text(spec["attribute"], f"{path}.attribute")
        p.add = lambda program, index, at: program.add_getattr_procedure(index, attribute)
    elif kind == "variable":
        only("variable", "default")
        variable = _text(spec["variable"], f"{path}.variable")
        default = _number(spec["default"], f"{path}.default")
        p.add = lambda program, index, at: program.add_varname_procedure(index, variable, default)
    elif kind in ("set_environment", "set_fallback"):
        only("environment", "procedure")
        environment = _environment(spec["environment"], f"{path}.environment")
        target = sub()
        builder = "add_setenv_procedure" if kind == "set_environment" else "add_setfallback_procedure"
        p.add = lambda program, index, at: getattr(program, builder)(index, environment, at(target))
    elif kind in ("identity", "ceil", "floor"):
        only("procedure")
        target = sub()
        builder = {"identity": "add_identity_procedure", "ceil": "add_ceil_procedure",
                   "floor": "add_floor_procedure"}[kind]
        p.add = lambda program, index, at: getattr(program, builder)(index, at(target))
    elif kind == "formula":
        only("formula", optional=("procedures",))
        code = _text(spec["formula"], f"{path}.formula")
        formulas.procedure(code, f"{path}.formula")
        subs = [p.refer(name, f"{path}.procedures[{i}]")
                for i, name in enumerate(_list(spec.get("procedures", []), f"{path}.procedures"))]
        p.add = lambda program, index, at: program.add_formula_procedure(index, code, [at(s) for s in subs])
    elif kind == "round":
        only("digits", "method", "procedure")
        digits = spec["digits"]
        if isinstance(digits, bool) or not isinstance(digits, numbers.Integral):
            _wrong_type(f"{path}.digits", "an integer", digits)
        if not 0 <= int(digits) <= 255:
            _fail(f"{path}.digits", f"expected 0 to 255 digits, got {digits}")
        method = _text(spec["method"], f"{path}.method")
        if method not in ("UP", "DOWN", "HALF-UP"):
            _fail(f"{path}.method", f"Invalid rounding method {method}; expected 'UP', 'DOWN' or 'HALF-UP'")
        target = sub()
        p.add = lambda program, index, at: program.add_round_procedure(index, int(digits), method, at(target))
    elif kind == "branching":
        _branching(spec, p, formulas)
    elif kind == "matrix":
        only(optional=("rows", "table", "columns"))
        if ("rows" in spec) == ("table" in spec):
            _fail(path, "a matrix has either 'rows' or a 'table' with its 'columns'")
        if "rows" in spec:
            if "columns" in spec:
                _fail(path, "'columns' goes with a 'table', not with 'rows'")
            matrix = _inline_matrix(spec["rows"], f"{path}.rows", formulas)
        else:
            if "columns" not in spec:
                _fail(path, "missing key 'columns': which column is which condition and which the result")
            from ._tables import table_matrix

            matrix = table_matrix(spec["table"], spec["columns"], path, formulas)
        p.add = lambda program, index, at: program.add_matrix_procedure(index, matrix)
    else:
        _fail(f"{path}.kind", f"expected one of {_one_of(_KINDS)}, got {kind!r}")
    return p


# Matrices given row by row

_SUBJECTS = ("date", "start_date", "quantity", "attributes")
_CONDITION_METHODS = {
    # subject: (method stem, converter of its values)
    "date": ("demand_date", _datetime),
    "start_date": ("start_date", _datetime),
    "quantity": ("quantity", _number),
}


def _conditions(value: object, path: str, stem: str, convert: Callable[[object, str], Any],
                attribute: Tuple[str, ...] = ()) -> Iterator[Tuple[str, Tuple[Any, ...]]]:
    """The MatrixRow calls of one subject's condition: a value (equality),
    {"from": ..., "to": ...} (a range, the upper bound excluded) or
    {"all": [...]} (several conditions that must all hold)."""
    if isinstance(value, Mapping) and set(value) == {"all"}:
        for i, item in enumerate(_list(value["all"], f"{path}.all")):
            yield from _conditions(item, f"{path}.all[{i}]", stem, convert, attribute)
    elif isinstance(value, Mapping) and {"from", "to"} & set(value):
        _keys(value, path, ("from", "to"))
        yield (f"add_condition_{stem}_in_range",
               attribute + (convert(value["from"], f"{path}.from"), convert(value["to"], f"{path}.to")))
    else:
        yield f"add_condition_{stem}_is", attribute + (convert(value, path),)


def _row(spec: object, path: str, formulas: "_FormulaCheck") -> Tuple[MatrixRow, Union[str, float]]:
    spec = _mapping(spec, path)
    _keys(spec, path, ("result",), ("conditions", "variables", "defaults"))
    row = MatrixRow()
    conditions = _mapping(spec.get("conditions", {}), f"{path}.conditions")
    calls: List[Tuple[str, Tuple[Any, ...]]] = []
    for subject, value in conditions.items():
        cpath = f"{path}.conditions.{subject}"
        if subject == "attributes":
            for name, condition in _mapping(value, cpath).items():
                calls.extend(_conditions(condition, f"{cpath}.{name}", "attr", _typed, (name,)))
        elif subject in _CONDITION_METHODS:
            stem, convert = _CONDITION_METHODS[subject]
            calls.extend(_conditions(value, cpath, stem, convert))
        else:
            _fail(cpath, f"unexpected condition {subject!r}; expected one of {_one_of(_SUBJECTS)}")
    for method, args in calls:
        getattr(row, method)(*args)
    for name, value in _environment(spec.get("variables", {}), f"{path}.variables").items():
        row.add_variable(name, value)
    for name, value in _environment(spec.get("defaults", {}), f"{path}.defaults").items():
        row.add_default(name, value)
    return row, _result(spec["result"], f"{path}.result", formulas)


def _result(value: object, path: str, formulas: "_FormulaCheck") -> Union[str, float]:
    if isinstance(value, str):
        formulas.matrix(value, path)
        return value
    return _number(value, path)


def _inline_matrix(rows: object, path: str, formulas: "_FormulaCheck") -> MatrixProcedure:
    matrix = MatrixProcedure()
    for i, spec in enumerate(_list(rows, path)):
        row, result = _row(spec, f"{path}[{i}]", formulas)
        matrix.add_row(row, result)
    return matrix


class _FormulaCheck:
    """Formula syntax checked by the engine itself (its error texts kept
    whole), each distinct text once."""

    def __init__(self) -> None:
        self.errors: Dict[Tuple[bool, str], Optional[str]] = {}

    def _check(self, code: str, in_matrix: bool) -> Optional[str]:
        key = (in_matrix, code)
        if key not in self.errors:
            try:
                if in_matrix:
                    MatrixProcedure().add_row(MatrixRow(), code)
                else:
                    Program().add_formula_procedure(0, code, [])
                self.errors[key] = None
            except ValueError as e:
                self.errors[key] = str(e)
        return self.errors[key]

    def procedure(self, code: str, path: str) -> None:
        error = self._check(code, False)
        if error is not None:
            _fail(path, error)

    def matrix(self, code: str, path: str) -> None:
        error = self._check(code, True)
        if error is not None:
            _fail(path, error)


# The document

def _named_procedures(document: Mapping[str, Any]) -> Dict[str, Tuple[str, object]]:
    """name -> (path, procedure), from a mapping of names or a list of
    procedures that carry their names."""
    procedures = document["procedures"]
    named: Dict[str, Tuple[str, object]] = {}
    if isinstance(procedures, Mapping):
        for name, spec in _mapping(procedures, "procedures").items():
            if not name:
                _fail("procedures", "a procedure name must not be empty")
            if isinstance(spec, Mapping) and "name" in spec and spec["name"] != name:
                _fail(f"procedures.{name}.name", f"the name {spec['name']!r} differs from the key {name!r}")
            named[name] = (f"procedures.{name}", spec)
        return named
    for i, spec in enumerate(_list(procedures, "procedures")):
        spec = _mapping(spec, f"procedures[{i}]")
        if "name" not in spec:
            _fail(f"procedures[{i}]", "missing key 'name'")
        name = _text(spec["name"], f"procedures[{i}].name")
        if not name:
            _fail(f"procedures[{i}].name", "a procedure name must not be empty")
        if name in named:
            _fail(f"procedures[{i}].name", f"duplicated procedure name {name!r}")
        named[name] = (f"procedures.{name}", spec)
    return named


def _build_order(entry: str, procedures: Mapping[str, _Procedure]) -> List[str]:
    """Every procedure after the ones it refers to, the entry last; refuses
    unknown names and cycles. Only what the entry reaches is built."""
    for p in procedures.values():
        for path, name in p.references:
            if name not in procedures:
                _fail(path, f"unknown procedure {name!r}")
    order: List[str] = []
    state: Dict[str, int] = {}  # 1: being visited, 2: done
    for root in procedures:  # every procedure is checked for cycles, reached or not
        if root in state:
            continue
        stack: List[Tuple[str, Iterator[Tuple[str, str]]]] = [(root, iter(procedures[root].references))]
        state[root] = 1
        while stack:
            name, refs = stack[-1]
            for path, sub in refs:
                if state.get(sub) == 1:
                    cycle = [n for n, _ in stack]
                    cycle = cycle[cycle.index(sub):] + [sub]
                    _fail(path, f"the procedures form a cycle: {' -> '.join(cycle)}")
                if sub not in state:
                    state[sub] = 1
                    stack.append((sub, iter(procedures[sub].references)))
                    break
            else:
                state[name] = 2
                stack.pop()
                order.append(name)
    reached = {entry}
    for name in reversed(order):
        if name in reached:
            reached.update(n for _, n in procedures[name].references)
    built = [n for n in order if n in reached and n != entry]
    return built + [entry]


def _checked(document: object) -> Tuple[List[str], Dict[str, _Procedure]]:
    document = _mapping(document, "document")
    _keys(document, "document", ("entry", "procedures"), ("$schema", "description"))
    named = _named_procedures(document)
    entry = _text(document["entry"], "entry")
    if entry not in named:
        _fail("entry", f"unknown procedure {entry!r}")
    formulas = _FormulaCheck()
    procedures = {name: _procedure(spec, path, formulas) for name, (path, spec) in named.items()}
    return _build_order(entry, procedures), procedures


def create_program(document: object) -> Program:
    """Builds a :class:`Program` from a document (plain data, as ``json.load``
    or a YAML loader returns it)::

        {"entry": "price",
         "procedures": {
             "list_price": {"kind": "attribute", "attribute": "list_price"},
             "price": {"kind": "formula", "formula": "#1 * 0.9", "procedures": ["list_price"]}}}

    Procedures are named and refer to each other by name, in any order; the
    procedure named by ``entry`` is the program's entry point. The whole
    document is checked before anything is built: a wrong value raises
    ValueError (TypeError for a value of the wrong type) whose message starts
    with its place in the document, such as ``procedures.price.formula``; so
    do unknown and duplicated names, cycles and formula syntax errors (with
    the formula's own error text). The procedures get the indices 1, 2, ...
    in an order where each comes after those it uses, the entry last; only the
    procedures the entry reaches are built. The program keeps their names:
    ``program.procedure_names`` maps each index to its name.
    The format is described by :func:`document_schema`.
    """
    order, procedures = _checked(document)
    index = {name: i for i, name in enumerate(order, start=1)}
    program = Program(len(order))
    for name in order:
        p = procedures[name]
        try:
            p.add(program, index[name], index.__getitem__)
        except (ValueError, TypeError, OverflowError) as e:  # pragma: no cover - checked above
            raise type(e)(f"{p.path}: {e}") from e
    program.name_procedures({i: name for name, i in index.items()})
    return program


def document_schema() -> Dict[str, Any]:
    """The JSON Schema (draft 2020-12) of the documents that
    :func:`create_program` reads, as a new dict each call. A table given as
    a mapping of columns is described; Arrow tables are Python objects that
    no schema describes."""
    text = resources.files(__package__).joinpath("document.schema.json").read_text(encoding="utf-8")
    schema: Dict[str, Any] = json.loads(text)
    return schema

