import math
import re

import numpy as np
import pytest

import morvane as mv
from morvane import Comparator, Constraint, ConstraintCollection, errors

nan = float("nan")
START = "constraint names must start with an alphabetical character, is "
RESERVED = "constraint names cannot start with one of 'inf, nan', is "
DIFFERENT_ENVS = "operation on two variables from different environments is not supported"


@pytest.fixture
def x(env):
    return mv.Variable("x", env=env)


@pytest.fixture
def y(env):
    return mv.Variable("y", env=env)


@pytest.fixture
def z():
    return mv.Variable("z", env=mv.Environment())


def le(lhs, rhs=1.0, name=None):
    return Constraint(lhs, rhs, Comparator.Le, name)


def collection(*named):
    cs = ConstraintCollection()
    for c, name in named:
        cs.add_constraint(c, name)
    return cs


def keys(cs):
    return [k for k, _ in cs.items()]


# ---------------------------------------------------------------------------
# Comparisons of expressions, variables and numbers


@pytest.mark.parametrize(
    "build, text, comparator, rhs",
    [
        (lambda x, y: (x + 1) <= 3, "x <= 2", Comparator.Le, 2.0),
        (lambda x, y: (x + 1) >= 3, "x >= 2", Comparator.Ge, 2.0),
        (lambda x, y: (x + 1) == 3, "x == 2", Comparator.Eq, 2.0),
        (lambda x, y: 3 <= x + 1, "x >= 2", Comparator.Ge, 2.0),
        (lambda x, y: 3 >= x + 1, "x <= 2", Comparator.Le, 2.0),
        (lambda x, y: 3 == x + 1, "x == 2", Comparator.Eq, 2.0),
        (lambda x, y: (x + 1) <= y, "x - y <= -1", Comparator.Le, -1.0),
        (lambda x, y: (x + 1) >= y + 3, "x - y >= 2", Comparator.Ge, 2.0),
        (lambda x, y: (2 * x - 4) == 2 * y - 1, "2 * x - 2 * y == 3", Comparator.Eq, 3.0),
        (lambda x, y: 2 * x <= True, "2 * x <= 1", Comparator.Le, 1.0),
        (lambda x, y: 2 * x <= np.float64(2.5), "2 * x <= 2.5", Comparator.Le, 2.5),
        (lambda x, y: 2 * x <= np.int32(-3), "2 * x <= -3", Comparator.Le, -3.0),
        (lambda x, y: x <= 3, "x <= 3", Comparator.Le, 3.0),
        (lambda x, y: x >= -3.5, "x >= -3.5", Comparator.Ge, -3.5),
        (lambda x, y: x == 3, "x == 3", Comparator.Eq, 3.0),
        (lambda x, y: 3 <= x, "x >= 3", Comparator.Ge, 3.0),
        (lambda x, y: 3 >= x, "x <= 3", Comparator.Le, 3.0),
        (lambda x, y: 3 == x, "x == 3", Comparator.Eq, 3.0),
        (lambda x, y: x <= y, "x - y <= 0", Comparator.Le, 0.0),
        (lambda x, y: x >= y, "x - y >= 0", Comparator.Ge, 0.0),
        (lambda x, y: x == y + 2, "x - y == 2", Comparator.Eq, 2.0),
        (lambda x, y: x <= 2 * y + 1, "x - 2 * y <= 1", Comparator.Le, 1.0),
        (lambda x, y: y + 1 >= x, "-x + y >= -1", Comparator.Ge, -1.0),
        (lambda x, y: x * y + 2 >= 3 * x * y - 1, "-2 * x * y >= -3", Comparator.Ge, -3.0),
        (lambda x, y: x * y <= x - 0.5, "x * y - x <= -0.5", Comparator.Le, -0.5),
    ],
)
def test_comparison_moves_the_constant_right(x, y, build, text, comparator, rhs):
    c = build(x, y)
    assert type(c) is Constraint
    assert str(c) == text
    assert c.comparator == comparator
    assert c.rhs == rhs
    assert c.lhs.get_offset() == 0.0
    assert c.name is None


