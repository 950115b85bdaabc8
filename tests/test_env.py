import os
import re
import subprocess
import sys
import threading

import pytest

import morvane as mv
from morvane import errors

from helpers import env_id, remove_variable


def test_first_environment_of_a_process():
    code = (
        "import morvane as mv\n"
        "a = mv.Environment(); b = mv.Environment()\n"
        "print(repr(str(a)), repr(str(b)))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "'Environment 0\\n  ' 'Environment 1\\n  '"


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 1 was given"):
        mv.Environment(1)


def test_with_binds_a_second_object_on_the_same_state():
    env = mv.Environment()
    with env as entered:
        assert entered is not env
        assert entered == env and not (entered != env)
        x = mv.Variable("x")
    assert env.get_variable("x").id == x.id
    assert entered.get_variable("x").name == "x"
    assert env.num_variables == entered.num_variables == 1


def test_nested_and_repeated_enter_are_refused():
    a, b = mv.Environment(), mv.Environment()
    ran = False
    with a:
        for other in (b, a):
            with pytest.raises(errors.MultipleActiveEnvironmentsError,
                               match="^multiple active environments are not allowed$"):
                with other:
                    ran = True
        # a is still the active one
        assert mv.Variable("v").name == "v"
    assert not ran
    assert "v" in a and "v" not in b


def test_no_active_environment_after_the_block():
    with mv.Environment():
        pass
    with pytest.raises(errors.NoActiveEnvironmentFoundError, match=r"^no active environment found\.$"):
        mv.Variable("x")


def test_exit_of_another_environment_clears_the_active_one():
    a, b = mv.Environment(), mv.Environment()
    with a:
        b.__exit__(None, None, None)
        with pytest.raises(errors.NoActiveEnvironmentFoundError):
            mv.Variable("x")
    # exit outside any block changes nothing
    assert a.__exit__(None, None, None) is None
    with pytest.raises(TypeError, match="missing 3 required positional arguments"):
        a.__exit__()


def test_exception_in_block_propagates_and_clears():
    env = mv.Environment()
    with pytest.raises(ZeroDivisionError):
        with env:
            1 / 0
    with pytest.raises(errors.NoActiveEnvironmentFoundError):
        mv.Variable("x")


def test_active_environment_is_per_thread():
    seen = {}

    def worker():
        try:
            mv.Variable("t")
        except errors.NoActiveEnvironmentFoundError as e:
            seen["error"] = str(e)
        env = mv.Environment()
        with env:
            seen["var"] = mv.Variable("t").name

    with mv.Environment() as main_env:
        t = threading.Thread(target=worker)
        t.start()
        t.join()
        assert "t" not in main_env
        # the worker's exit cleared only its own slot
        assert mv.Variable("after").name in main_env
    assert seen == {"error": "no active environment found.", "var": "t"}


def test_active_environment_stays_alive_without_references():
    with mv.Environment():
        x = mv.Variable("x")
        y = mv.Variable("y", vtype=mv.Vtype.Integer)
    env = x._environment
    assert env.num_variables == 2
    assert env.get_variable("y").id == y.id


def test_get_variable():
    env = mv.Environment()
    x = mv.Variable("x", env=env)
    assert env.get_variable("x").id == x.id
    assert env.get_variable("x") is not x
    with pytest.raises(errors.VariableNotExistingError, match="^variable does not exists in environment$"):
        env.get_variable("nope")
    with pytest.raises(TypeError, match="^argument 'name': "):
        env.get_variable(3)


def test_contains():
    env = mv.Environment()
    mv.Variable("x", env=env)
    assert "x" in env
    assert "y" not in env
    with pytest.raises(TypeError, match="^argument 'varname': "):
        3 in env


def test_equality():
    a, b = mv.Environment(), mv.Environment()
    assert a == a and not (a != a)
    assert a != b and not (a == b)
    assert not (a == 3) and a != 3
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError):
        hash(a)


