"""Matrices from tables: one row of the matrix per row of the table.

A table is a mapping of columns (lists, tuples, numpy arrays, pandas Series,
pyarrow arrays) or any Arrow table exporter (pyarrow, polars, pandas; read
through pyarrow). A small mapping says which column is which condition,
variable, default and the result. Each column is dictionary-encoded (pyarrow
does it natively) so that every distinct value is checked and converted once,
and the rows are added in one native call, MatrixProcedure.add_encoded_rows.

A missing cell (None, an Arrow null) means that the row has no such condition
or binding; a range needs both bounds or neither; every row needs a result.
"""

from __future__ import annotations

import re
from array import array
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

from ._lowlevel import MatrixProcedure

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


def _arrow_encoded(column: Any) -> Encoded:
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
    import pyarrow.compute as pc  # type: ignore[import-untyped, unused-ignore]

    if isinstance(column, pa.ChunkedArray):
        column = column.chunk(0) if column.num_chunks == 1 else column.combine_chunks()
    if pa.types.is_dictionary(column.type):
        encoded = column
    else:
        try:
            encoded = pc.dictionary_encode(column)
        except (pa.ArrowNotImplementedError, pa.ArrowInvalid, pa.ArrowTypeError):
            return _python_encoded(column.to_pylist())
    indices = pc.fill_null(encoded.indices, -1).cast(pa.int64())
    view = memoryview(indices.buffers()[1]).cast("q")[indices.offset:indices.offset + len(indices)]
    return view, encoded.dictionary.to_pylist()


def _is_arrow(o: object) -> bool:
    return type(o).__module__.split(".")[0] == "pyarrow"


class _Table:
    """The columns of a table, each read and encoded once."""

    def __init__(self, table: object, path: str):
        self.path = path
        self.encoded: Dict[str, Encoded] = {}
        if isinstance(table, Mapping):
            self.columns: Mapping[str, Any] = d._mapping(table, path)
            self.count: Optional[int] = None
            self.arrow = False
        elif hasattr(table, "__arrow_c_stream__") or hasattr(table, "__arrow_c_array__") or _is_arrow(table) \
                or hasattr(table, "to_arrow") or type(table).__name__ == "DataFrame":
            try:
                import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
            except ImportError:  # pragma: no cover - the test extra has pyarrow
                raise TypeError(f"{path}: reading an Arrow or pandas table needs pyarrow; "
                                "give a mapping of columns instead") from None
            arrow: Any = table
            if isinstance(arrow, pa.RecordBatch):
                arrow = pa.Table.from_batches([arrow])
            elif not isinstance(arrow, pa.Table):
                if not hasattr(arrow, "__arrow_c_stream__") and hasattr(arrow, "to_arrow"):
                    arrow = arrow.to_arrow()  # an older polars DataFrame
                arrow = pa.table(arrow)
            self.columns = {name: arrow.column(name) for name in arrow.column_names}
            self.count = arrow.num_rows
            self.arrow = True
        else:
            d._wrong_type(path, "a table: a mapping of columns, or an Arrow table (pyarrow, polars, pandas)", table)

    def column(self, name: object, path: str) -> Encoded:
        name = d._text(name, path)
        if name not in self.columns:
            d._fail(path, f"no column {name!r} in the table; it has {d._one_of(list(self.columns))}")
        if name not in self.encoded:
            values = self.columns[name]
            if _is_arrow(values):
                encoded = _arrow_encoded(values)
            else:
                if hasattr(values, "tolist") and not isinstance(values, list):
                    values = values.tolist()
                if isinstance(values, (str, bytes, Mapping)) or not isinstance(values, Sequence):
                    d._wrong_type(f"{self.path}.{name}", "a column: a list of cells", values)
                encoded = _python_encoded(values)
            rows = len(encoded[0])
            if self.count is None:
                self.count = rows
            elif rows != self.count:
                d._fail(f"{self.path}.{name}", f"the column has {rows} rows, the table {self.count}")
            self.encoded[name] = encoded
        return self.encoded[name]

    def rows(self) -> int:
        if self.count is None:  # a mapping whose columns no role names: its first column counts
            for name in self.columns:
                return len(self.column(name, self.path)[0])
            return 0
        return self.count


# Values that need no conversion for a converter: the common case of a
# typed column, passed through as they are.
_READY: Dict[Any, Tuple[type, ...]] = {d._number: (float,), d._typed: (float, str)}


