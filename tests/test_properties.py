"""Properties over random programs of every procedure kind, built through the public API.

1. Pricing never crashes; ``execute_many`` equals ``execute`` demand by demand, bit
   for bit, undefined by identity, and both agree with the Python model of the engine.
2. A copy prices the same and stays independent: adding to either side afterwards
   changes nothing in the other, neither its entry point nor its results.
3. A failed ``add_`` call of any kind (duplicate index, missing sub-procedure, bad
   formula text or rounding method, wrong types, wrong tuple lengths, aware or folded
   datetimes, out-of-range numbers, exceptions raised by the caller's own objects,
   re-entrant access, wrong arity) leaves the entry point and the results unchanged,
   and the index it tried stays free.
4. An argument of the wrong type anywhere, at any depth, raises TypeError whose
   message starts with "argument 'NAME': " for the right parameter, exactly once;
   other conversion errors (OverflowError, ValueError, the caller's own exceptions)
   pass without it, and the object called is unchanged.

Besides: arguments are copied into the program (changing them afterwards changes
nothing), and containers that the caller's own code changes while they convert
never crash the interpreter.

Arguments are described by small "kinds" (argument_kinds.py) that can draw a valid
value, a value of the wrong type (possibly deep inside a container) or a value that
fails otherwise.
"""

import datetime as dt
import random
import struct

import pytest

from conftest import HYPOTHESIS_MISSING

pytest.importorskip("hypothesis", reason=HYPOTHESIS_MISSING)
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import engine_model as em
import quorvel as q
from argument_kinds import (
    ADD_METHODS,
    MAX_INDEX,
    NOT_TYPED,
    OTHER_METHODS,
    AnyKind,
    Ctx,
    IndexKind,
    ListKind,
    TupleKind,
    call,
    check_type_error,
    draw_args,
)
from conftest import UNDEFINED

SETTINGS = settings(max_examples=60, deadline=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.large_base_example])
# A seed for a random.Random: the draws it drives are spread evenly over the choices
# (hypothesis' own randoms favour the first), and a failure reports the seed.
SEEDS = st.integers(0, 2**64 - 1)

# --- comparing outcomes -----------------------------------------------------------


def same_result(a, b) -> bool:
    """Identical outcomes of the native engine: floats bit for bit, undefined by identity."""
    if a is UNDEFINED or b is UNDEFINED:
        return a is b
    return type(a) is float and type(b) is float and struct.pack("<d", a) == struct.pack("<d", b)


def matches_model(expected, result) -> bool:
    """`expected` comes from the model: a float, or the annotation text of an undefined result."""
    if isinstance(expected, str):
        return result is UNDEFINED
    return type(result) is float and em.same_outcome(expected, result)


def snapshot(program, demands):
    return program.procedure_index, program.execute_many(demands, UNDEFINED)


def assert_same_snapshot(after, before):
    assert after[0] == before[0]
    assert len(after[1]) == len(before[1])
    assert all(same_result(a, b) for a, b in zip(after[1], before[1])), (after, before)


def assert_agrees_with_model(program, model, demand_models, demands):
    assert program.procedure_index == model.entry
    results = program.execute_many(demands, UNDEFINED)
    assert len(results) == len(demand_models)
    for demand_model, result in zip(demand_models, results):
        assert matches_model(model.evaluate(demand_model), result), (demand_model, result)


def clone(model: em.Model) -> em.Model:
    copy = em.Model()
    copy.procedures = dict(model.procedures)
    copy.order = list(model.order)
    copy.entry = model.entry
    return copy


def fresh_index(rng, taken) -> int:
    while True:
        index = rng.choice((rng.randint(0, 40), rng.randint(0, MAX_INDEX)))
        if index not in taken:
            return index


def assert_index_free(program, index):
    """The index can still be added (probed on a copy, which leaves the program alone)."""
    probe = program.copy()
    probe.add_constant_procedure(index, 0.0)
    assert probe.procedure_index == index


def assert_index_absent(program, index):
    """Nothing may refer to the index: a reference to it is refused (a failed add, no change)."""
    with pytest.raises(ValueError) as info:
        program.add_identity_procedure(fresh_index(random.Random(index), {index}), index)
    assert str(info.value) == f"Missing procedure index {index}"