def test_equal_contents():
    a, b, c = mv.Environment(), mv.Environment(), mv.Environment()
    for env in (a, b):
        mv.Variable("x", env=env)
        mv.Variable("r", vtype=mv.Vtype.Real, bounds=mv.Bounds(-1, 2.5), env=env)
    mv.Variable("x", env=c)
    mv.Variable("r", vtype=mv.Vtype.Real, bounds=mv.Bounds(-1, 3), env=c)
    assert a.equal_contents(b) and b.equal_contents(a)
    assert a != b
    assert not a.equal_contents(c)
    assert a.equal_contents(a)
    with pytest.raises(TypeError, match="^argument 'other': 'int' object cannot be converted to 'Environment'$"):
        a.equal_contents(3)


def test_nan_bound_makes_contents_unequal():
    a, b = mv.Environment(), mv.Environment()
    for env in (a, b):
        mv.Variable("r", vtype=mv.Vtype.Real, bounds=mv.Bounds(float("nan")), env=env)
    assert not a.equal_contents(b)
    assert a.equal_contents(a)


def test_num_variables_and_variables():
    env = mv.Environment()
    assert env.num_variables == 0
    assert env.variables() == []
    names = ["b", "a", "c"]
    for n in names:
        mv.Variable(n, env=env)
    assert env.num_variables == 3
    vs = env.variables()
    assert [v.name for v in vs] == names
    assert [v.id for v in vs] == [0, 1, 2]
    assert all(type(v) is mv.Variable for v in vs)
    with pytest.raises(AttributeError):
        env.num_variables = 4


def test_str_wraps_at_80_bytes():
    env = mv.Environment()
    for i in range(30):
        mv.Variable(f"var{i}", env=env)
    assert str(env) == (
        f"Environment {env_id(env)}\n"
        "  var0, var1, var2, var3, var4, var5, var6, var7, var8, var9, var10, var11, \n"
        "  var12, var13, var14, var15, var16, var17, var18, var19, var20, var21, var22, \n"
        "  var23, var24, var25, var26, var27, var28, var29"
    )


@pytest.mark.parametrize(
    "names, body",
    [
        ([], ""),
        (["x", "y", "z"], "x, y, z"),
        # a first name of 79 bytes goes onto a line of its own
        (["a" + "b" * 78], "\n  a" + "b" * 78),
        # a name ending exactly at column 80 gets its comma on the next line
        (["c" + "d" * 77, "e"], "c" + "d" * 77 + "\n  , e"),
        # a comma reaching column 80 breaks instead of the blank
        (["f" + "g" * 76, "h"], "f" + "g" * 76 + ",\n  h"),
    ],
)
def test_str_edges(names, body):
    env = mv.Environment()
    for n in names:
        mv.Variable(n, env=env)
    assert str(env) == f"Environment {env_id(env)}\n  " + body


def test_repr_is_the_pretty_debug_form():
    env = mv.Environment()
    mv.Variable("x", env=env)
    i = env_id(env)
    expected = [
        "Environment {",
        f"    id: {i},",
        "    variables: [",
        "        Variable {",
        '            name: "x",',
        "            vtype: Binary,",
        "            bounds: Bounds {",
        "                lower: 0,",
        "                upper: 1,",
        "            },",
        f"            env_id: {i},",
        "        },",
        "    ],",
        "    variables_lookup: {",
        '        "x": VarId(',
        "            0,",
        "        ),",
        "    },",
        "    varcount: VarId(",
        "        1,",
        "    ),",
        "    ghost_vars: [],",
        "}",
    ]
    assert repr(env).split("\n") == expected


def test_repr_lists_lookup_in_creation_order():
    env = mv.Environment()
    for n in ["zeta", "alpha", "mid"]:
        mv.Variable(n, env=env)
    text = repr(env)
    lookup = text[text.index("variables_lookup"):text.index("varcount")]
    assert [line.strip().split(":")[0] for line in lookup.split("\n") if "VarId(" in line] == [
        '"zeta"', '"alpha"', '"mid"'
    ]