def test_cancelled_terms_stay_as_zero_entries(x, y):
    c = (2 * x + 1) == (2 * x + 1)
    assert str(c) == " == 0"
    assert c.rhs == 0.0 and c.comparator == Comparator.Eq
    assert c.lhs.get_linear(x) == 0.0
    assert c.lhs.num_variables == 1

    same = x >= x
    assert str(same) == " >= 0"
    assert same.lhs.get_linear(x) == 0.0
    assert same.lhs.num_variables == 1

    # the right operand's variables are marked active too
    c = (x + 0 * y) <= y
    assert c.lhs.num_variables == 2


def test_comparison_with_nan_and_inf(x):
    c = (x + 1) <= nan
    assert math.isnan(c.rhs)
    c = (x + float("inf")) <= 1
    assert c.rhs == float("-inf")
    assert math.isnan(c.lhs.get_offset())


def test_comparisons_leave_the_operands_unchanged(x, y):
    e = 2 * x + 1
    f = y + 3
    e <= f
    e == 5
    assert str(e) == "2 * x + 1" and str(f) == "y + 3"


def test_not_equal_is_the_negated_truth_of_equal(env, x, y, z):
    e = x + 1
    assert (e != 3) is False
    assert (e != y) is False
    assert (x != 3) is False
    assert (x != x) is False
    assert (x != y) is True
    assert (x != z) is True


def test_variable_equality_compares_variables(env, x, y, z):
    assert (x == x) is True
    assert (x == y) is False
    assert (x == mv.Variable("x", env=mv.Environment())) is False
    assert (x == z) is False


@pytest.mark.parametrize("other", [None, "a", [1], object()])
def test_unsupported_operands(x, other):
    e = x + 1
    for op in (lambda a, b: a <= b, lambda a, b: a >= b, lambda a, b: a == b, lambda a, b: a != b):
        for left in (e, x):
            with pytest.raises(TypeError, match="^unsupported type for operation$"):
                op(left, other)


def test_orderings_are_not_supported(x):
    for left in (x + 1, x):
        with pytest.raises(TypeError, match="not supported between instances"):
            left < 3
        with pytest.raises(TypeError, match="not supported between instances"):
            left > 3
        with pytest.raises(TypeError, match="not supported between instances"):
            3 < left


def test_comparisons_across_environments(x, z):
    e = x + 1
    for build in (lambda: e <= z, lambda: e == z + 1, lambda: x <= z + 1, lambda: x >= z, lambda: z + 1 >= x):
        with pytest.raises(errors.VariablesFromDifferentEnvsError, match=f"^{DIFFERENT_ENVS}$"):
            build()
    assert str(e) == "x + 1"


def test_unhashable(x):
    c = x <= 1
    for obj in (x + 1, c, Comparator.Eq, ConstraintCollection()):
        with pytest.raises(TypeError, match="unhashable"):
            hash(obj)


# ---------------------------------------------------------------------------
# Constraint names


