import datetime as dt

import pytest

import quorvel as q


@pytest.fixture
def demand():
    return q.UnitaryDemand.default()


def make_demand(date=dt.datetime(2024, 1, 1), quantity=1.0, start_date=dt.datetime(2024, 1, 1), **attrs):
    return q.UnitaryDemand(date, quantity, start_date, attrs)


# The message of MatrixProcedure.add_row for a formula naming sub-procedures,
# followed by the highest position named.
SUBSTEPS_IN_MATRIX_ROW = "Unexpected sub-procedures in Matrix result specification, found "


class Undefined:
    """A sentinel whose identity the tests check."""

    def __repr__(self):
        return "<undefined>"


UNDEFINED = Undefined()