def test_method_docs():
    assert mv.Environment.__enter__.__text_signature__ == "($self)"
    assert mv.Environment.__exit__.__text_signature__ == "($self, _exc_type, _exc_value, _traceback)"
    assert mv.Environment.get_variable.__doc__.startswith("Get a variable by its label (name).")
    assert "If another environment is already active." in mv.Environment.__enter__.__doc__


def remove(env, *names):
    """Removes the named variables, in order, through a model substitution."""
    model = mv.Model(env=env)
    keep = mv.Variable("keep", vtype=mv.Vtype.Real, env=env) if "keep" not in env else env.get_variable("keep")
    for n in names:
        model.substitute(env.get_variable(n), keep)


def test_removal_through_substitution():
    env = mv.Environment()
    x = mv.Variable("x", env=env)
    y = mv.Variable("y", env=env)
    model = mv.Model(env=env)
    model.substitute(x, y)
    assert env.num_variables == 1
    assert "x" not in env
    assert [v.name for v in env.variables()] == ["y"]
    with pytest.raises(errors.VariableNotExistingError, match="^variable does not exists in environment$"):
        env.get_variable("x")
    # substituting the removed variable again leaves the count alone
    model.substitute(x, y)
    assert env.num_variables == 1
    # the freed id comes back first
    assert mv.Variable("z", env=env).id == 0
    assert env.num_variables == 2


@pytest.mark.parametrize(
    "adds, removes, later, ids",
    [
        ("xy", "x", "z", [0]),
        ("abc", "ab", "de", [1, 0]),
        ("abc", "ca", "def", [0, 2, 4]),
    ],
)
def test_freed_ids_are_reused_last_in_first_out(adds, removes, later, ids):
    env = mv.Environment()
    for n in adds:
        mv.Variable(n, env=env)
    remove(env, *removes)
    assert [mv.Variable(n, env=env).id for n in later] == ids
    assert sorted(v.id for v in env.variables()) == list(range(env.num_variables))


def test_repr_after_removal_keeps_the_ghost_slot():
    env = mv.Environment()
    mv.Variable("x", env=env)
    mv.Variable("y", vtype=mv.Vtype.Integer, env=env)
    remove(env, "x")
    i = env_id(env)
    text = repr(env)
    ghost = "\n".join([
        "        Variable {",
        '            name: "GHOST_VAR",',
        "            vtype: __Ghost,",
        "            bounds: Bounds {",
        "                lower: unlimited,",
        "                upper: unlimited,",
        "            },",
        "            env_id: 0,",
        "        },",
    ])
    assert text.startswith(f"Environment {{\n    id: {i},\n    variables: [\n" + ghost + "\n        Variable {\n")
    assert "                upper: unlimited,\n            },\n            env_id: " + str(i) in text
    assert text.endswith("    varcount: VarId(\n        2,\n    ),\n    ghost_vars: [\n        0,\n    ],\n}")
    assert '"x"' not in text
    assert str(env) == f"Environment {i}\n  y, keep"


def test_deep_clone_of_an_environment_with_removed_variables():
    env = mv.Environment()
    for n in "abc":
        mv.Variable(n, env=env)
    remove(env, "a", "c")
    clone = mv.Model(env=env).deep_clone().environment
    assert clone != env and clone.equal_contents(env)
    assert env_id(clone) != env_id(env)
    assert [v.name for v in clone.variables()] == [v.name for v in env.variables()] == ["b", "keep"]
    # the clone hands out its freed ids in the same order, independently of its source
    assert [mv.Variable(n, env=clone).id for n in "de"] == [2, 0]
    assert env.num_variables == 2 and "d" not in env
    assert not clone.equal_contents(env)