@pytest.mark.parametrize(
    "name, reason",
    [
        ("x", None),
        ("x1", None),
        ("lower", None),
        ("Upper_Case", None),
        ("in", None),
        ("na", None),
        ("c0", None),
        ("Δelta", None),
        ("ª", None),
        ("µx", None),
        ("名前", None),
        ("İnfinity", None),
        ("", "constraint names cannot be empty strings"),
        ("1x", START + "1"),
        ("_x", START + "_"),
        ("<NN>", START + "<"),
        (" x", START + " "),
        ("²x", START + "²"),
        ("€uro", START + "€"),
        ("©x", START + "©"),
        ("inf", RESERVED + "inf"),
        ("info", RESERVED + "info"),
        ("Info", RESERVED + "Info"),
        ("INF", RESERVED + "INF"),
        ("infeasible", RESERVED + "infeasible"),
        ("nan", RESERVED + "nan"),
        ("NaN", RESERVED + "NaN"),
        ("NAN_x", RESERVED + "NAN_x"),
        # Unicode: the Alphabetic property, not the letter categories, decides
        ("𝑥1", None),  # outside the basic plane
        ("Ⅸ", None),  # a letter number
        ("\u0345x", None),  # a combining mark that is alphabetic
        ("ǅx", None),  # title case
        ("ＩＮＦ", None),  # full-width letters lower-case to full-width ones
        ("İNF", None),  # lower-cases to i + combining dot + nf
        ("\u0301x", START + "\u0301"),  # a combining mark that is not
        ("😀x", START + "😀"),  # the whole first character, four bytes
        ("٣x", START + "٣"),  # a non-ASCII digit
        ("\u00a0x", START + "\u00a0"),
        ("\tx", START + "\t"),
        ("Nan", RESERVED + "Nan"),
        ("infé", RESERVED + "infé"),
    ],
)
def test_name_rules(x, name, reason):
    if reason is None:
        c = le(x, name=name)
        assert c.name == name
        cs = ConstraintCollection()
        cs.add_constraint(le(x), name)
        assert keys(cs) == [name]
    else:
        message = "^" + re.escape("Illegal constraint name: " + reason) + "$"
        with pytest.raises(errors.IllegalConstraintNameError, match=message):
            le(x, name=name)
        c = le(x)
        cs = ConstraintCollection()
        with pytest.raises(errors.IllegalConstraintNameError, match=message):
            cs.add_constraint(c, name)
        assert c.name is None and len(cs) == 0


# ---------------------------------------------------------------------------
# Constraint


def test_constructor_results(x, y):
    c = Constraint(x + 2, 5.0, Comparator.Eq)
    assert (str(c), c.rhs, c.name) == ("x == 3", 3.0, None)
    assert c.lhs.get_offset() == 0.0
    c = Constraint(x, y, Comparator.Le)
    assert (str(c), c.rhs) == ("x - y <= 0", 0.0)
    c = Constraint(x, x, Comparator.Le)
    assert (str(c), c.lhs.get_linear(x)) == (" <= 0", 0.0)
    c = Constraint(x + 1, y + 3, Comparator.Ge)
    assert (str(c), c.rhs) == ("x - y >= 2", 2.0)
    c = Constraint(lhs=x, rhs=4, comparator=Comparator.Ge, name="lower")
    assert (str(c), c.name, c.comparator) == ("x >= 4", "lower", Comparator.Ge)
    c = Constraint(x + 1, y, Comparator.Le, None)
    assert (str(c), c.rhs) == ("x - y <= -1", -1.0)


def test_constructor_refusals(x, z):
    with pytest.raises(TypeError, match="^unsupported type for lhs in operation$"):
        Constraint(5, x, Comparator.Le)
    with pytest.raises(TypeError, match="^unsupported type for rhs in operation$"):
        Constraint(x, "a", Comparator.Le)
    with pytest.raises(TypeError, match="^argument 'comparator': "):
        Constraint(x, 1, 1)
    with pytest.raises(TypeError, match="^argument 'name': "):
        Constraint(x, 1, Comparator.Le, 3)
    with pytest.raises(TypeError):
        Constraint(x, 1)
    # the lhs is checked before the name
    with pytest.raises(TypeError, match="^unsupported type for lhs in operation$"):
        Constraint("a", 1, Comparator.Le, "")
    with pytest.raises(errors.VariablesFromDifferentEnvsError, match=f"^{DIFFERENT_ENVS}$"):
        Constraint(x, z, Comparator.Le)
    with pytest.raises(errors.VariablesFromDifferentEnvsError):
        Constraint(x + 1, z + 1, Comparator.Le)
    with pytest.raises(errors.IllegalConstraintNameError, match="^Illegal constraint name: constraint names cannot be empty strings$"):
        Constraint(x, 1, Comparator.Le, "")