ALL_KINDS = em.PROCEDURE_KINDS  # constant, undefined, getattr, variable, matrix, setenv, ... branching
# Every kind, the wrappers drawn more often so that programs get deep and mixed.
MIXED = ALL_KINDS + ("branching", "branching", "formula", "setenv", "setfallback", "round")


def random_procedure(rng, existing) -> em.Procedure:
    """One procedure of any kind whose sub-procedures are among `existing`."""
    kind = rng.choice(ALL_KINDS if existing else em.LEAF_KINDS)

    def sub():
        return rng.choice(existing)

    if kind in em.LEAF_KINDS:  # matrices that often match no row, to signal backtracking
        return em.random_leaf(rng, kind, min_conditions=rng.choice((0, 1, 2)))
    if kind == "branching":
        bkind = rng.choice(em.BRANCH_KINDS)

        def operands():
            drawn = em._BRANCH_OPERANDS[bkind](rng)
            if bkind != "match_attr" and rng.random() < 0.4:
                # open bounds: several branches hold, so backtracking has somewhere to go
                return tuple(d if isinstance(d, str) else None for d in drawn)
            return drawn

        branches = [(*operands(), sub()) for _ in range(rng.randint(0, 4))]
        return em.Branching(bkind, branches, sub() if rng.random() < 0.4 else None, rng.random() < 0.6)
    if kind == "formula":
        subs = [sub() for _ in range(rng.randint(0, 3))]
        return em.Formula(em.random_formula(rng, len(subs)), subs)
    if kind == "setenv":
        return em.SetEnv(em.random_environment(rng), sub())
    if kind == "setfallback":
        return em.SetFallback(em.random_environment(rng), sub())
    if kind == "round":
        return em.Round(rng.randint(0, 3), rng.choice(em.METHODS), sub())
    return {"identity": em.Identity, "ceil": em.Ceil, "floor": em.Floor}[kind](sub())


def grow(model, rng, count):
    """Add `count` random procedures to the model; they may share sub-procedures."""
    for _ in range(count):
        model.add(fresh_index(rng, model.procedures), random_procedure(rng, list(model.procedures)))
    return model


def extend(program, model, rng, index=None) -> int:
    """Add one random procedure to both the program and its model."""
    if index is None:
        index = fresh_index(rng, model.procedures)
    procedure = random_procedure(rng, list(model.procedures))
    model.add(index, procedure)
    procedure.add_to(program, index)
    return index


# --- 1. batch equals one by one, and both equal the model --------------------------


@settings(SETTINGS, max_examples=200)
@given(em.models(kinds=MIXED, max_procedures=20, leaf_probability=0.15), st.lists(em.demands(), max_size=10), SEEDS)
def test_batch_equals_one_by_one_and_the_model(model, demand_models, seed):
    rng = random.Random(seed)
    program = grow(model, rng, rng.randint(0, 6)).build()
    assert program.procedure_index == model.entry
    built = [d.build() for d in demand_models]
    # repeats of the same demand object, in any order
    batch = built + [rng.choice(built) for _ in range(rng.randint(0, 4))] if built else []
    rng.shuffle(batch)
    singles = [program.execute(d, UNDEFINED) for d in batch]
    for wrap in (list, tuple):
        many = program.execute_many(wrap(batch), UNDEFINED)
        assert type(many) is list and len(many) == len(batch)
        assert all(same_result(a, b) for a, b in zip(many, singles)), (many, singles)
    for demand_model, demand in zip(demand_models, built):
        assert matches_model(model.evaluate(demand_model), program.execute(demand, UNDEFINED))
    # the undefined object is whatever the caller passes, None included
    assert [r is None for r in program.execute_many(batch, None)] == [r is UNDEFINED for r in singles]


# --- 2. copies ------------------------------------------------------------------------


@settings(SETTINGS, max_examples=100)
@given(em.models(kinds=MIXED, max_procedures=12, leaf_probability=0.15), st.lists(em.demands(), min_size=1, max_size=5),
       SEEDS)
