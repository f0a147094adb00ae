"""Matrices from tables: one row of the matrix per row of the table.

A table is a mapping of columns (lists, tuples, numpy arrays, pandas Series,
pyarrow arrays) or any table with the Arrow PyCapsule interface (pyarrow,
polars, pandas, DuckDB, ...). A small mapping says which column is which
condition, variable, default and the result. Each column is
dictionary-encoded so that every distinct value is checked and converted
once, and the rows are added in one native call,
MatrixProcedure.add_encoded_rows. An Arrow table is read and encoded
natively, by the reader of Program.execute_table (its values typed by the
same rules); the columns of a mapping are read here.

A missing cell (None, an Arrow null) means that the row has no such condition
or binding; a range needs both bounds or neither; every row needs a result.
"""

from __future__ import annotations

import re
from array import array
from typing import (TYPE_CHECKING, Any, Callable, Dict, List, Mapping, NamedTuple, Optional, Sequence, Tuple,
                    Union)

from ._lowlevel import MatrixProcedure, encode_table_columns

from . import _document as d

if TYPE_CHECKING:
    from ._document import _FormulaCheck

Encoded = Tuple[Any, List[Any]]  # (a buffer of row codes, the distinct values)


class _FirstRows:
    """The first row of each code of a column, found in one pass when a
    place in the document is first spelled out."""

    def __init__(self, codes: Any):
        self.codes = codes
        self.rows: Optional[Dict[int, int]] = None

    def __getitem__(self, code: int) -> int:
        if self.rows is None:
            self.rows = {}
            for row, c in enumerate(self.codes):
                self.rows.setdefault(c, row)
        return self.rows[code]


class _CellPath:
    """The place of a cell in the document, spelled out only when used: the
    row is the first one holding the value."""

    def __init__(self, matrix: str, first_rows: _FirstRows, code: int, where: str):
        self.matrix, self.first_rows, self.code, self.where = matrix, first_rows, code, where

    def __format__(self, spec: str) -> str:
        return f"{self.matrix}.rows[{self.first_rows[self.code]}]{self.where}"

    def __str__(self) -> str:
        return self.__format__("")


def _python_encoded(values: Sequence[Any]) -> Encoded:
    codes = array("q")
    distinct: List[Any] = []
    seen: Dict[Any, int] = {}
    for v in values:
        if v is None:
            codes.append(-1)
            continue
        if type(v) is float:
            key: Any = ("f", v.hex())  # keeps -0.0 apart from 0.0
        else:
            try:
                key = (type(v), v)
                hash(key)
            except TypeError:
                key = ("r", repr(v))
        code = seen.get(key)
        if code is None:
            code = seen[key] = len(distinct)
            distinct.append(v)
        codes.append(code)
    return codes, distinct


class _Converter(NamedTuple):
    """How the distinct values of a column become cell values. A column whose
    values are all of a `ready` type is taken as it is; `cheap`, where given,
    converts the whole column at once when its values are all of the common
    kind (None otherwise); else each value not ready goes through `convert`,
    told its place in the document for its refusals."""

    convert: Callable[[object, Any], Any]
    ready: Tuple[type, ...] = ()
    cheap: Optional[Callable[[List[Any]], Optional[List[Any]]]] = None
    integers: bool = False  # whether an Arrow integer column is read as ints (exact), not floats


_NUMBER = _Converter(d._number, (float,))
_TYPED = _Converter(d._typed, (float, str))
_DATETIME = _Converter(d._datetime)


def _reference(namespace: str) -> _Converter:
    """Ids of external objects of one namespace: a column of plain integer
    ids is taken at once."""
    def convert(v: object, p: Any) -> object:
        return (namespace, d._reference_id(v, p))

    def cheap(values: List[Any]) -> Optional[List[Any]]:
        if set(map(type, values)) == {int} and min(values) >= 0 and max(values) < 2**64:
            return [(namespace, v) for v in values]
        return None

    return _Converter(convert, cheap=cheap, integers=True)


class _Use(NamedTuple):
    """A column named by the mapping: the place of its name, the place of
    its cell in each row (after `rows[i]`), and how its values convert."""

    column: str
    path: str
    where: str
    converter: _Converter


def _is_arrow(o: object) -> bool:
    return type(o).__module__.split(".")[0] == "pyarrow"


def _has_arrow_interface(o: object) -> bool:
    return hasattr(o, "__arrow_c_stream__") or hasattr(o, "__arrow_c_array__")