def test_properties_are_copies(x, y):
    c = Constraint(x + y, 3, Comparator.Le, "c")
    lhs = c.lhs
    lhs += 5 * x
    assert str(c) == "x + y <= 3"
    assert c.comparator == Comparator.Le
    assert c.comparator is not Comparator.Le
    assert c.comparator is not c.comparator
    assert isinstance(c.rhs, float)


def test_constraint_equality(x, y):
    a = Constraint(x, 1, Comparator.Le, "a")
    b = Constraint(x, 1, Comparator.Le, "b")
    assert a == b and not (a != b)
    assert a != Constraint(x, 1, Comparator.Ge)
    assert a != Constraint(x, 2, Comparator.Le)
    assert a != Constraint(y, 1, Comparator.Le)
    assert Constraint(x, 0.0, Comparator.Le) == Constraint(x, -0.0, Comparator.Le)

    n = Constraint(x, nan, Comparator.Le)
    assert n == n and (n != n) is False
    assert n != Constraint(x, nan, Comparator.Le)

    assert (a == 3) is False
    assert (a != 3) is True
    with pytest.raises(TypeError, match="^unsupported type for operation$"):
        a == x + 1
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError):
        a >= b


def test_constraint_str_and_repr(x, y):
    assert str(Constraint(x + y, 5, Comparator.Le)) == "x + y <= 5"
    assert str(Constraint(-2.5 * x, 0.5, Comparator.Ge)) == "-2.5 * x >= 0.5"
    r = repr(Constraint(x, 5, Comparator.Le)).split("\n")
    assert r[0] == "Constraint {"
    assert r[1].startswith("    lhs: ")
    assert r[-4:] == ["    rhs: 5.0,", "    comparator: Le,", '    name: "<NN>",', "}"]
    assert all(line.startswith("        ") for line in r[2:-5])
    named = repr(Constraint(x, 1e-5, Comparator.Eq, 'say"x'))
    assert named.endswith('    rhs: 1e-5,\n    comparator: Eq,\n    name: "say\\"x",\n}')


def _masked(text):
    # the bit set of the lhs prints its storage address
    return re.sub(r"addr: 0x[0-9a-f]{16}", "addr: 0x?", text)


@pytest.mark.parametrize(
    "rhs, rhs_text",
    [(5, "5.0"), (0.5, "0.5"), (-2, "-2.0"), (1234.5, "1234.5"), (1e16, "1e16"), (1.5e16, "1.5e16"),
     (1e-4, "0.0001"), (1e-5, "1e-5"), (nan, "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf")],
)
def test_constraint_repr_exact(x, y, rhs, rhs_text):
    c = Constraint(2 * x - y, rhs, Comparator.Ge)
    lhs = repr(c.lhs).replace("\n", "\n    ")
    want = f'Constraint {{\n    lhs: {lhs},\n    rhs: {rhs_text},\n    comparator: Ge,\n    name: "<NN>",\n}}'
    assert _masked(repr(c)) == _masked(want)


def test_constraint_repr_escapes_the_name(x):
    c = Constraint(x, 1, Comparator.Eq, 'a"b\\c\nd\x01é')
    assert repr(c).endswith('    comparator: Eq,\n    name: "a\\"b\\\\c\\nd\\u{1}é",\n}')


# ---------------------------------------------------------------------------
# Comparator


def test_comparator():
    rows = [(Comparator.Eq, "Eq", "==", 0), (Comparator.Le, "Le", "<=", 1), (Comparator.Ge, "Ge", ">=", 2)]
    for k, name, symbol, value in rows:
        assert (k.name, k.value, str(k), repr(k), int(k)) == (name, name, symbol, name, value)
        assert k == value and not (k != value)
        assert k is getattr(Comparator, name)
    assert Comparator.Le == Comparator.Le
    assert Comparator.Le != Comparator.Ge
    assert Comparator.Le == True  # noqa: E712
    assert Comparator.Le == np.int64(1)
    assert (Comparator.Le == 1.0) is False
    assert (Comparator.Le != 2) is True
    assert (Comparator.Le == "Le") is False
    assert (1 == Comparator.Le) is True and (True == Comparator.Le) is True  # noqa: E712
    assert (Comparator.Le == 2**70) is False and (Comparator.Le != 2**70) is True
    with pytest.raises(AttributeError):
        Comparator.Ge.name = "Le"
    with pytest.raises(TypeError):
        Comparator.Eq < Comparator.Le
    with pytest.raises(TypeError):
        Comparator()