@pytest.mark.parametrize("copy", [
    lambda env: env,
    lambda env: mv.Model(env=env).deep_clone().environment,
    lambda env: mv.Environment.decode(env.encode()),
])
def test_lookup_stays_whole_while_the_name_index_grows(copy):
    # a clone or a decoded environment grows its index from its own size
    env = mv.Environment()
    for i in range(300):
        mv.Variable(f"a{i}", env=env)
    target = copy(env)
    for i in range(0, 300, 7):
        remove_variable(target, target.get_variable(f"a{i}"))
    for i in range(3000):
        mv.Variable(f"b{i}", env=target)
    expected = {f"a{i}" for i in range(300) if i % 7} | {f"b{i}" for i in range(3000)}
    assert {v.name for v in target.variables()} == expected
    assert all(target.get_variable(n).name == n for n in expected)
    assert "a0" not in target and "a1" in target and target.num_variables == len(expected)
    with pytest.raises(errors.VariableExistsError):
        mv.Variable("b2999", env=target)


def _creation_record(env, names):
    """Creates each name in turn (ids or error texts), then the normalised repr."""
    out = []
    for n in names:
        if n.startswith("-"):
            remove_variable(env, env.get_variable(n[1:]))
            out.append(n)
            continue
        try:
            out.append(mv.Variable(n, env=env).id)
        except Exception as e:  # the class and text are the record
            out.append((type(e).__name__, str(e)))
    # (a plain replacement: a pattern per id would fill the regex cache)
    return out, repr(env).replace(f"id: {env_id(env)},", "id: ENV,")


def _without_lookup_order(record):
    out, text = record
    return out, re.sub(r"variables_lookup: \{.*?\n    \},", "variables_lookup: ..,", text, flags=re.S)


# A decoded environment lists its lookup in slot order, whatever the source's
# order was; the rest of its record follows the source's.
@pytest.mark.parametrize("copy, view", [
    (lambda env: mv.Model(env=env).deep_clone().environment, lambda r: r),
    (lambda env: mv.Environment.decode(env.encode()), _without_lookup_order),
])
@pytest.mark.parametrize("names", [
    ["c", "x", "y", "x", "z", "w"],  # a taken name first, while the copy's index is cold
    ["x", "a", "y", "z", "-x", "x", "e", "w"],
    ["-a", "-e", "a", "GHOST_VAR", "b", "-GHOST_VAR", "q", "r", "s"],
])
def test_a_copy_with_freed_ids_creates_and_refuses_as_its_source(copy, view, names):
    env = mv.Environment()
    for n in "abcde":
        mv.Variable(n, env=env)
    remove_variable(env, env.get_variable("b"))
    remove_variable(env, env.get_variable("d"))
    target = copy(env)
    assert view(_creation_record(target, names)) == view(_creation_record(env, names))


CREATION_UNDER_A_MEMORY_LIMIT = """
import resource
import morvane as mv

env = mv.Environment()
ballast = bytearray(256 << 20)
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) << 10 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (192 << 20), resource.RLIM_INFINITY))
xs = []
try:
    while True:
        xs.append(mv.Variable("x" + str(len(xs)), env=env))
except MemoryError:
    pass
n = len(xs)
del ballast
whole = (env.num_variables == n, "x" + str(n - 1) in env, "x" + str(n) not in env)
y = mv.Variable("x" + str(n), env=env)
print("MemoryError", n > 1000, *whole, y.id == n, env.num_variables == n + 1, env.get_variable("x0").id == 0,
      xs[-1].name == "x" + str(n - 1))
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves its own memory")
def test_creation_that_runs_out_of_memory_leaves_the_environment_whole():
    out = subprocess.run([sys.executable, "-c", CREATION_UNDER_A_MEMORY_LIMIT], capture_output=True, text=True,
                         timeout=120)
    assert out.stdout.split() == ["MemoryError"] + ["True"] * 8, out.stderr[-2000:]