def _converted(encoded: Encoded, convert: Callable[[object, Any], Any], matrix: str, where: str,
               namespace: Optional[str] = None) -> Encoded:
    """The distinct values converted; with a namespace, the ids of references
    in it (a plain integer id is taken as it is)."""
    codes, values = encoded
    first_rows = _FirstRows(codes)
    if namespace is not None:
        return codes, [(namespace, v) if type(v) is int and 0 <= v < 2**64
                       else convert(v, _CellPath(matrix, first_rows, code, where)) for code, v in enumerate(values)]
    ready = _READY.get(convert, ())
    return codes, [v if type(v) in ready else convert(v, _CellPath(matrix, first_rows, code, where))
                   for code, v in enumerate(values)]


_SUBJECTS = {"date": ("demand_date", d._datetime), "start_date": ("start_date", d._datetime),
             "quantity": ("quantity", d._number)}


def _cell(table: _Table, spec: object, path: str, matrix: str, where: str, kind: str, name: Optional[str],
          convert: Callable[[object, Any], Any],
          namespace: Optional[str] = None) -> Tuple[str, Optional[str], Tuple[Encoded, ...]]:
    """One cell of every row: a column (equality), or {"from": column, "to":
    column} (a range)."""
    if isinstance(spec, Mapping) and ({"from", "to"} & set(spec)):
        d._keys(spec, path, ("from", "to"))
        bounds = tuple(_converted(table.column(spec[b], f"{path}.{b}"), convert, matrix, f"{where}.{b}", namespace)
                       for b in ("from", "to"))
        return f"{kind}_in_range", name, bounds
    return f"{kind}_is", name, (_converted(table.column(spec, path), convert, matrix, where, namespace),)


def _attribute_cell(table: _Table, attribute: str, spec: object, path: str, matrix: str) -> Tuple[Any, ...]:
    where = f".conditions.attributes.{attribute}"
    convert: Callable[[object, Any], Any] = d._typed
    namespace: Optional[str] = None
    if isinstance(spec, Mapping) and "reference" in spec:
        # The column holds ids of external objects of one namespace.
        namespace = d._text(spec["reference"], f"{path}.reference")
        spec = {k: v for k, v in spec.items() if k != "reference"}

        def reference(v: object, p: Any) -> object:
            return (namespace, d._reference_id(v, p))

        convert = reference
    if isinstance(spec, Mapping) and "column" in spec:
        d._keys(spec, path, ("column",))
        spec = spec["column"]
    return _cell(table, spec, path, matrix, where, "attr", attribute, convert, namespace)


def _result(table: _Table, columns: Mapping[str, Any], path: str, matrix: str, formulas: "_FormulaCheck") -> Encoded:
    if "formula" in columns:
        code = d._text(columns["formula"], f"{path}.formula")
        formulas.matrix(code, f"{path}.formula")
        return array("q", [0]) * table.rows(), [code]

    def convert(v: object, p: Any) -> object:
        if isinstance(v, str):
            formulas.matrix(v, p)
            return v
        return d._number(v, p)

    return _converted(table.column(columns["result"], f"{path}.result"), convert, matrix, ".result")


def table_matrix(table: object, columns: object, matrix: str, formulas: "_FormulaCheck") -> MatrixProcedure:
    path = f"{matrix}.columns"
    columns = d._mapping(columns, path)
    d._keys(columns, path, (), ("conditions", "variables", "defaults", "result", "formula"))
    if ("result" in columns) == ("formula" in columns):
        d._fail(path, "expected either 'result' (a column) or 'formula' (the formula of every row)")
    source = _Table(table, f"{matrix}.table")
    cells: List[Tuple[Any, ...]] = []
    conditions = d._mapping(columns.get("conditions", {}), f"{path}.conditions")
    for subject, spec in conditions.items():
        cpath = f"{path}.conditions.{subject}"
        if subject == "attributes":
            for attribute, aspec in d._mapping(spec, cpath).items():
                cells.append(_attribute_cell(source, attribute, aspec, f"{cpath}.{attribute}", matrix))
        elif subject in _SUBJECTS:
            kind, convert = _SUBJECTS[subject]
            cells.append(_cell(source, spec, cpath, matrix, f".conditions.{subject}", kind, None, convert))
        else:
            d._fail(cpath, f"unexpected condition {subject!r}; expected one of {d._one_of(list(_SUBJECTS) + ['attributes'])}")
    for role in ("variables", "defaults"):
        for name, column in d._mapping(columns.get(role, {}), f"{path}.{role}").items():
            encoded = _converted(source.column(column, f"{path}.{role}.{name}"), d._number, matrix, f".{role}.{name}")
            cells.append((role[:-1], name, (encoded,)))
    results = _result(source, columns, path, matrix, formulas)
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