class _Table:
    """The columns of a table that the mapping names, read and encoded
    together (an Arrow stream can be read only once)."""

    def __init__(self, table: object, path: str):
        self.path = path
        self.encoded: Dict[str, Encoded] = {}
        self.count: Optional[int] = None
        self.columns: Mapping[str, Any] = {}
        self.arrow: Optional[object] = None
        if isinstance(table, Mapping):
            self.columns = d._mapping(table, path)
        elif _has_arrow_interface(table):
            self.arrow = table
        elif _is_arrow(table) or hasattr(table, "to_arrow") or type(table).__name__ == "DataFrame":
            # Without the Arrow PyCapsule interface (older pandas and polars).
            try:
                import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
            except ImportError:
                raise TypeError(f"{path}: reading an Arrow or pandas table needs pyarrow; "
                                "give a mapping of columns instead") from None
            self.arrow = pa.table(table.to_arrow() if hasattr(table, "to_arrow") else table)
        else:
            d._wrong_type(path, "a table: a mapping of columns, or an Arrow table (pyarrow, polars, pandas)", table)

    def read(self, uses: Sequence[_Use]) -> None:
        """Reads the columns of `uses`; a column the table lacks is refused at
        its first use."""
        if self.arrow is not None:
            self._read_arrow(uses)
            return
        exact = {use.column for use in uses if use.converter.integers}
        for use in uses:
            if use.column not in self.columns:
                self._missing(use, list(self.columns))
            if use.column in self.encoded:
                continue
            values = self.columns[use.column]
            if _is_arrow(values):
                encoded = self._arrow_column(use, values, use.column in exact)
            else:
                if hasattr(values, "tolist") and not isinstance(values, list):
                    values = values.tolist()
                if isinstance(values, (str, bytes, Mapping)) or not isinstance(values, Sequence):
                    d._wrong_type(f"{self.path}.{use.column}", "a column: a list of cells", values)
                encoded = _python_encoded(values)
            rows = len(encoded[0])
            if self.count is None:
                self.count = rows
            elif rows != self.count:
                d._fail(f"{self.path}.{use.column}", f"the column has {rows} rows, the table {self.count}")
            self.encoded[use.column] = encoded

    def _read_arrow(self, uses: Sequence[_Use]) -> None:
        names = list(dict.fromkeys(use.column for use in uses))
        exact = [use.column for use in uses if use.converter.integers]
        try:
            self.count, all_names, encoded = encode_table_columns(self.arrow, names, exact_integers=exact)
        except ValueError as e:
            d._fail(self._place(str(e), uses), str(e))
        found = dict(zip(names, encoded))
        for use in uses:
            if found[use.column] is None:
                self._missing(use, all_names)
        self.encoded = {name: e for name, e in found.items() if e is not None}

    def _arrow_column(self, use: _Use, values: Any, exact: bool) -> Encoded:
        """A column of a mapping given as a pyarrow array."""
        import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

        try:
            _, _, (encoded,) = encode_table_columns(pa.table({use.column: values}), [use.column],
                                                    exact_integers=[use.column] if exact else [])
        except ValueError as e:
            d._fail(use.path, str(e))
        assert encoded is not None
        return encoded

    def _place(self, message: str, uses: Sequence[_Use]) -> str:
        """The place of a refused column: the first use of the column the
        message names, or the table."""
        named = [use for use in uses if message.startswith(f"column '{use.column}'")]
        return max(named, key=lambda use: len(use.column)).path if named else self.path

    def _missing(self, use: _Use, names: List[str]) -> None:
        d._fail(use.path, f"no column {use.column!r} in the table; it has {d._one_of(names)}")

    def rows(self) -> int:
        if self.count is None:  # a mapping whose columns no role names: its first column counts
            for name in self.columns:
                self.read([_Use(name, self.path, "", _TYPED)])
                return len(self.encoded[name][0])
            return 0
        return self.count


def _converted(encoded: Encoded, use: _Use, matrix: str) -> Encoded:
    """The distinct values of a column converted for its use."""
    codes, values = encoded
    convert, ready, cheap, _ = use.converter
    if set(map(type, values)) <= set(ready):
        return codes, values
    quick = None if cheap is None else cheap(values)
    if quick is not None:
        return codes, quick
    first_rows = _FirstRows(codes)
    return codes, [v if type(v) in ready else convert(v, _CellPath(matrix, first_rows, code, use.where))
                   for code, v in enumerate(values)]


_SUBJECTS = {"date": ("demand_date", _DATETIME), "start_date": ("start_date", _DATETIME),
             "quantity": ("quantity", _NUMBER)}

# A cell of every row, planned: its kind, its attribute or variable name,
# and the use of its column (of both bounds, for a range).
_Plan = Tuple[str, Optional[str], Tuple[_Use, ...]]