def test_copy_prices_the_same_and_stays_independent(model, demand_models, seed):
    rng = random.Random(seed)
    demands = [d.build() for d in demand_models]
    program = model.build()
    before = snapshot(program, demands)
    copy = program.copy()
    assert copy is not program and type(copy) is q.Program
    assert_same_snapshot(snapshot(copy, demands), before)

    # grow the copy: the original does not move
    copy_model = clone(model)
    added_to_copy = [extend(copy, copy_model, rng) for _ in range(rng.randint(1, 3))]
    assert_agrees_with_model(copy, copy_model, demand_models, demands)
    assert_same_snapshot(snapshot(program, demands), before)
    for index in added_to_copy:
        assert_index_absent(program, index)
    copy_state = snapshot(copy, demands)

    # grow the original, possibly under the indices the copy used: the copy does not move
    for index in added_to_copy:
        if rng.random() < 0.5:
            extend(program, model, rng, index=index)
    for _ in range(rng.randint(1, 3)):
        extend(program, model, rng)
    assert_agrees_with_model(program, model, demand_models, demands)
    assert_same_snapshot(snapshot(copy, demands), copy_state)
    assert_agrees_with_model(copy, copy_model, demand_models, demands)

    # a copy of a copy, and a copy of an empty program
    second = copy.copy()
    extend(copy, copy_model, rng)
    assert_same_snapshot(snapshot(second, demands), copy_state)
    empty = q.Program().copy()
    assert empty.procedure_index == 0
    assert empty.execute_many(demands, UNDEFINED) == [UNDEFINED] * len(demands)


class Recording:
    """Stands in for a Program while a model builds it, keeping every argument passed."""

    def __init__(self, program):
        self.program, self.arguments = program, []

    def __getattr__(self, name):
        method = getattr(self.program, name)

        def record(*args):
            self.arguments.extend(args)
            return method(*args)

        return record


def spoil(value):
    """Change, in place, a Python object that was handed to the program."""
    if isinstance(value, dict):
        value.clear()
        value.update({name: 1e9 for name in em.VARIABLE_NAMES})
    elif isinstance(value, list):
        value.reverse()
        value.append(value[0] if value else 0)
    elif isinstance(value, q.MatrixProcedure):
        value.add_row(q.MatrixRow(), 1e9)  # a catch-all row


@settings(SETTINGS, max_examples=60)
@given(em.models(kinds=MIXED, max_procedures=12, leaf_probability=0.15), st.lists(em.demands(), min_size=1, max_size=5))
def test_arguments_are_copied_into_the_program(model, demand_models):
    demands = [d.build() for d in demand_models]
    program = q.Program()
    recording = Recording(program)
    for index in model.order:
        model.procedures[index].add_to(recording, index)
    before = snapshot(program, demands)
    for argument in recording.arguments:
        spoil(argument)
    assert_same_snapshot(snapshot(program, demands), before)
    assert_agrees_with_model(program, model, demand_models, demands)


# --- argument kinds: see argument_kinds.py ---------------------------------------


# --- 3. a failed add changes nothing ------------------------------------------------


def failing_add(rng, method, ctx, existing, fresh):
    """A call of `method` that must fail: (how to call it, exception type, exact message or None, TypeError name)."""
    has_subs = any(isinstance(p.kind, (IndexKind, ListKind, TupleKind)) and p.name != "index"
                   for p in method.params)
    categories = ["duplicate", "type", "type", "other", "other", "other", "arity"]
    if has_subs:
        categories += ["missing", "missing", "missing_and_duplicate"]
    category = rng.choice(categories)

    if category in ("missing", "missing_and_duplicate"):
        seed = rng.getrandbits(64)
        ctx.target = rng.choice(existing) if category == "missing_and_duplicate" else fresh
        ctx.rng, ctx.subs, ctx.missing_at = random.Random(seed), 0, None
        draw_args(method, ctx)
        if ctx.subs:  # the sub-procedure lists may all be empty
            ctx.rng, ctx.subs, ctx.missing_at = random.Random(seed), 0, rng.randrange(ctx.subs)
            args = draw_args(method, ctx)
            ctx.rng, ctx.missing_at = rng, None
            return args, {}, ValueError, f"Missing procedure index {ctx.missing}", None
        ctx.rng = rng
        category = "duplicate"

    if category == "duplicate":
        ctx.target = rng.choice(existing)
        return draw_args(method, ctx), {}, ValueError, "Duplicated procedure index", None

    ctx.target = rng.choice((fresh, fresh, rng.choice(existing)))  # conversions come before the registry
    args = draw_args(method, ctx)
    if category == "type":
        position = rng.choice([i for i, p in enumerate(method.params) if p.kind.type_bad(ctx) is not None])
        args[position], inner = method.params[position].kind.type_bad(ctx)
        return args, {}, TypeError, inner, method.params[position].name
    if category == "other":
        positions = [i for i, p in enumerate(method.params) if p.kind.other_bad(ctx) is not None]
        particular = [i for i in positions if method.params[i].name != "index"]
        position = rng.choice(particular if particular and rng.random() < 0.8 else positions)
        args[position], error, message = method.params[position].kind.other_bad(ctx)
        return args, {}, error, message, None
    # arity: a missing, superfluous, unknown, duplicated or positional-only-by-keyword argument
    choices = ["extra", "unknown", "twice"]
    if method.params[-1].required:
        choices.append("missing")
    if method.positional_only:
        choices.append("keyword")
    return args, {"arity": rng.choice(choices)}, TypeError, None, None


