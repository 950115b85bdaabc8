import math

import pytest

import morvane as mv
from morvane import errors

inf = float("inf")


# ---------------------------------------------------------------------------
# Variable


@pytest.mark.parametrize(
    "vtype, bounds, text, bounds_text",
    [
        (None, None, "v: Binary", "{ lower: 0, upper: 1 }"),
        (mv.Vtype.Binary, None, "v: Binary", "{ lower: 0, upper: 1 }"),
        (mv.Vtype.Spin, None, "v: Spin", "{ lower: -1, upper: 1 }"),
        (mv.Vtype.Integer, None, "v: Integer { lower: 0 }", "{ lower: 0, upper: unlimited }"),
        (mv.Vtype.Real, None, "v: Real { lower: 0 }", "{ lower: 0, upper: unlimited }"),
        (mv.Vtype.Integer, mv.Bounds(0, 5), "v: Integer { lower: 0, upper: 5 }", "{ lower: 0, upper: 5 }"),
        (mv.Vtype.Real, mv.Bounds(upper=5), "v: Real { lower: 0, upper: 5 }", "{ lower: 0, upper: 5 }"),
        (mv.Vtype.Integer, mv.Bounds(lower=mv.Unbounded), "v: Integer", "{ lower: unlimited, upper: unlimited }"),
        (mv.Vtype.Real, mv.Bounds(mv.Unbounded, -2.5), "v: Real { upper: -2.5 }",
         "{ lower: unlimited, upper: -2.5 }"),
        (mv.Vtype.Real, mv.Bounds(5, 1), "v: Real { lower: 5, upper: 1 }", "{ lower: 5, upper: 1 }"),
        (mv.Vtype.Real, mv.Bounds(-inf, 1e20), "v: Real { lower: -inf, upper: 100000000000000000000 }",
         "{ lower: -inf, upper: 100000000000000000000 }"),
        (mv.Vtype.Integer, mv.Bounds(), "v: Integer { lower: 0 }", "{ lower: 0, upper: unlimited }"),
    ],
)
def test_creation_of_every_type(env, vtype, bounds, text, bounds_text):
    v = mv.Variable("v", vtype, bounds, env)
    assert str(v) == text
    assert str(v.bounds) == bounds_text
    assert v.vtype == (vtype if vtype is not None else mv.Vtype.Binary)
    assert v.name == "v"
    assert v.id == 0


def test_bounds_object_of_a_variable(env):
    x = mv.Variable("x", vtype=mv.Vtype.Real, env=env)
    b = x.bounds
    assert b.lower == 0.0 and type(b.lower) is float
    assert type(b.upper) is mv.Unbounded
    assert repr(b) == "LazyBounds { lower: Some(Some(0.0)), upper: Some(Unbounded) }"
    assert x.bounds is not b


@pytest.mark.parametrize(
    "name, vtype, bounds, exc, msg",
    [
        ("x", None, None, errors.VariableExistsError, "variable creation failed: variable 'x' already exists"),
        # a taken name is reported before the bounds rule
        ("x", mv.Vtype.Binary, mv.Bounds(), errors.VariableExistsError,
         "variable creation failed: variable 'x' already exists"),
        ("b", None, mv.Bounds(), errors.VariableCreationError,
         "variable creation failed: bounds cannot be set for variable of type Binary."),
        ("b", mv.Vtype.Binary, mv.Bounds(0, 1), errors.VariableCreationError,
         "variable creation failed: bounds cannot be set for variable of type Binary."),
        ("s", mv.Vtype.Spin, mv.Bounds(), errors.VariableCreationError,
         "variable creation failed: bounds cannot be set for variable of type Spin."),
        ("", None, None, errors.VariableNamesError,
         "variable creation failed: Variable names must start with an alphabetic character."),
        ("1x", None, None, errors.VariableNamesError,
         "variable creation failed: Variable names must start with an alphabetic character."),
        ("éa", None, None, errors.VariableNamesError,
         "variable creation failed: Variable names must start with an alphabetic character."),
        ("a-b", None, None, errors.VariableNamesError,
         "variable creation failed: Variable names must only contain alphanumeric characters or '_' or ','."),
        ("a b", None, None, errors.VariableNamesError,
         "variable creation failed: Variable names must only contain alphanumeric characters or '_' or ','."),
        ("aé", None, None, errors.VariableNamesError,
         "variable creation failed: Variable names must only contain alphanumeric characters or '_' or ','."),
    ],
)
def test_refusals(env, name, vtype, bounds, exc, msg):
    mv.Variable("x", env=env)
    with pytest.raises(exc) as info:
        mv.Variable(name, vtype, bounds, env)
    assert str(info.value) == msg
    assert env.num_variables == 1


