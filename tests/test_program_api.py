import importlib
import inspect
import sys
import types

import pytest

import quorvel as q
from conftest import UNDEFINED, CallsBack, make_demand, run_python


def test_module_registers_its_names_in_order():
    lowlevel = importlib.import_module("quorvel._lowlevel")
    assert lowlevel.__all__ == [
        "Program", "NullDemand", "ExternalObject", "UnitaryDemand", "MatrixProcedure", "MatrixRow", "float_round",
    ]
    assert "price tables" in lowlevel.__doc__
    del sys.modules["quorvel._lowlevel"]
    try:
        assert importlib.import_module("quorvel._lowlevel") is lowlevel
    finally:
        sys.modules["quorvel._lowlevel"] = lowlevel


# Runs in a fresh interpreter, so that the import order is the script's own.
# A legacy sub-interpreter (one that may load single-phase modules) runs the
# module's initialisation, which must refuse it; on Python 3.13 the module is
# `_interpreters`, before that `_xxsubinterpreters`.
SUB_INTERPRETER_SCRIPT = """
import sys
try:
    import _interpreters as interpreters

    def import_in_sub_interpreter():
        interp = interpreters.create("legacy")
        try:
            failure = interpreters.run_string(interp, "import quorvel._lowlevel")
            return failure.type.__name__ if failure is not None else "imported"
        finally:
            interpreters.destroy(interp)
except ImportError:
    import _xxsubinterpreters as interpreters

    def import_in_sub_interpreter():
        interp = interpreters.create(isolated=False)
        try:
            interpreters.run_string(interp, "import quorvel._lowlevel")
            return "imported"
        except interpreters.RunFailedError as e:
            return "ImportError" if "ImportError" in str(e) else str(e)
        finally:
            interpreters.destroy(interp)

seen = []
for step in sys.argv[1].split(","):
    if step == "sub":
        seen.append(import_in_sub_interpreter())
    else:
        import quorvel._lowlevel as lowlevel
        seen.append(lowlevel.Program().procedure_index)
print(seen)
"""


@pytest.mark.parametrize("steps, seen", [
    ("main,sub", [0, "ImportError"]),
    # A sub-interpreter that imports first must not lock the main one out.
    ("sub,main,sub,main", ["ImportError", 0, "ImportError", 0]),
])
def test_module_refuses_sub_interpreters_only(steps, seen):
    done = run_python(SUB_INTERPRETER_SCRIPT, steps)
    assert (done.returncode, done.stdout.strip()) == (0, str(seen)), done.stderr


@pytest.mark.parametrize("make", [q.Program, lambda: q.Program(None), lambda: q.Program(100),
                                  lambda: q.Program(capacity=100), lambda: q.Program(capacity=2**64 - 1)])
def test_new_program_is_empty(make, demand):
    program = make()
    assert program.procedure_index == 0
    assert program.execute(demand, UNDEFINED) is UNDEFINED
    assert program.execute_many([demand], UNDEFINED) == [UNDEFINED]


@pytest.mark.parametrize("args, error", [((-1,), OverflowError), (("x",), TypeError), ((1, 2), TypeError)])
def test_program_constructor_errors(args, error):
    with pytest.raises(error):
        q.Program(*args)


def test_constant_and_entry_point(demand):
    program = q.Program()
    program.add_constant_procedure(5, 10.0)
    program.add_constant_procedure(2, 20)
    assert program.procedure_index == 2
    result = program.execute(demand, None)
    assert result == 20.0 and type(result) is float
    with pytest.raises(AttributeError):
        program.procedure_index = 5


@pytest.mark.parametrize("title", [None, "why", ""])
def test_undefined_procedure_returns_the_callers_object(title, demand):
    program = q.Program()
    if title is None:
        program.add_undefined_procedure(1)
    else:
        program.add_undefined_procedure(1, title)
    assert program.execute(demand, UNDEFINED) is UNDEFINED
    assert program.execute(demand, None) is None


@pytest.mark.parametrize("attrs, expected", [({"price": 9}, 9.0), ({}, UNDEFINED), ({"price": "9"}, UNDEFINED),
                                             ({"Price": 9}, UNDEFINED), ({"price": ("a", 1)}, UNDEFINED)])
