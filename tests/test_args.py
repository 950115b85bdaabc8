"""Argument matching and conversion messages of the binding layer."""

import pytest

import morvane as mv


@pytest.fixture
def env():
    return mv.Environment()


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
        (lambda e: mv.Variable(5, env=e), "argument 'name': 'int' object cannot be converted to 'PyString'"),
        (lambda e: mv.Variable("a", vtype=3, env=e), "argument 'vtype': 'int' object cannot be converted to 'Vtype'"),
        (lambda e: e.equal_contents(5), "argument 'other': 'int' object cannot be converted to 'Environment'"),
    ],
)
def test_parse_and_conversion_errors(env, call, message):
    with pytest.raises(TypeError) as info:
        call(env)
    assert str(info.value) == message


def test_comparison_with_other_types_is_not_an_error(env):
    assert (env == 5) is False
    assert (env != 5) is True