def call_failing(method, ctx, args, how, rng):
    arity = how.get("arity")
    target = method.reach(ctx)
    if arity is None:
        return call(method, ctx, args, rng)
    if arity == "missing":
        return call(method, ctx, args, rng, drop=(method.params[-1].name,))
    if arity == "extra":
        return target(*args, 1)
    if arity == "unknown":
        return target(*args, bogus=1)
    if arity == "twice":
        return target(*args, **{method.params[0].name: args[0]})
    return target(*args[:-1], **{method.params[-1].name: args[-1]})  # keyword


@pytest.mark.parametrize("method", ADD_METHODS, ids=repr)
@settings(SETTINGS, max_examples=20)
@given(em.models(kinds=MIXED, max_procedures=8, leaf_probability=0.15), st.lists(em.demands(), min_size=1, max_size=3),
       SEEDS)
def test_failed_add_changes_nothing(method, model, demand_models, seed):
    rng = random.Random(seed)
    demands = [d.build() for d in demand_models]
    program = model.build()
    for _ in range(rng.randint(1, 3)):
        existing = list(model.procedures)
        fresh = fresh_index(rng, model.procedures)
        missing = fresh_index(rng, set(model.procedures) | {fresh})
        ctx = Ctx(rng, existing, fresh, missing=missing, program=program)
        args, how, error, message, name = failing_add(rng, method, ctx, existing, fresh)
        before = snapshot(program, demands)
        with pytest.raises(error) as info:
            call_failing(method, ctx, args, how, rng)
        if error is TypeError and name is not None:
            check_type_error(info, name, message)
        elif message is not None:
            assert str(info.value) == message
        if error is ValueError and message is None and not how:
            assert not str(info.value).startswith("argument '")
        assert_same_snapshot(snapshot(program, demands), before)
        # the index tried is still free, and the program still builds correctly
        if ctx.target not in model.procedures:
            if rng.random() < 0.5:
                extend(program, model, rng, index=ctx.target)
            else:
                assert_index_free(program, ctx.target)
                assert_index_absent(program, ctx.target)
    extend(program, model, rng)
    assert_agrees_with_model(program, model, demand_models, demands)


# --- 4. TypeErrors name their argument, once ----------------------------------------


def new_context(rng):
    program = q.Program()
    program.add_constant_procedure(1, 1.0)
    program.add_constant_procedure(2, 2.0)
    ctx = Ctx(rng, [1, 2], 10, program=program)
    ctx.demand = q.UnitaryDemand.default()
    ctx.row = q.MatrixRow()
    ctx.matrix = q.MatrixProcedure()
    return ctx


def assert_unchanged(method, ctx):
    """The object the failed call belongs to is as it was."""
    demand = em.random_demand(ctx.rng).build()
    if method.program_add or method.name.startswith("execute"):
        assert ctx.program.procedure_index == 2
        assert ctx.program.execute(demand, UNDEFINED) == 2.0
        assert_index_free(ctx.program, 10)
    elif method.name.startswith("MatrixRow."):
        # nothing appended: no condition (the row still matches everything), no variable or default
        program = q.Program()
        for index, code in enumerate((1.0, "x"), start=1):
            matrix = q.MatrixProcedure()
            matrix.add_row(ctx.row, code)
            program.add_matrix_procedure(index, matrix)
            assert program.execute(demand, UNDEFINED) == (1.0 if code == 1.0 else UNDEFINED)
    elif method.name == "MatrixProcedure.add_row":
        program = q.Program()
        program.add_matrix_procedure(1, ctx.matrix)  # still empty: never matches
        assert program.execute(demand, UNDEFINED) is UNDEFINED
    elif method.name == "UnitaryDemand.replace_attr":
        assert ctx.demand.attr("a") is None and ctx.demand.attr("zz") is None