def test_getattr_procedure(attrs, expected):
    program = q.Program()
    program.add_getattr_procedure(1, "price")
    assert program.execute(make_demand(**attrs), UNDEFINED) == expected


def test_variable_frames(demand):
    # Built from the inside out: setenv 2 > setfallback 5 > setenv 9 > variable.
    program = q.Program()
    program.add_varname_procedure(1, "rate", 7)
    assert program.execute(demand, None) == 7.0
    program.add_setenv_procedure(2, {"rate": 9.0}, 1)
    program.add_setfallback_procedure(3, {"rate": 5.0}, 2)
    program.add_setenv_procedure(4, {"rate": 2.0}, 3)
    assert program.execute(demand, None) == 9.0
    program.add_setfallback_procedure(5, {"rate": 5.0}, 1)
    program.add_setenv_procedure(6, {"rate": 2.0}, 5)
    assert program.execute(demand, None) == 2.0
    # A fallback only fills names nobody bound, the outermost fallback first.
    program.add_varname_procedure(10, "other", 1)
    program.add_setfallback_procedure(11, {"other": 5.0}, 10)
    program.add_setfallback_procedure(12, {"other": 6.0}, 11)
    assert program.execute(demand, None) == 6.0
    program.add_setenv_procedure(13, {"other": 8.0}, 12)
    assert program.execute(demand, None) == 8.0


def test_environment_is_copied(demand):
    env = {"rate": 2.0}
    program = q.Program()
    program.add_varname_procedure(1, "rate", 7)
    program.add_setenv_procedure(2, env, 1)
    env["rate"] = 3.0
    assert program.execute(demand, None) == 2.0


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda p: p.add_constant_procedure(1, 2.0), ValueError, "Duplicated procedure index"),
        (lambda p: p.add_identity_procedure(2, 7), ValueError, "Missing procedure index 7"),
        (lambda p: p.add_identity_procedure(3, 3), ValueError, "Missing procedure index 3"),
        (lambda p: p.add_identity_procedure(1, 7), ValueError, "Missing procedure index 7"),
        (lambda p: p.add_setenv_procedure(1, {"a": 1}, 2**64 - 1), ValueError,
         "Missing procedure index 18446744073709551615"),
        (lambda p: p.add_constant_procedure(-1, 2.0), OverflowError, None),
        (lambda p: p.add_constant_procedure(2**64, 2.0), OverflowError, None),
        (lambda p: p.add_constant_procedure(2, 10**400), OverflowError, None),
        (lambda p: p.add_constant_procedure("2", 1.0), TypeError, "argument 'index': "),
        (lambda p: p.add_constant_procedure(2.0, 1.0), TypeError, "argument 'index': "),
        (lambda p: p.add_constant_procedure(2, "1"), TypeError, "argument 'value': "),
        (lambda p: p.add_getattr_procedure(2, b"a"), TypeError, "argument 'attr': "),
        (lambda p: p.add_undefined_procedure(2, 5), TypeError, "argument 'title': "),
        (lambda p: p.add_varname_procedure(2, "a", None), TypeError, "argument 'default': "),
        (lambda p: p.add_setenv_procedure(2, types.MappingProxyType({}), 1), TypeError, "argument 'environment': "),
        (lambda p: p.add_setenv_procedure(2, [("a", 1.0)], 1), TypeError, "argument 'environment': "),
        (lambda p: p.add_setenv_procedure(2, {1: 1.0}, 1), TypeError, "argument 'environment': "),
        (lambda p: p.add_setfallback_procedure(2, {"a": "x"}, 1), TypeError, "argument 'environment': "),
        (lambda p: p.add_setenv_procedure(2, {}, "1"), TypeError, "argument 'proc': "),
        (lambda p: p.add_setenv_procedure(index=2, env={}, proc=1), TypeError, "unexpected keyword argument 'env'"),
        (lambda p: p.add_identity_procedure(2), TypeError, "missing 1 required positional argument: 'proc'"),
        (lambda p: p.add_identity_procedure(2, 1, 1), TypeError, "takes 2 positional arguments but 3 were given"),
        (lambda p: p.add_identity_procedure(2, index=2), TypeError, "multiple values for argument 'index'"),
    ],
)
def test_failed_add_changes_nothing(call, error, message, demand):
    program = q.Program()
    program.add_constant_procedure(1, 3.5)
    with pytest.raises(error) as info:
        call(program)
    if message is not None:
        assert message in str(info.value)
        if message.startswith("argument"):
            assert str(info.value).startswith(message)
    assert program.procedure_index == 1
    assert program.execute(demand, None) == 3.5
    program.add_identity_procedure(2, 1)  # the program still builds