# ---------------------------------------------------------------------------
# ConstraintCollection


def test_empty_collection():
    cs = ConstraintCollection()
    assert len(cs) == 0 and not cs
    assert str(cs) == "" and repr(cs) == ""
    assert list(cs) == [] and list(cs.items()) == []
    assert cs.ctypes() == []
    with pytest.raises(errors.NoConstraintForKeyError, match="^index '0' out of bounds for constraints of len 0$"):
        cs[0]
    assert issubclass(errors.NoConstraintForKeyError, IndexError)
    assert cs == ConstraintCollection() and cs.equal_contents(ConstraintCollection())
    with pytest.raises(TypeError):
        ConstraintCollection(1)


def test_automatic_keys(x):
    c = le(x)
    cs = ConstraintCollection()
    for _ in range(3):
        cs.add_constraint(c)
    assert keys(cs) == ["c0", "c1", "c2"]
    assert [k.name for k in cs] == ["c0", "c1", "c2"]
    assert c.name is None

    cs = ConstraintCollection()
    cs.add_constraint(le(x), "x")
    cs.add_constraint(le(x))
    assert keys(cs) == ["x", "c1"]


def test_automatic_key_already_taken(x):
    cs = ConstraintCollection()
    cs.add_constraint(le(x, 5), "c1")
    cs += le(x, 6)
    cs += le(x, 7)
    assert keys(cs) == ["c1", "c2", "c3"]
    assert [c.rhs for c in cs] == [5.0, 6.0, 7.0]

    # a removal lets the count fall back onto a key in use
    cs = collection((le(x, 0), None), (le(x, 1), None), (le(x, 2), None))
    cs.remove(0)
    cs.add_constraint(le(x, 3))
    assert keys(cs) == ["c2", "c1", "c3"]
    assert [c.rhs for c in cs] == [2.0, 1.0, 3.0]


def test_duplicate_names(x):
    cs = ConstraintCollection()
    c = le(x, 1)
    cs.add_constraint(c, "a")
    assert c.name == "a"
    with pytest.raises(errors.DuplicateConstraintNameError, match="^duplicate constraint name used: a$"):
        cs.add_constraint(c, "a")
    with pytest.raises(errors.DuplicateConstraintNameError, match="^duplicate constraint name used: a$"):
        cs += c
    assert len(cs) == 1

    # a legal name stays on the given object also when the insertion fails
    d = le(x, 2)
    with pytest.raises(errors.DuplicateConstraintNameError):
        cs.add_constraint(d, "a")
    assert d.name == "a"
    assert cs["a"].rhs == 1.0


def test_add_constraint_arguments(x):
    cs = ConstraintCollection()
    with pytest.raises(TypeError, match="^argument 'constraint': "):
        cs.add_constraint(x + 1)
    with pytest.raises(TypeError, match="^argument 'name': "):
        cs.add_constraint(le(x), 5)
    assert cs.add_constraint(constraint=le(x), name="k") is None
    assert keys(cs) == ["k"]


def test_inplace_add(x):
    cs = ConstraintCollection()
    ident = id(cs)
    c = le(x)
    cs += c
    cs += (c, None)
    cs += (le(x), "named")
    assert id(cs) == ident
    assert keys(cs) == ["c0", "c1", "named"]
    assert c.name is None
    for bad in (3, (c, None, 1), (c, 5), (c,), "c", [c, None]):
        with pytest.raises(TypeError, match="^unsupported type for operation$"):
            cs += bad
    with pytest.raises(errors.IllegalConstraintNameError):
        cs += (c, "nan")
    assert len(cs) == 3