PARAMETERS = [(m, i) for m in ADD_METHODS + OTHER_METHODS for i, p in enumerate(m.params)
              if not isinstance(p.kind, AnyKind)]


@pytest.mark.parametrize("method, position", PARAMETERS, ids=[f"{m.name}-{m.params[i].name}" for m, i in PARAMETERS])
@settings(SETTINGS, max_examples=10)
@given(SEEDS, st.booleans())
def test_type_errors_name_their_argument_once(method, position, seed, spoil_later):
    rng = random.Random(seed)
    ctx = new_context(rng)
    args = draw_args(method, ctx)
    positions = [i for i, p in enumerate(method.params) if not isinstance(p.kind, AnyKind)]
    args[position], inner = method.params[position].kind.type_bad(ctx)
    later = [i for i in positions if i > position]
    if spoil_later and later:  # conversions run in parameter order: the first failure wins
        j = rng.choice(later)
        args[j] = method.params[j].kind.type_bad(ctx)[0]
    with pytest.raises(TypeError) as info:
        call(method, ctx, args, rng)
    check_type_error(info, method.params[position].name, inner)
    assert_unchanged(method, ctx)


FAILING_PARAMETERS = [(m, i) for m, i in PARAMETERS
                      if m.params[i].kind.other_bad(Ctx(random.Random(0), [1], 10)) is not None]


@pytest.mark.parametrize("method, position", FAILING_PARAMETERS,
                         ids=[f"{m.name}-{m.params[i].name}" for m, i in FAILING_PARAMETERS])
@settings(SETTINGS, max_examples=10)
@given(SEEDS)
def test_other_errors_pass_without_prefix(method, position, seed):
    """OverflowError, ValueError and the caller's own exceptions are raised as they are."""
    rng = random.Random(seed)
    ctx = new_context(rng)
    args = draw_args(method, ctx)
    args[position], error, message = method.params[position].kind.other_bad(ctx)
    with pytest.raises(error) as info:
        call(method, ctx, args, rng)
    assert type(info.value) is error
    assert not str(info.value).startswith("argument '")
    if message is not None:
        assert str(info.value) == message
    assert_unchanged(method, ctx)


@pytest.mark.parametrize("method", ADD_METHODS + OTHER_METHODS, ids=repr)
@settings(SETTINGS, max_examples=10)
@given(SEEDS)
def test_valid_arguments_are_accepted(method, seed):
    """The counterpart: every value the kinds call valid converts, by position or keyword."""
    rng = random.Random(seed)
    ctx = new_context(rng)
    ctx.target = fresh_index(rng, {1, 2})
    call(method, ctx, draw_args(method, ctx), rng)
    if method.program_add:
        assert ctx.program.procedure_index == ctx.target


# --- where the system says otherwise -------------------------------------------------


ANYTHING = st.one_of(
    st.none(), st.integers(), st.floats(), st.binary(max_size=3), st.lists(st.integers(), max_size=2),
    st.dictionaries(st.text(max_size=2), st.integers(), max_size=2), st.sampled_from(NOT_TYPED),
    st.datetimes(), st.timedeltas(),
)


@settings(max_examples=40, deadline=None)
@given(ANYTHING, st.booleans())
def test_attr_with_a_non_str_name_has_no_prefix(name, keyword):
    demand = q.UnitaryDemand.default().replace_attr("a", 1)
    with pytest.raises(TypeError) as info:
        demand.attr(attr=name) if keyword else demand.attr(name)
    assert not str(info.value).startswith("argument")
    assert demand.attr("a") == 1.0