def test_keyword_arguments(demand):
    program = q.Program()
    program.add_constant_procedure(index=1, value=1.5)
    program.add_identity_procedure(index=2, proc=1)
    program.add_setenv_procedure(index=3, environment={}, proc=2)
    program.add_setfallback_procedure(index=4, environment={"x": 1}, proc=3)
    program.add_varname_procedure(index=5, varname="x", default=0)
    program.add_undefined_procedure(index=6, title=None)
    program.add_getattr_procedure(index=7, attr="a")
    assert program.execute(demand=demand, undefined=None) is None
    assert program.execute_many(demands=[demand], undefined=1) == [1]


def test_copy_is_independent(demand):
    program = q.Program()
    program.add_constant_procedure(1, 1.0)
    copy = program.copy()
    copy.add_formula_procedure(2, "#1 + 1", [1])
    program.add_constant_procedure(2, 5.0)
    assert (program.procedure_index, program.execute(demand, None)) == (2, 5.0)
    assert (copy.procedure_index, copy.execute(demand, None)) == (2, 2.0)
    copy.add_constant_procedure(3, 7.0)
    with pytest.raises(ValueError):
        program.add_identity_procedure(4, 3)


@pytest.mark.parametrize("bad", [q.NullDemand(), None, {"date": 1}])
def test_execute_refuses_non_demands(bad):
    program = q.Program()
    program.add_constant_procedure(1, 1.0)
    with pytest.raises(TypeError, match="^argument 'demand': "):
        program.execute(bad, None)


@pytest.mark.parametrize(
    "action",
    [
        lambda p, d: p.execute(d, None),
        lambda p, d: p.execute_many([d], None),
        lambda p, d: p.copy(),
        lambda p, d: p.procedure_index,
        lambda p, d: p.add_constant_procedure(9, 1.0),
    ],
)
def test_access_guard_refuses_reentry_during_add(action, demand):
    program = q.Program()
    program.add_constant_procedure(1, 1.0)
    seen = []

    def act():
        with pytest.raises(RuntimeError) as info:
            action(program, demand)
        seen.append(info.value)

    with pytest.raises(ValueError, match="Duplicated"):
        program.add_identity_procedure(CallsBack(act), 1)
    assert len(seen) == 1
    # Released on the failure path: the program works again.
    program.add_identity_procedure(2, CallsBack(lambda: None))
    assert program.execute(demand, None) == 1.0 and program.procedure_index == 2


def test_shared_access_allows_reads_during_reads(demand):
    program = q.Program()
    program.add_constant_procedure(1, 1.0)

    class Float:
        def __float__(self):
            return program.execute(demand, None) + 1

    # A conversion inside a MatrixRow method may read the program freely.
    row = q.MatrixRow()
    row.add_variable("x", Float())


def test_docstrings_and_text_signatures():
    assert q.Program.__text_signature__ == "(capacity: int = None)"
    assert q.Program.copy.__text_signature__ == "($self)"
    assert q.Program.execute.__text_signature__ == "($self, demand, undefined)"
    assert q.Program.add_setenv_procedure.__text_signature__ == (
        "(index: ProcedureIndex, env: Mapping[str, float],  proc: ProcedureIndex, /)")
    assert q.Program.add_undefined_procedure.__text_signature__ == "(index: int, title: str = None)"
    assert str(inspect.signature(q.Program.execute)) == "(self, /, demand, undefined)"
    assert str(inspect.signature(q.UnitaryDemand)) == "(date, quantity, start_date, attrs)"
    assert str(inspect.signature(q.NullDemand)) == "()"
    assert str(inspect.signature(q.UnitaryDemand.default)) == "()"
    assert q.UnitaryDemand.replace_attr.__text_signature__ == "($self, attr, value)"
    assert q.Program.procedure_index.__doc__ is None
    assert "entry point" in q.Program.__doc__
