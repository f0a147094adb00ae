"""quorvel: fast pricing programs and price tables.

Build a :class:`Program` out of numbered procedures, or from a price-list
document with :func:`create_program`, then price one
:class:`UnitaryDemand` with :meth:`Program.execute` or a whole table of
demands at once, on all cores, with :meth:`Program.execute_many`.
:meth:`Program.explain` tells why a demand gets its price, or none.
"""

from importlib import metadata as _metadata
from typing import TYPE_CHECKING

from ._lowlevel import (
    ExternalObject,
    MatrixProcedure,
    MatrixRow,
    NullDemand,
    Program,
    UnitaryDemand,
    float_round,
)
from ._document import create_program, document_schema

if TYPE_CHECKING:  # at run time they load on first use, see __getattr__
    from ._explanation import Explanation, Step

__all__ = [
    "Program",
    "NullDemand",
    "ExternalObject",
    "UnitaryDemand",
    "MatrixProcedure",
    "MatrixRow",
    "float_round",
    "Explanation",
    "Step",
    "create_program",
    "document_schema",
]

try:
    __version__: str = _metadata.version(__name__)  # the version of pyproject.toml
except _metadata.PackageNotFoundError:  # a source tree put on the path by hand
    __version__ = "0+unknown"


def __getattr__(name):
    # The explanation classes load on first use: pricing alone never needs them.
    if name in ("Explanation", "Step"):
        from . import _explanation

        return getattr(_explanation, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