def test_lookup(x):
    cs = collection((le(x, 1), "a"), (le(x, 2), "b"))
    assert cs[0].rhs == 1.0 and cs["b"].rhs == 2.0
    assert cs.get(1).rhs == 2.0 and cs.get(item="a").rhs == 1.0
    assert cs[True].rhs == 2.0 and cs[False].rhs == 1.0
    assert cs[np.uint8(1)].rhs == 2.0
    with pytest.raises(errors.NoConstraintForKeyError, match="^index '5' out of bounds for constraints of len 2$"):
        cs[5]
    with pytest.raises(errors.NoConstraintForKeyError, match="^index '2' out of bounds for constraints of len 2$"):
        cs.get(2)
    with pytest.raises(errors.NoConstraintForKeyError, match="^no constraint for key: y$"):
        cs["y"]
    with pytest.raises(errors.NoConstraintForKeyError, match="^no constraint for key: 0$"):
        cs.get("0")
    with pytest.raises(errors.NoConstraintForKeyError, match="^no constraint for key: A$"):
        cs["A"]
    for bad in (1.0, -1, 2**64, None, x):
        with pytest.raises(TypeError, match="^argument 'n': failed to extract enum ConstraintKey"):
            cs[bad]
        with pytest.raises(TypeError, match="^argument 'item': failed to extract enum ConstraintKey"):
            cs.get(bad)
    for bad, overflow in ((-1, True), (2**64, True), (1.5, False)):
        with pytest.raises(TypeError) as info:
            cs[bad]
        text = str(info.value)
        assert "ConstraintKey::Int" in text and "ConstraintKey::Str" in text
        assert ("OverflowError" in text) is overflow
    with pytest.raises(errors.NoConstraintForKeyError, match="^index '18446744073709551615' out of bounds for constraints of len 2$"):
        cs[2**64 - 1]

    # a lookup hands out an independent copy
    got = cs["a"]
    collection((got, "renamed"))
    assert got.name == "renamed" and cs["a"].name == "a"


def test_item_assignment(x, y):
    cs = collection((le(x, 1), "a"), (le(x, 2), "b"))
    z = Constraint(y, 9, Comparator.Ge, "z")
    cs["a"] = z
    assert keys(cs) == ["a", "b"]
    assert cs["a"].name == "z" and cs["a"].rhs == 9.0
    with pytest.raises(errors.NoConstraintForKeyError, match="^no constraint for key: z$"):
        cs["z"]
    cs[1] = le(x, 3)
    assert cs["b"].name is None and cs["b"].rhs == 3.0
    assert str(cs) == "a: y >= 9\nb: x <= 3"

    with pytest.raises(errors.NoConstraintForKeyError, match="^no constraint for key: missing$"):
        cs["missing"] = z
    with pytest.raises(errors.NoConstraintForKeyError, match="^index '2' out of bounds for constraints of len 2$"):
        cs[2] = z
    with pytest.raises(TypeError, match="^argument 'c': "):
        cs["a"] = 5
    with pytest.raises(TypeError, match="^argument 'n': "):
        cs[1.5] = z
    for key in (0, "a", "missing", 1.5):
        with pytest.raises(NotImplementedError, match="^can't delete item$"):
            del cs[key]
    assert len(cs) == 2

    # the stored copy does not follow the object
    cs2 = ConstraintCollection()
    cs2.add_constraint(z, "other")
    assert cs["a"].name == "z"


