"""quorvel: fast pricing programs and price tables.

Build a :class:`Program` out of numbered procedures, then price one
:class:`UnitaryDemand` with :meth:`Program.execute` or a whole table of
demands at once, on all cores, with :meth:`Program.execute_many`.
"""

from importlib import metadata as _metadata

from ._lowlevel import (
    ExternalObject,
    MatrixProcedure,
    MatrixRow,
    NullDemand,
    Program,
    UnitaryDemand,
    float_round,
)

__all__ = [
    "Program",
    "NullDemand",
    "ExternalObject",
    "UnitaryDemand",
    "MatrixProcedure",
    "MatrixRow",
    "float_round",
]

try:
    __version__: str = _metadata.version(__name__)  # the version of pyproject.toml
except _metadata.PackageNotFoundError:  # a source tree put on the path by hand
    __version__ = "0+unknown"
