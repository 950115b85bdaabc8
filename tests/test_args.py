"""Argument matching and conversion messages of the binding layer."""

import pytest

import morvane as mv


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda e: e.get_variable(), "Environment.get_variable() missing 1 required positional argument: 'name'"),
        (lambda e: e.get_variable("a", "b"),
         "Environment.get_variable() takes 1 positional arguments but 2 were given"),
        (lambda e: e.get_variable(nme="a"), "Environment.get_variable() got an unexpected keyword argument 'nme'"),
        (lambda e: e.get_variable("a", name="a"),
         "Environment.get_variable() got multiple values for argument 'name'"),
        (lambda e: mv.Variable(), "Variable.__new__() missing 1 required positional argument: 'name'"),
        (lambda e: mv.Variable("a", None, None, e, 5),
         "Variable.__new__() takes from 1 to 4 positional arguments but 5 were given"),
        (lambda e: mv.Variable("a", vtype=None, bounds=None, env=e, extra=1),
         "Variable.__new__() got an unexpected keyword argument 'extra'"),
        (lambda e: mv.Variable("a", **{"énv": e}), "Variable.__new__() got an unexpected keyword argument 'énv'"),
        (lambda e: e.get_variable(**{"name": "a", "名": 1}),
         "Environment.get_variable() got an unexpected keyword argument '名'"),
        (lambda e: mv.Variable(5, env=e), "argument 'name': 'int' object cannot be converted to 'PyString'"),
        (lambda e: mv.Variable("a", vtype=3, env=e), "argument 'vtype': 'int' object cannot be converted to 'Vtype'"),
        (lambda e: e.equal_contents(5), "argument 'other': 'int' object cannot be converted to 'Environment'"),
        (lambda e: e.variables(1), "Environment.variables() takes 0 positional arguments but 1 was given"),
        (lambda e: mv.Model("m", None, e, 4), "Model.__new__() takes from 0 to 3 positional arguments but 4 were given"),
        (lambda e: mv.Variable("a", name="b"), "Variable.__new__() got multiple values for argument 'name'"),
        (lambda e: (mv.Variable("x", env=e) + 1).get_quadratic(),
         "Expression.get_quadratic() missing 2 required positional arguments: 'u' and 'v'"),
        (lambda e: mv.Constraint(),
         "Constraint.__new__() missing 3 required positional arguments: 'lhs', 'rhs', and 'comparator'"),
        (lambda e: mv.Constraint(comparator=mv.Comparator.Le),
         "Constraint.__new__() missing 2 required positional arguments: 'lhs' and 'rhs'"),
        (lambda e: mv.Model(env=e).variables(active=1),
         "argument 'active': 'int' object cannot be converted to 'PyBool'"),
        (lambda e: mv.Expression.const("1", env=e), "argument 'val': must be real number, not str"),
    ],
)
def test_parse_and_conversion_errors(env, call, message):
    with pytest.raises(TypeError) as info:
        call(env)
    assert str(info.value) == message


def test_comparison_with_other_types_is_not_an_error(env):
    assert (env == 5) is False
    assert (env != 5) is True


def test_bool_parameter_takes_bools_and_numpy_bools(env):
    np = pytest.importorskip("numpy")
    model = mv.Model(env=env)
    mv.Variable("x", env=env)
    for flag in (True, False, np.True_, np.bool_(False)):
        assert len(model.variables(active=flag)) == (0 if flag else 1)


class _Float:
    def __init__(self, raise_):
        self.raise_ = raise_

    def __float__(self):
        self.raise_()


class _TypeErrorSubclass(TypeError):
    pass


def _raise_chained():
    raise TypeError("inner text") from ValueError("root")


def _raise_subclass():
    raise _TypeErrorSubclass("kept as it is")


def _raise_value_error():
    raise ValueError("not a type error")


def test_only_exact_type_errors_are_labelled(env):
    with pytest.raises(TypeError) as info:
        mv.Expression.const(_Float(_raise_chained), env=env)
    assert type(info.value) is TypeError
    assert str(info.value) == "argument 'val': inner text"
    assert isinstance(info.value.__cause__, ValueError) and str(info.value.__cause__) == "root"

    with pytest.raises(_TypeErrorSubclass, match="^kept as it is$"):
        mv.Expression.const(_Float(_raise_subclass), env=env)
    with pytest.raises(ValueError, match="^not a type error$"):
        mv.Expression.const(_Float(_raise_value_error), env=env)


class _Reentrant:
    """A number whose conversion runs Python code that reaches back into the caller's object."""

    def __init__(self, action):
        self.action = action
        self.errors = []

    def _run(self):
        try:
            self.action()
        except RuntimeError as exc:
            self.errors.append(str(exc))

    def __float__(self):
        self._run()
        return 2.0

    def __index__(self):
        self._run()
        return 0


def test_borrow_conflicts_through_reentrant_conversions(env):
    x = mv.Variable("x", env=env)

    # an in-place operator holds its left operand exclusively while the operand converts
    box = [x + 1]
    reader = _Reentrant(lambda: box[0].get_offset())
    box[0] += reader
    assert reader.errors == ["Already mutably borrowed"]
    assert box[0].get_offset() == 3.0

    # a method borrowing self shared while an argument converts refuses an exclusive borrow
    model = mv.Model(env=env)
    writer = _Reentrant(lambda: model.set_sense(mv.Sense.Max))
    model.add_variable("y", mv.Vtype.Integer, lower=writer)
    assert writer.errors == ["Already borrowed"]
    model.set_sense(mv.Sense.Max)  # released once the call is over

    collection = mv.ConstraintCollection()
    collection.add_constraint(x <= 1)
    adder = _Reentrant(lambda: collection.add_constraint(x <= 2))
    collection[adder]
    assert adder.errors == ["Already borrowed"]
    collection.add_constraint(x <= 2)
    assert len(collection) == 2


def test_equality_only_classes_answer_other_types(env):
    model = mv.Model(env=env)
    assert (model == 5) is False
    assert (model != 5) is True
    assert (model != model) is False