def test_removal_order(x):
    def abc():
        return collection((le(x, 0), "a"), (le(x, 1), "b"), (le(x, 2), "c"))

    cs = abc()
    assert cs.remove(0) is None
    assert keys(cs) == ["c", "b"]
    assert cs[0].rhs == 2.0
    cs = abc()
    cs.remove("c")
    assert keys(cs) == ["a", "b"]
    cs.remove(item="a")
    cs.remove(0)
    assert keys(cs) == []
    cs = abc()
    cs.remove(7)
    cs.remove("zz")
    cs.remove("0")
    assert keys(cs) == ["a", "b", "c"]
    with pytest.raises(TypeError, match="^argument 'item': "):
        cs.remove(-1)


def test_items_iterator(x, y):
    cs = collection((le(x, 1), "a"), (le(y, 2), None))
    it = cs.items()
    assert type(it).__name__ == "ConstraintCollectionIterator"
    assert iter(it) is it
    cs.add_constraint(le(x, 3), "late")
    pairs = list(it)
    assert [(k, type(c), c.rhs) for k, c in pairs] == [("a", Constraint, 1.0), ("c1", Constraint, 2.0)]
    assert all(type(p) is tuple for p in pairs)
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    assert [k for k, _ in cs.items()] == ["a", "c1", "late"]


def test_iteration_and_membership(x, y):
    a, b = le(x, 1), le(y, 2)
    cs = collection((a, "a"), (b, "b"))
    got = list(cs)
    assert [c.rhs for c in got] == [1.0, 2.0]
    assert [c.name for c in cs] == ["a", "b"]
    assert a in cs and Constraint(y, 2, Comparator.Le) in cs
    assert le(x, 5) not in cs
    for i, c in enumerate(cs):
        assert c == cs[i]


def test_value_and_content_equality(x, y):
    a, b = le(x, 1), Constraint(y, 2, Comparator.Ge)
    ab = collection((a, "a"), (b, "b"))
    ba = collection((b, "b"), (a, "a"))
    assert ab == ba and not (ab != ba)
    assert ab.equal_contents(ba)
    assert ab != collection((a, "p"), (b, "q"))
    assert ab != collection((a, "a"))
    assert ab != collection((a, "a"), (Constraint(y, 2, Comparator.Le), "b"))

    # names stored apart from the keys count for content equality only
    renamed = collection((le(x, 1), "a"), (b, "b"))
    renamed["a"] = le(x, 1, name="zz")
    assert renamed == ab
    assert not renamed.equal_contents(ab)

    with_nan = collection((le(x, nan), "n"))
    assert with_nan != collection((le(x, nan), "n"))
    # != is the negation of ==, also for the object itself
    assert (with_nan == with_nan) is False and (with_nan != with_nan) is True
    assert not with_nan.equal_contents(collection((le(x, nan), "n")))

    assert (ab == 5) is False and (ab != 5) is True
    with pytest.raises(TypeError):
        ab < ba
    with pytest.raises(TypeError, match="^argument 'other': "):
        ab.equal_contents(5)


def test_equality_across_environments():
    e1 = mv.Environment()
    e2 = mv.Environment()
    x1 = mv.Variable("x", env=e1)
    x2 = mv.Variable("x", env=e2)
    c1 = collection((le(x1, 1), "a"))
    c2 = collection((le(x2, 1), "a"))
    assert c1 != c2
    assert c1.equal_contents(c2)


def test_ctypes(x):
    cs = collection(*[(Constraint(x, 0, k, None), None) for k in (Comparator.Le, Comparator.Eq, Comparator.Le, Comparator.Ge)])
    got = cs.ctypes()
    assert got == [Comparator.Le, Comparator.Eq, Comparator.Ge]
    assert all(type(k) is Comparator for k in got)
    cs = collection(*[(Constraint(x, 0, k, None), None) for k in (Comparator.Ge, Comparator.Ge, Comparator.Eq)])
    assert cs.ctypes() == [Comparator.Ge, Comparator.Eq]


def test_collection_text(x, y):
    cs = ConstraintCollection()
    cs += (le(x, 1), "a")
    cs += Constraint(2 * y, 0, Comparator.Ge)
    cs += (Constraint(x - x, 3, Comparator.Eq), "e")
    text = "a: x <= 1\nc1: 2 * y >= 0\ne:  == 3"
    assert str(cs) == text and repr(cs) == text