@pytest.mark.parametrize("name", ["a,b", "a_1", "GHOST_VAR", "Z9"])
def test_accepted_names(env, name):
    assert mv.Variable(name, env=env).name == name
    assert name in env


@pytest.mark.parametrize(
    "kwargs, msg",
    [
        ({"name": 3}, "argument 'name': "),
        ({"name": "x", "vtype": "Binary"}, "argument 'vtype': 'str' object cannot be converted to 'Vtype'"),
        ({"name": "x", "bounds": (0, 1)}, "argument 'bounds': 'tuple' object cannot be converted to 'Bounds'"),
        ({"name": "x", "env": 3}, "argument 'env': 'int' object cannot be converted to 'Environment'"),
    ],
)
def test_argument_errors(env, kwargs, msg):
    with env:
        with pytest.raises(TypeError) as info:
            mv.Variable(**kwargs)
    assert str(info.value).startswith(msg)
    assert env.num_variables == 0


def test_missing_name():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'name'"):
        mv.Variable()


def test_explicit_env_wins_over_the_active_one():
    a, b = mv.Environment(), mv.Environment()
    with a:
        x = mv.Variable("x", env=b)
    assert "x" in b and "x" not in a
    assert x._environment == b


def test_subclass_gets_its_own_instances(env):
    class Named(mv.Variable):
        pass

    v = Named("v", env=env)
    assert type(v) is Named
    assert v.name == "v"
    assert type(env.get_variable("v")) is mv.Variable


def test_properties(env):
    x = mv.Variable("x", env=env)
    y = mv.Variable("y", vtype=mv.Vtype.Integer, env=env)
    assert (x.id, y.id) == (0, 1)
    assert x.vtype == mv.Vtype.Binary
    assert x.vtype is not mv.Vtype.Binary
    assert x.vtype is not x.vtype
    other = x._environment
    assert type(other) is mv.Environment and other == env and other is not env
    for attr in ("id", "name", "vtype", "bounds", "_environment"):
        with pytest.raises(AttributeError):
            setattr(x, attr, 1)


def test_repr(env):
    x = mv.Variable("x", vtype=mv.Vtype.Integer, bounds=mv.Bounds(0, 5), env=env)
    eid = str(env).split("\n")[0].split(" ")[1]
    assert repr(x) == (
        "Share(\n"
        f'    Variable {{ name: "x", vtype: Integer, bounds: Bounds {{ lower: 0, upper: 5 }}, env_id: {eid} }},\n'
        ")"
    )
    r = mv.Variable("r", vtype=mv.Vtype.Real, env=env)
    assert "bounds: Bounds { lower: 0, upper: unlimited }" in repr(r)


@pytest.mark.parametrize("name, expected", [("x", 8312289520117458465), ("abc", -1222198482973350627)])
def test_hash(name, expected):
    a, b = mv.Environment(), mv.Environment()
    assert hash(mv.Variable(name, env=a)) == expected
    assert hash(mv.Variable(name, vtype=mv.Vtype.Real, env=b)) == expected


def test_ghost_typed_variable_counts_but_reads_as_removed(env):
    g = mv.Variable("g", vtype=mv.Vtype.__Ghost, env=env)
    assert env.num_variables == 1 and "g" in env
    assert g.id == 0
    for read in (lambda: g.name, lambda: g.vtype, lambda: g.bounds, lambda: g._environment, lambda: str(g),
                 lambda: repr(g), lambda: hash(g)):
        with pytest.raises(errors.VariableNotExistingError, match="^variable does not exists in environment$"):
            read()


STALE_USES = [
    lambda x, y: x.name, lambda x, y: x.vtype, lambda x, y: x.bounds, lambda x, y: x._environment,
    lambda x, y: str(x), lambda x, y: repr(x), lambda x, y: hash(x), lambda x, y: -x,
    lambda x, y: x + 1, lambda x, y: 1 + x, lambda x, y: x - y, lambda x, y: 1 - x, lambda x, y: x * 2,
    lambda x, y: 2 * x, lambda x, y: x ** 2, lambda x, y: x == y, lambda x, y: x == 1, lambda x, y: x != y,
    lambda x, y: x <= 1, lambda x, y: x >= y, lambda x, y: 1 <= x, lambda x, y: x + "a",
]


@pytest.mark.parametrize("use", STALE_USES)
def test_stale_variable_after_removal(env, use):
    x = mv.Variable("x", env=env)
    y = mv.Variable("y", env=env)
    model = mv.Model(env=env)
    model.substitute(x, y)
    with pytest.raises(errors.VariableNotExistingError, match="^variable does not exists in environment$"):
        use(x, y)
    # only id still works, and a live left operand takes the removed one by its id
    assert x.id == 0
    assert (y == x) is False
    assert (y + x).num_variables == 2
    assert (y <= x).rhs == 0.0