@settings(max_examples=40, deadline=None)
@given(ANYTHING, st.booleans())
def test_from_tuple_and_from_reference_string_raise_their_own_messages(ob, keyword):
    def from_tuple(value):
        return q.ExternalObject.from_tuple(ob=value) if keyword else q.ExternalObject.from_tuple(value)

    def from_string(value):
        parse = q.ExternalObject.from_reference_string
        return parse(ob=value) if keyword else parse(value)

    with pytest.raises(TypeError) as info:
        from_tuple(ob)
    assert str(info.value) == "Expected a tuple with exactly two items"
    with pytest.raises(ValueError) as info:
        from_string(ob)
    assert str(info.value) == f"Expected a string with the format `(name, id)`, got '{ob}'"
    with pytest.raises(ValueError) as info:
        from_tuple((ob,) * 3)
    assert str(info.value) == "Expected a tuple with exactly two items"
    if not isinstance(ob, str):
        with pytest.raises(TypeError) as info:
            from_tuple((ob, 1))
        assert not str(info.value).startswith("argument")
    if not hasattr(type(ob), "__index__"):
        with pytest.raises(TypeError) as info:
            from_tuple(("m", ob))
        assert not str(info.value).startswith("argument")


# --- containers changed by the caller's code while they convert --------------------


class Meddler:
    """A number whose conversion changes the container holding it."""

    def __init__(self, container, how, value):
        self.container, self.how, self.value = container, how, value

    def _meddle(self):
        container, self.container = self.container, None  # once; no cycle keeps it alive
        if container is None:
            return
        if self.how == "clear":
            container.clear()
        elif self.how == "grow":
            if isinstance(container, dict):
                container.update({f"grown {i}": float(i) for i in range(64)})
            else:
                container.extend(container[-1:] * 64)
        elif self.how == "replace":
            if isinstance(container, dict):
                for key in list(container):
                    container[key] = object()
            else:
                container[:] = [object()] * len(container)

    def __index__(self):
        self._meddle()
        return self.value

    def __float__(self):
        self._meddle()
        return float(self.value)


def fresh_text(i):
    return "".join(["name ", str(i), " of a key"])  # built at run time: not interned, freed with its dict


def meddled_calls(how, position):
    """(program method name, arguments builder) pairs whose container a Meddler changes."""

    def procedures():
        items = [1, 2, 1, 2]
        items.insert(position, Meddler(items, how, 1))
        return "add_formula_procedure", (20, "#1 + #2", items)

    def branches():
        items = [(None, None, 1), (None, 5.0, 2), (1.0, None, 1)]
        items.insert(position, (None, None, Meddler(items, how, 2)))
        return "add_branching_procedure_with_quantity_pred", (20, items, 1, True)

    def attribute_branches():
        items = [(fresh_text(i), None, None, 1) for i in range(3)]
        items.insert(position, (fresh_text(9), ("m", Meddler(items, how, 1)), None, 2))
        return "add_branching_procedure_with_attr_in_range_pred", (20, items, None, False)

    def environment():
        env = {fresh_text(i): float(i) for i in range(4)}
        keys = list(env)
        env[keys[position % 4]] = Meddler(env, how, 3)
        del keys
        return "add_setenv_procedure", (20, env, 1)

    return [procedures, branches, attribute_branches, environment]


@pytest.mark.parametrize("how", ["clear", "grow", "replace"])
@pytest.mark.parametrize("position", [0, 1, 3])
def test_containers_changed_during_conversion(how, position):
    demand = em.Demand(attrs={fresh_text(0): 1.0}).build()
    for make in meddled_calls(how, position):
        program = q.Program()
        program.add_constant_procedure(1, 1.0)
        program.add_constant_procedure(2, 2.0)
        name, args = make()
        try:
            getattr(program, name)(*args)
        except (TypeError, ValueError, RuntimeError):
            assert program.procedure_index == 2
            assert program.execute(demand, UNDEFINED) == 2.0
        else:
            assert program.procedure_index == 20
            result = program.execute(demand, UNDEFINED)
            assert result is UNDEFINED or type(result) is float
        del args
        program.add_identity_procedure(21, 1)
        assert program.execute_many([demand], UNDEFINED) == [1.0]

    # a demand whose attributes change while they convert
    attrs = {fresh_text(i): float(i) for i in range(4)}
    attrs[fresh_text(position)] = ("m", Meddler(attrs, how, 7))
    try:
        made = q.UnitaryDemand(dt.datetime(2024, 1, 1), 1.0, dt.datetime(2024, 1, 1), attrs)
    except (TypeError, ValueError, RuntimeError):
        pass
    else:
        del attrs
        for i in range(5):
            value = made.attr(fresh_text(i))
            assert value is None or isinstance(value, (float, q.ExternalObject))