def _cell(spec: object, path: str, where: str, kind: str, name: Optional[str], converter: _Converter) -> _Plan:
    """One cell of every row: a column (equality), or {"from": column, "to":
    column} (a range)."""
    if isinstance(spec, Mapping) and ({"from", "to"} & set(spec)):
        d._keys(spec, path, ("from", "to"))
        return f"{kind}_in_range", name, tuple(
            _Use(d._text(spec[b], f"{path}.{b}"), f"{path}.{b}", f"{where}.{b}", converter) for b in ("from", "to"))
    return f"{kind}_is", name, (_Use(d._text(spec, path), path, where, converter),)


def _attribute_cell(attribute: str, spec: object, path: str) -> _Plan:
    converter = _TYPED
    if isinstance(spec, Mapping) and "reference" in spec:
        # The column holds ids of external objects of one namespace.
        converter = _reference(d._text(spec["reference"], f"{path}.reference"))
        spec = {k: v for k, v in spec.items() if k != "reference"}
    if isinstance(spec, Mapping) and "column" in spec:
        d._keys(spec, path, ("column",))
        spec = spec["column"]
    return _cell(spec, path, f".conditions.attributes.{attribute}", "attr", attribute, converter)


def _result(columns: Mapping[str, Any], path: str, formulas: "_FormulaCheck") -> Union[str, _Use]:
    """The formula of every row, or the use of the column of results."""
    if "formula" in columns:
        return d._text(columns["formula"], f"{path}.formula")

    def convert(v: object, p: Any) -> object:
        if isinstance(v, str):
            formulas.matrix(v, p)
            return v
        return d._number(v, p)

    return _Use(d._text(columns["result"], f"{path}.result"), f"{path}.result", ".result", _Converter(convert, (float,)))


def table_matrix(table: object, columns: object, matrix: str, formulas: "_FormulaCheck") -> MatrixProcedure:
    path = f"{matrix}.columns"
    columns = d._mapping(columns, path)
    d._keys(columns, path, (), ("conditions", "variables", "defaults", "result", "formula"))
    if ("result" in columns) == ("formula" in columns):
        d._fail(path, "expected either 'result' (a column) or 'formula' (the formula of every row)")
    source = _Table(table, f"{matrix}.table")
    plans: List[_Plan] = []
    conditions = d._mapping(columns.get("conditions", {}), f"{path}.conditions")
    for subject, spec in conditions.items():
        cpath = f"{path}.conditions.{subject}"
        if subject == "attributes":
            for attribute, aspec in d._mapping(spec, cpath).items():
                plans.append(_attribute_cell(attribute, aspec, f"{cpath}.{attribute}"))
        elif subject in _SUBJECTS:
            kind, converter = _SUBJECTS[subject]
            plans.append(_cell(spec, cpath, f".conditions.{subject}", kind, None, converter))
        else:
            d._fail(cpath, f"unexpected condition {subject!r}; expected one of {d._one_of(list(_SUBJECTS) + ['attributes'])}")
    for role in ("variables", "defaults"):
        for name, column in d._mapping(columns.get(role, {}), f"{path}.{role}").items():
            rpath = f"{path}.{role}.{name}"
            plans.append((role[:-1], name, (_Use(d._text(column, rpath), rpath, f".{role}.{name}", _NUMBER),)))
    result = _result(columns, path, formulas)
    source.read([use for _, _, uses in plans for use in uses] + ([] if isinstance(result, str) else [result]))

    cells = [(kind, name, tuple(_converted(source.encoded[use.column], use, matrix) for use in uses))
             for kind, name, uses in plans]
    if isinstance(result, str):
        formulas.matrix(result, f"{path}.formula")
        results: Encoded = (array("q", [0]) * source.rows(), [result])
    else:
        results = _converted(source.encoded[result.column], result, matrix)
    count = source.rows()
    built = MatrixProcedure()
    try:
        built.add_encoded_rows(count, cells, results)
    except ValueError as e:
        found = re.match(r"row (\d+)", str(e))
        if not found:
            raise
        row = int(found.group(1))
        problem = "a range needs both bounds or neither" if "range" in str(e) else "every row needs a result"
        d._fail(_missing_cell(row, cells, results, matrix), problem)
    return built


def _missing_cell(row: int, cells: List[Tuple[Any, ...]], results: Encoded, matrix: str) -> str:
    """The place of the refused cell of `row`: a range with one bound, or a
    missing result."""
    for kind, name, bounds in cells:
        if len(bounds) == 2 and (bounds[0][0][row] < 0) != (bounds[1][0][row] < 0):
            subject = {"demand_date_in_range": "date", "start_date_in_range": "start_date",
                       "quantity_in_range": "quantity"}.get(kind, f"attributes.{name}")
            return f"{matrix}.rows[{row}].conditions.{subject}"
    return f"{matrix}.rows[{row}].result"