def test_stale_handle_denotes_the_variable_that_reuses_its_id(env):
    x = mv.Variable("x", env=env)
    y = mv.Variable("y", env=env)
    mv.Model(env=env).substitute(x, y)
    z = mv.Variable("z", vtype=mv.Vtype.Real, env=env)
    assert z.id == 0
    assert (x.name, x.vtype, str(x)) == ("z", mv.Vtype.Real, "z: Real { lower: 0 }")
    assert x == z and hash(x) == hash(z)


def test_variable_equality(env):
    nan = float("nan")
    x = mv.Variable("x", env=env)
    n = mv.Variable("n", vtype=mv.Vtype.Real, bounds=mv.Bounds(nan), env=env)
    other = mv.Variable("x", env=mv.Environment())
    assert (x == x) is True and (x == env.get_variable("x")) is True
    # a NaN bound equals nothing, so such a variable is unequal to itself
    assert (n == n) is False and (n != n) is True
    assert hash(n) == hash(n)
    # the same name in another environment: unequal, hashed alike
    assert (x == other) is False and hash(x) == hash(other)


@pytest.mark.parametrize(
    "call, exc, msg",
    [
        # an int too large for a float is no number
        (lambda x: x + 10**400, TypeError, "unsupported type for operation"),
        (lambda x: x == 10**400, TypeError, "unsupported type for operation"),
        (lambda x: x <= None, TypeError, "unsupported type for operation"),
        # the exponent: a TypeError is labelled, an OverflowError is not
        (lambda x: x ** 2.5, TypeError, "argument 'other': 'float' object cannot be interpreted as an integer"),
        (lambda x: x ** 2**70, OverflowError, "int too big to convert"),
        (lambda x: pow(x, 2, 2.5), TypeError,
         "argument 'modparam': 'float' object cannot be interpreted as an integer"),
        (lambda x: pow(x, -1, 5), RuntimeError, "the parameter 'mod' is not supported."),
        (lambda x: x ** -3, ValueError, "Expected a non-negative number, received: -3"),
    ],
)
def test_operator_failures(env, call, exc, msg):
    x = mv.Variable("x", vtype=mv.Vtype.Integer, env=env)
    with pytest.raises(exc) as info:
        call(x)
    assert str(info.value) == msg


def test_operators_accept_subclass_instances(env):
    class Named(mv.Variable):
        pass

    x = mv.Variable("x", env=env)
    v = Named("v", env=env)
    assert str(v + 1) == str(1 + v) == "v + 1"
    assert str(2 - v) == "-v + 2" and str(x - v) == "x - v" and str(v * x) == "x * v"
    assert str(v <= x) == "-x + v <= 0"
    assert (v == x) is False and (v == env.get_variable("v")) is True
    assert str(x ** True) == "x"
    # no in-place slots: the name is rebound to a new expression
    alias = x
    alias += 1
    assert type(alias) is mv.Expression and type(x) is mv.Variable and str(alias) == "x + 1"
    assert not hasattr(x, "__iadd__") and not hasattr(x, "__truediv__") and not hasattr(x, "__bool__")


# ---------------------------------------------------------------------------
# Bounds and Unbounded


@pytest.mark.parametrize(
    "bounds, text, debug",
    [
        (mv.Bounds(), "{ lower: None, upper: None }", "LazyBounds { lower: None, upper: None }"),
        (mv.Bounds(0, 5), "{ lower: 0, upper: 5 }", "LazyBounds { lower: Some(Some(0.0)), upper: Some(Some(5.0)) }"),
        (mv.Bounds(upper=mv.Unbounded), "{ lower: None, upper: unlimited }",
         "LazyBounds { lower: None, upper: Some(Unbounded) }"),
        (mv.Bounds(-1.5, 1e20), "{ lower: -1.5, upper: 100000000000000000000 }",
         "LazyBounds { lower: Some(Some(-1.5)), upper: Some(Some(1e20)) }"),
        (mv.Bounds(inf, None), "{ lower: inf, upper: None }", "LazyBounds { lower: Some(Some(inf)), upper: None }"),
        (mv.Bounds(lower=1e-5, upper=0.25), "{ lower: 0.00001, upper: 0.25 }",
         "LazyBounds { lower: Some(Some(1e-5)), upper: Some(Some(0.25)) }"),
    ],
)
def test_bounds_texts(bounds, text, debug):
    assert str(bounds) == text
    assert repr(bounds) == debug