def test_subclass():
    class Mine(ConstraintCollection):
        pass

    m = Mine()
    assert type(m) is Mine and len(m) == 0


# ---------------------------------------------------------------------------
# Views of a model


@pytest.fixture
def model():
    m = mv.Model("m")
    return m


def test_objective_view_comparisons(model):
    x = model.add_variable("x")
    model.objective = 2 * x + 1
    c = model.objective <= x
    assert str(c) == "x <= -1"
    assert str(model.objective) == "2 * x + 1"
    same = model.objective == model.objective
    assert str(same) == " == 0"
    assert same.lhs.get_linear(x) == 0.0
    c = Constraint(model.objective, model.objective, Comparator.Le)
    assert str(c) == " <= 0"


def test_constraint_views(model):
    x = model.add_variable("x")
    view = model.constraints
    view.add_constraint(le(x, 1))
    assert len(model.constraints) == 1 and model.num_constraints == 1
    assert model.constraints == model.constraints
    assert model.constraints.equal_contents(model.constraints)
    with pytest.raises(TypeError):
        model.constraints[-1]
    cs = model.constraints
    cs += (le(x, 2), "two")
    assert keys(model.constraints) == ["c0", "two"]
    model.constraints += le(x, 3)
    assert keys(model.constraints) == ["c0", "two", "c2"]
    model.constraints["two"] = le(x, 9)
    assert model.constraints["two"].rhs == 9.0
    model.constraints.remove(0)
    assert keys(view) == ["c2", "two"]
    assert str(view) == "c2: x <= 3\ntwo: x <= 9"
    owned = collection((le(x, 3), "c2"), (le(x, 9), "two"))
    assert view == owned and owned == view
    assert [k for k, _ in view.items()] == ["c2", "two"]
    assert [c.rhs for c in view] == [3.0, 9.0]


def test_removed_variable_in_a_comparison(model):
    x = model.add_variable("x")
    y = model.add_variable("y")
    model.substitute(y, 1 * x)
    with pytest.raises(errors.VariableNotExistingError, match="^variable does not exists in environment$"):
        y <= 1
    with pytest.raises(errors.VariableNotExistingError):
        y == x
    # a removed variable on the right enters by its id
    c = x <= y
    assert c.rhs == 0.0 and c.lhs.num_variables == 2


# --- recorded rows: texts, reprs, term orders, active variables, LP text, images and hash values


def test_rows_match_the_recorded_fixture():
    import json
    import os

    from rows_cases import outcomes

    with open(os.path.join(os.path.dirname(__file__), "rows_fixture.json")) as f:
        want = json.loads(json.dumps(json.load(f)))
    got = json.loads(json.dumps(outcomes()))
    assert got.keys() == want.keys()
    wrong = {k: (got[k], want[k]) for k in want if got[k] != want[k]}
    assert not wrong, f"{len(wrong)} differ, e.g. {str(list(wrong.items())[:1])[:3000]}"


# Row names of every length around the inline limit: kept, looked up, renamed,
# removed and read back from the encoding byte for byte.
@pytest.mark.parametrize("name", ["a", "c" * 13, "c" * 14, "ü" * 7, "row_" + "x" * 60])
def test_row_names_of_any_length(env, x, name):
    m = mv.Model(env=env)
    m.add_constraint(le(x, 1), name)
    m.add_constraint(le(x, 2), name + "2")
    assert keys(m.constraints) == [name, name + "2"]
    assert m.constraints[name].name == name and m.constraints[name].rhs == 1.0
    back = mv.Model.decode(m.encode())
    assert keys(back.constraints) == [name, name + "2"] and back.encode() == m.encode()
    m.constraints.remove(name)
    assert keys(m.constraints) == [name + "2"] and m.constraints[name + "2"].name == name + "2"