def test_bounds_sides():
    assert mv.Bounds().lower is None and mv.Bounds().upper is None
    assert mv.Bounds(lower=True).lower == 1.0 and type(mv.Bounds(lower=True).lower) is float
    b = mv.Bounds(5, 1)
    assert (b.lower, b.upper) == (5.0, 1.0)
    assert mv.Bounds(inf).lower == inf
    assert math.isnan(mv.Bounds(float("nan")).lower)
    u = mv.Bounds(upper=mv.Unbounded)
    assert type(u.upper) is mv.Unbounded
    assert u.upper is not u.upper
    assert u.upper != mv.Unbounded and not (u.upper == mv.Unbounded)
    again = mv.Bounds(upper=u.upper)
    assert repr(again) == "LazyBounds { lower: None, upper: Some(Unbounded) }"
    assert str(u.upper) == repr(u.upper) == "Unbounded"


def test_bounds_compare_by_identity():
    a, b = mv.Bounds(0, 1), mv.Bounds(0, 1)
    assert a == a and a != b
    assert len({a, b}) == 2


@pytest.mark.parametrize(
    "args, kwargs, msg",
    [
        (("a",), {}, "argument 'lower': Expected float, None, or 'Unbounded'"),
        ((), {"upper": "a"}, "argument 'upper': Expected float, None, or 'Unbounded'"),
        (("a", "b"), {}, "argument 'lower': Expected float, None, or 'Unbounded'"),
        ((mv.Bounds(),), {}, "argument 'lower': Expected float, None, or 'Unbounded'"),
    ],
)
def test_bounds_argument_errors(args, kwargs, msg):
    with pytest.raises(TypeError) as info:
        mv.Bounds(*args, **kwargs)
    assert str(info.value) == msg


def test_unbounded_cannot_be_instantiated():
    with pytest.raises(RuntimeError) as info:
        mv.Unbounded()
    assert str(info.value) == "Unbounded cannot be instantiated directly. Use the `Unbounded` type."
    with pytest.raises(TypeError):
        mv.Unbounded(1)


# ---------------------------------------------------------------------------
# Vtype


@pytest.mark.parametrize("vt, name, number", [
    (mv.Vtype.Binary, "Binary", 0), (mv.Vtype.Spin, "Spin", 1),
    (mv.Vtype.Integer, "Integer", 2), (mv.Vtype.Real, "Real", 3),
])
def test_vtype_values(vt, name, number):
    assert repr(vt) == str(vt) == vt.name == vt.value == name
    assert int(vt) == number
    assert vt == number and number == vt and not (vt != number)


def test_vtype_comparisons():
    members = [(k, int(v)) for k, v in vars(mv.Vtype).items() if isinstance(v, mv.Vtype)]
    assert members == [("Binary", 0), ("Spin", 1), ("Integer", 2), ("Real", 3), ("__Ghost", 4)]
    assert mv.Vtype.Binary is mv.Vtype.Binary
    assert 2 == mv.Vtype.Integer and not (mv.Vtype.Binary != 0)
    assert mv.Vtype.Integer == mv.Vtype.Integer and mv.Vtype.Integer != mv.Vtype.Real
    assert mv.Vtype.Spin == True  # noqa: E712
    assert not (mv.Vtype.Binary == 0.0)
    assert not (mv.Vtype.Binary == "Binary")
    assert not (mv.Vtype.Integer == 2**70)
    with pytest.raises(TypeError):
        mv.Vtype.Binary < mv.Vtype.Spin
    with pytest.raises(TypeError):
        hash(mv.Vtype.Binary)


def test_vtype_ghost():
    ghost = getattr(mv.Vtype, "__Ghost")
    assert str(ghost) == repr(ghost) == "__Ghost" and int(ghost) == 4
    for attr in ("name", "value"):
        with pytest.raises(errors.InternalPanicError) as info:
            getattr(ghost, attr)
        assert str(info.value).startswith(
            "internal panic: you should not be able to interact with __Ghost variables in Python.")


@pytest.mark.parametrize("make", [
    lambda env, name: mv.Variable(name, env=env),
    lambda env, name: (mv.Variable(name, env=env), env.get_variable(name))[1],
    lambda env, name: (mv.Variable(name, env=env), env.variables()[-1])[1],
])
def test_handles_freed_and_made_again_keep_their_own_variable(make):
    env = mv.Environment()
    kept = {}
    for i in range(800):
        x = make(env, f"x{i}")
        if i % 3:
            kept[i] = x
        if i % 7 == 0:
            kept.pop(i - 5, None)
    assert env.num_variables == 800
    assert all(x.id == i and x.name == f"x{i}" and x == env.get_variable(f"x{i}") for i, x in kept.items())
