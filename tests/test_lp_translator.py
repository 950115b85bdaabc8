import math
import os
import pathlib
import random
from functools import partial

import pytest

import morvane as mv
from morvane import errors

import helpers

LpTranslator = mv.translator.LpTranslator

Vt = mv.Vtype
PREFIX = "error encountered during translation: "
terms = partial(helpers.terms, sort=True)


def side(b):
    return None if isinstance(b, mv.Unbounded) else b


def describe(m):
    """A model as comparable data, by names (ids left out)."""
    variables = {v.name: (str(v.vtype),
                          side(v.bounds.lower), side(v.bounds.upper)) for v in m.variables()}
    constraints = {k: (terms(c.lhs), str(c.comparator), c.rhs) for k, c in m.constraints.items()}
    return {"name": m.name, "sense": str(m.sense), "variables": variables, "objective": terms(m.objective),
            "constraints": constraints}


def demo():
    m = mv.Model("demo")
    x = m.add_variable("x", Vt.Binary)
    y = m.add_variable("y", Vt.Integer, lower=0, upper=10)
    z = m.add_variable("z", Vt.Real, lower=-5, upper=mv.Unbounded)
    w = m.add_variable("w", Vt.Real, lower=mv.Unbounded, upper=mv.Unbounded)
    m.set_objective(2 * x + 3 * y - 1.5 * z + 4 * x * y + z * z + 7)
    m.add_constraint(x + y <= 5, "cap")
    m.add_constraint(y - z + w >= -2)
    return m


DEMO_LP = (
    "\\ Model demo\n"
    "\\ Problem name: demo\n"
    "\n"
    "Minimize\n"
    " [ 8 x * y + 2 z * z ] / 2 +  2 x + 3 y - 1.5 z + 0 w + 7\n"
    "Subject To\n"
    " cap: 1 x + 1 y <= 5\n"
    " c1: 1 y - 1 z + 1 w >= -2\n"
    "Bounds\n"
    " 0 <= y <= 10\n"
    " z >= -5\n"
    " w free\n"
    "Binaries\n"
    "x\n"
    "Generals\n"
    "y\n"
    "End\n"
)


# ---------------------------------------------------------------------------
# The class


def test_class_surface():
    assert LpTranslator.__module__ == "morvane._core.translator"
    assert LpTranslator.__doc__.splitlines()[0] == "Utility class for converting between LP files and symbolic models."
    assert LpTranslator.to_zeltik.__text_signature__ == "(file)"
    assert LpTranslator.from_zeltik.__text_signature__ == "(model, filepath=None)"
    to_doc, from_doc = LpTranslator.to_zeltik.__doc__, LpTranslator.from_zeltik.__doc__
    assert "Convert an LP file into a symbolic `Model`." in to_doc
    assert "Convert a symbolic model to an LP file representation." in from_doc
    for doc in (to_doc, from_doc):
        assert "Parameters" in doc and "Returns" in doc and "Raises" in doc
    assert "TypeError" in to_doc and "TranslationError" in to_doc and "TranslationError" in from_doc
    with pytest.raises(TypeError):
        LpTranslator()


# ---------------------------------------------------------------------------
# Writing


def test_writer_exact_text():
    m = demo()
    assert LpTranslator.from_zeltik(m) == DEMO_LP
    assert LpTranslator.from_zeltik(m, None) == DEMO_LP
    assert LpTranslator.from_zeltik(model=m, filepath=None) == DEMO_LP


def test_writer_to_files(tmp_path):
    m = demo()
    p = tmp_path / "a.lp"
    assert LpTranslator.from_zeltik(m, str(p)) is None
    assert p.read_text() == DEMO_LP
    p.write_text("old content that is longer than the model text" * 100)
    assert LpTranslator.from_zeltik(m, p) is None  # a Path; an existing file is truncated
    assert p.read_text() == DEMO_LP
    with pytest.raises(errors.TranslationError,
                       match="^" + PREFIX + r"No such file or directory \(os error 2\)$"):
        LpTranslator.from_zeltik(m, tmp_path / "missing" / "a.lp")
    with pytest.raises(errors.TranslationError, match=r"^" + PREFIX + r"Is a directory \(os error 21\)$"):
        LpTranslator.from_zeltik(m, tmp_path)
    with pytest.raises(errors.TranslationError, match="^" + PREFIX + "file name contained an unexpected NUL byte$"):
        LpTranslator.from_zeltik(m, str(tmp_path / "a\0b.lp"))
    assert not (tmp_path / "a").exists()
    if os.path.exists("/dev/full"):
        with pytest.raises(errors.TranslationError, match=r"No space left on device \(os error 28\)$"):
            LpTranslator.from_zeltik(m, "/dev/full")


def test_writer_to_a_file_past_its_chunks(tmp_path):
    # a text of a few MB goes to the file in several chunks, byte for byte the string
    m = mv.Model("big")
    xs = [m.add_variable(f"x{i}", Vt.Integer if i % 3 else Vt.Binary, lower=0, upper=9) if i % 3
          else m.add_variable(f"x{i}", Vt.Binary) for i in range(30000)]
    m.set_objective(mv.utils.quicksum((i % 7 - 3.25) * x for i, x in enumerate(xs)) + xs[0] * xs[1])
    for k in range(0, 30000, 50):
        m.add_constraint(mv.utils.quicksum(xs[k:k + 50]) <= 20, f"r{k}")
    text = LpTranslator.from_zeltik(m)
    assert len(text) > 2**20
    p = tmp_path / "big.lp"
    assert LpTranslator.from_zeltik(m, p) is None
    assert p.read_bytes() == text.encode()


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes anywhere")
def test_writer_to_an_unwritable_directory(tmp_path):
    d = tmp_path / "ro"
    d.mkdir()
    d.chmod(0o500)
    with pytest.raises(errors.TranslationError, match=r"Permission denied \(os error 13\)$"):
        LpTranslator.from_zeltik(demo(), d / "a.lp")


def test_writer_argument_errors():
    with pytest.raises(TypeError, match="^argument 'model': "):
        LpTranslator.from_zeltik(3)
    with pytest.raises(TypeError, match="^argument 'filepath': "):
        LpTranslator.from_zeltik(demo(), 3)
    with pytest.raises(TypeError):
        LpTranslator.from_zeltik()


def test_writer_refusals():
    m = mv.Model()
    x, y, z = (m.add_variable(n, Vt.Real) for n in "xyz")
    m.set_objective(x * y * z)
    with pytest.raises(errors.TranslationError,
                       match="^" + PREFIX + "cannot create an LP file from a model with higher order terms$"):
        LpTranslator.from_zeltik(m)
    m.set_objective(x + y)
    m.add_variable("s", Vt.Spin)
    with pytest.raises(errors.TranslationError, match="^" + PREFIX + "LP files cannot contain variables of type SPIN$"):
        LpTranslator.from_zeltik(m)
    n = mv.Model("a\nb")
    with pytest.raises(errors.TranslationError, match="line break"):
        LpTranslator.from_zeltik(n)
    k = mv.Model()
    v = k.add_variable("v", Vt.Real)
    k.set_objective(float("nan") * v)
    with pytest.raises(errors.TranslationError, match="coefficient NaN$"):
        LpTranslator.from_zeltik(k)
    c = mv.Model()
    c.add_variable("a,b", Vt.Real)
    with pytest.raises(errors.TranslationError, match="variable name 'a,b'$"):
        LpTranslator.from_zeltik(c)


@pytest.mark.parametrize("vtype", [Vt.Real, Vt.Binary])
@pytest.mark.parametrize("bad", [b"x ", b"x\0", b"x:", "\u00e9".encode(), b"1x", b"x+", b"_x"])
def test_writer_refuses_decoded_names_it_cannot_read_back(bad, vtype):
    # a decoded environment keeps any text as a name; LP text would read it as something else
    m = mv.Model("m")
    x = m.add_variable("xy", vtype)
    m.set_objective(2 * x)
    data = m.encode(compress=False)
    assert data.count(b"xy") == 1
    odd = mv.Model.decode(data.replace(b"xy", bad))
    assert odd.variables()[0].name == bad.decode()
    with pytest.raises(errors.TranslationError, match="^" + PREFIX + "LP files cannot carry the variable name '"):
        LpTranslator.from_zeltik(odd)


def test_model_left_unchanged_by_writing():
    m = demo()
    before = describe(m)
    LpTranslator.from_zeltik(m)
    assert describe(m) == before


# ---------------------------------------------------------------------------
# Reading


def test_read_text_string():
    m = LpTranslator.to_zeltik("Minimize\n x\nEnd")
    assert isinstance(m, mv.Model)
    assert str(m.objective) == "x" and m.name == "unnamed" and m.sense == mv.Sense.Min
    assert [v.name for v in m.variables()] == ["x"]
    assert m.variables()[0].vtype == Vt.Real


def test_read_demo_back():
    m = LpTranslator.to_zeltik(DEMO_LP)
    assert describe(m) == describe(demo())
    assert describe(LpTranslator.to_zeltik(LpTranslator.from_zeltik(m))) == describe(m)


def test_read_paths(tmp_path, monkeypatch):
    p = tmp_path / "m.lp"
    p.write_text(DEMO_LP)
    assert describe(LpTranslator.to_zeltik(str(p))) == describe(demo())
    assert describe(LpTranslator.to_zeltik(p)) == describe(demo())

    class Fs:
        def __fspath__(self):
            return str(p)

    assert describe(LpTranslator.to_zeltik(Fs())) == describe(demo())
    # A str naming no file is LP text.
    monkeypatch.chdir(tmp_path)
    with pytest.raises(errors.TranslationError, match="^" + PREFIX + "must have an objective in model$"):
        LpTranslator.to_zeltik("model.lp")
    missing = tmp_path / "missing.lp"
    with pytest.raises(errors.TranslationError,
                       match="^" + PREFIX + "couldn't open " + str(missing) + r": No such file or directory \(os error 2\)$"):
        LpTranslator.to_zeltik(missing)


def test_read_directory_and_fifo(tmp_path):
    # A str naming a directory or a FIFO is LP text, never opened.
    with pytest.raises(errors.TranslationError, match="^" + PREFIX + "must have an objective in model$"):
        LpTranslator.to_zeltik(str(tmp_path))
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    with pytest.raises(errors.TranslationError, match="^" + PREFIX + "must have an objective in model$"):
        LpTranslator.to_zeltik(str(fifo))
    # Given as paths they are refused without blocking.
    with pytest.raises(errors.TranslationError,
                       match="^" + PREFIX + "couldn't read " + str(tmp_path) + r": Is a directory \(os error 21\)$"):
        LpTranslator.to_zeltik(tmp_path)
    with pytest.raises(errors.TranslationError, match="^" + PREFIX + "couldn't read " + str(fifo) + ": not a regular file$"):
        LpTranslator.to_zeltik(fifo)


def test_read_path_with_nul(tmp_path):
    (tmp_path / "a").write_text("Minimize\n x\n")
    with pytest.raises(errors.TranslationError, match="unexpected NUL byte$"):
        LpTranslator.to_zeltik(pathlib.PurePosixPath(str(tmp_path / "a") + "\0b"))
    # As a str it is LP text, and no file is opened.
    with pytest.raises(errors.TranslationError, match="^" + PREFIX + "must have an objective in model$"):
        LpTranslator.to_zeltik(str(tmp_path / "a") + "\0b")


def test_read_path_not_utf8(tmp_path):
    p = pathlib.Path(os.fsdecode(os.fsencode(str(tmp_path)) + b"/\xff.lp"))
    with pytest.raises(errors.TranslationError, match="^" + PREFIX + "couldn't open .*/\ufffd.lp: No such file"):
        LpTranslator.to_zeltik(p)
    p.write_text("Minimize\n x\n")
    assert str(LpTranslator.to_zeltik(p).objective) == "x"


def test_read_not_utf8(tmp_path):
    p = tmp_path / "bad.lp"
    p.write_bytes(b"Minimize\n x\xff\nEnd\n")
    with pytest.raises(errors.TranslationError,
                       match="^" + PREFIX + "couldn't read " + str(p) + ": stream did not contain valid UTF-8$"):
        LpTranslator.to_zeltik(p)


@pytest.mark.parametrize("bad", [3, None, b"Minimize\n x\n", 1.5, ["Minimize"]])
def test_read_argument_type(bad):
    with pytest.raises(TypeError, match="^file must be either a Path object or the LP String$"):
        LpTranslator.to_zeltik(bad)


def test_read_string_subclass():
    class S(str):
        pass

    assert str(LpTranslator.to_zeltik(S("max\n 2 x\n")).objective) == "2 * x"


@pytest.mark.parametrize(
    "objective, text",
    [
        ("2 x + 3 y", "2 * x + 3 * y"),
        ("1e-05 x + 2E+3", "0.00001 * x + 2000"),
        ("1e5", "100000"),
        ("3 - - x", "x + 3"),
        ("- (x + 1)", "-x - 1"),
        ("2 (x + 1) y", "2 * x * y + 2 * y"),
        ("[ 2 x * y ] / 2 + [ x * x ]", "x * x + x * y"),
        ("x ^ 3", "x * x * x"),
        ("- 2 x ^ 2", "-2 * x * x"),
        ("x [1]", "x"),
        ("2 (x + y) + 3x", "5 * x + 2 * y"),
        ("", ""),
    ],
)
def test_objective_expressions(objective, text):
    assert str(LpTranslator.to_zeltik("Minimize\n " + objective + "\nEnd").objective) == text


@pytest.mark.parametrize(
    "line, text",
    [
        ("c: x + 2 <= 5", "x <= 3"),
        ("c: 4 - x >= -1", "-x >= -5"),
        ("c: 2 x - 2 = 1e1", "2 * x == 12"),
        ("c: <= 4", " <= 4"),
    ],
)
def test_constraint_constants_move_right(line, text):
    m = LpTranslator.to_zeltik("Minimize\n x\nSubject To\n " + line + "\nEnd")
    assert str(m.constraints["c"]) == text


@pytest.mark.parametrize(
    "text, msg",
    [
        ("min\n x\nmax\n y\n", "cannot have multiple objectives in model: second objective header 'max'"),
        ("Minimize\n x\nMaximize\n y\n",
         "cannot have multiple objectives in model: second objective header 'Maximize'"),
        ("Minimize\n x\nSubject To\n c: x >= 1\nMINIMIZE\n y\n",
         "cannot have multiple objectives in model: second objective header 'MINIMIZE'"),
        ("max\n x\nmaximum obj: y\n",
         "cannot have multiple objectives in model: second objective header 'maximum'"),
        ("Minimum\n x\nBounds\n x <= 3\nmin\n",
         "cannot have multiple objectives in model: second objective header 'min'"),
        ("min\n x\nbin\n x\ngen\n x\n", "variable creation failed: variable 'x' already exists"),
        ("min\n x\nst\n c1: x < 3\n", "malformed constraint: c1"),
        ("min\n x\nst\n c1: 3 <= x\n", "cannot convert rhs to f64: x"),
        ("min\n x\nst\n c: x <= 3\n c: x <= 4\n", "duplicate constraint name used: c"),
        ("min\n x\nst\n 1c: x <= 3\n", "constraint names must start with an alphabetical character, is 1"),
        ("min\n x\nbounds\n 5 >= x <= 0\n", "malformed bound: 5 >= x <= 0"),
        ("min\n (x\n", "unmatched '('"),
        ("min\n x / 2\n", "Unexpected character: /"),
        ("min\n - (x + 1) ^ 2\n", "Pow is only supported for Variable ^ Number"),
        ("min\n " + "".join(f"(a{i} + b{i}) " for i in range(40)) + "\n", "expression too large to evaluate"),
    ],
)
def test_reader_errors(text, msg):
    with pytest.raises(errors.TranslationError) as info:
        LpTranslator.to_zeltik(text)
    assert str(info.value) == PREFIX + msg


def test_reader_grammar_of_other_writers():
    m = LpTranslator.to_zeltik(
        "\\* Problem: other *\\\n"
        "Maximize obj: 3 x1 + 2e-3 x2 - 1e+02 x3\n"
        "Subject To\n"
        "c1: x1 + x2\n"
        " + x3 <= 10\n"
        "r_2: 2 x1 +14.461\n"
        " x3 = 0\n"
        "Bounds\n"
        " x1 = 3\n"
        " -1 <= x2 <= 4.5\n"
        " 1 <= x3\n"
        " x4 Free\n"
        "General\n"
        " x3\n"
        "End\n")
    d = describe(m)
    assert d["sense"] == str(mv.Sense.Max)
    assert d["objective"] == [(("x1",), 3.0), (("x2",), 0.002), (("x3",), -100.0)]
    assert d["constraints"]["r_2"] == ([(("x1",), 2.0), (("x3",), 14.461)], str(mv.Comparator.Eq), 0.0)
    assert d["variables"]["x1"][1:] == (3.0, 3.0)
    assert d["variables"]["x2"][1:] == (-1.0, 4.5)
    assert d["variables"]["x3"][1:] == (1.0, None)
    assert d["variables"]["x4"][1:] == (None, None)


def test_round_trips_reach_a_fixed_point():
    import random

    rng = random.Random(5)
    for round_ in range(10):
        m = mv.Model(f"r{round_}", mv.Sense.Max if round_ % 2 else mv.Sense.Min)
        vs = []
        for i in range(10):
            vt = rng.choice([Vt.Binary, Vt.Integer, Vt.Real])
            if vt == Vt.Binary:
                vs.append(m.add_variable(f"v{i}", vt))
            else:
                vs.append(m.add_variable(f"v{i}", vt, lower=-rng.randint(0, 4), upper=rng.choice([2.5, mv.Unbounded])))
        obj = 0.5 * vs[0]
        for _ in range(15):
            a, b = rng.choice(vs), rng.choice(vs)
            obj += rng.uniform(-9, 9) * (a * b if rng.random() < 0.4 else a)
        m.set_objective(obj + rng.uniform(-3, 3))
        for c in range(4):
            lhs = rng.uniform(-1, 1) * rng.choice(vs)
            for _ in range(3):
                lhs += rng.uniform(-5, 5) * rng.choice(vs)
            m.add_constraint(lhs <= rng.uniform(-5, 5))
        m1 = LpTranslator.to_zeltik(LpTranslator.from_zeltik(m))
        t1 = LpTranslator.from_zeltik(m1)
        m2 = LpTranslator.to_zeltik(t1)
        assert m2.equal_contents(m1)
        assert LpTranslator.from_zeltik(m2) == t1
        # Nothing is lost on the way: the same terms by name.
        for part in ("objective", "constraints", "sense", "name"):
            assert describe(m1)[part] == describe(m)[part]


# ---------------------------------------------------------------------------
# Bounds, names and sections as other LP readers and writers take them


def upper_only():
    """Variables without a lower bound and with a finite upper one."""
    m = mv.Model("up")
    x = m.add_variable("x", Vt.Real, lower=mv.Unbounded, upper=6.5)
    n = m.add_variable("n", Vt.Integer, lower=mv.Unbounded, upper=-1)
    m.set_objective(x + n)
    m.add_constraint(x >= -3, "cx")
    m.add_constraint(n >= -4, "cn")
    return m


def test_upper_bound_alone_is_written_with_minus_infinity():
    m = upper_only()
    text = LpTranslator.from_zeltik(m)
    assert "Bounds\n -inf <= x <= 6.5\n -inf <= n <= -1\nGenerals\nn\nEnd\n" in text
    assert describe(LpTranslator.to_zeltik(text)) == describe(m)


def test_upper_bound_alone_reaches_dimod():
    dimod = pytest.importorskip("dimod")
    cqm = mv.translator.CqmTranslator.from_zeltik(upper_only())
    assert cqm.vartype("x") == dimod.REAL and cqm.vartype("n") == dimod.INTEGER
    assert cqm.upper_bound("x") == 6.5 and cqm.upper_bound("n") == -1
    # -3 and -4 are reachable: the optimum x + n = -7 stays feasible
    assert cqm.lower_bound("x") <= -1e20 and cqm.lower_bound("n") <= -2**50


@pytest.mark.parametrize(
    "line, lower, upper",
    [
        ("x <= 5", 0.0, 5.0),
        ("x <= -1", 0.0, -1.0),
        ("x <= inf", 0.0, None),
        ("-inf <= x <= 5", None, 5.0),
        ("x >= -2", -2.0, None),
        ("2 <= x <= 5", 2.0, 5.0),
        ("x free", None, None),
    ],
)
@pytest.mark.parametrize("vtype", [Vt.Real, Vt.Integer])
def test_reader_bound_lines(line, lower, upper, vtype):
    generals = "Generals\n x\n" if vtype == Vt.Integer else ""
    m = LpTranslator.to_zeltik(f"Minimize\n x\nBounds\n {line}\n{generals}End\n")
    assert describe(m)["variables"] == {"x": (str(vtype), lower, upper)}


def pulp_variable(prob, name, **bounds):
    """A PuLP variable by keywords: PuLP 4 makes them through the problem, PuLP 3 directly."""
    if hasattr(prob, "add_variable"):
        return prob.add_variable(name, **bounds)
    import pulp

    return pulp.LpVariable(name, **bounds)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_pulp_upper_bound_alone_keeps_lower_zero(tmp_path):
    pulp = pytest.importorskip("pulp")
    prob = pulp.LpProblem("ub", pulp.LpMinimize)
    x = pulp_variable(prob, "x", lowBound=0, upBound=5)
    y = pulp_variable(prob, "y", upBound=5)
    prob += x + y, "obj"
    prob += x + y >= -3, "c1"
    path = tmp_path / "ub.lp"
    prob.writeLP(str(path))
    assert " x <= 5\n" in path.read_text()
    m = LpTranslator.to_zeltik(path)
    assert describe(m)["variables"] == {"x": (str(Vt.Real), 0.0, 5.0), "y": (str(Vt.Real), None, 5.0)}


# ---------------------------------------------------------------------------
# Reading as SCIP reads: bounds lines merged by side, bounds of listed
# binaries, "Integers" headers, "- y ^ 2"


def scip_read(text, tmp_path):
    from pyscipopt import Model

    path = tmp_path / f"scip{len(list(tmp_path.iterdir()))}.lp"
    path.write_text(text)
    s = Model()
    s.hideOutput()
    s.readProblem(str(path))
    return s


def scip_optimum(text, tmp_path):
    s = scip_read(text, tmp_path)
    s.optimize()
    assert s.getStatus() == "optimal"
    return s.getObjVal()


def domain(vtype, lower, upper):
    """The values a variable may take: an integer range or a real interval (None: no bound)."""
    if vtype in ("BINARY", "INTEGER", str(Vt.Binary), str(Vt.Integer)):
        return ("integers", None if lower is None else math.ceil(lower), None if upper is None else math.floor(upper))
    return ("reals", lower, upper)


def domains(m):
    return {name: domain(*v) for name, v in describe(m)["variables"].items()}


def scip_domains(s):
    def side(b):
        return None if abs(b) >= 1e20 else b

    return {v.name: domain(v.vtype(), side(v.getLbOriginal()), side(v.getUbOriginal())) for v in s.getVars()}


@pytest.mark.parametrize(
    "lines, lower, upper",
    [
        ("x >= 1\n x <= 4", 1.0, 4.0),
        ("x <= 4\n x >= 1", 1.0, 4.0),
        ("1 <= x\n x <= 4", 1.0, 4.0),
        ("x <= 5", 0.0, 5.0),
        ("-inf <= x <= 2", None, 2.0),
        ("x >= 1\n x >= 2", 2.0, None),
        ("2 <= x <= 6\n x <= 3", 2.0, 3.0),
        ("x >= 1\n -inf <= x <= 3", None, 3.0),
        ("x = 3\n x <= 5", 3.0, 5.0),
        ("x >= 1\n x = 2", 2.0, 2.0),
        ("x free\n x <= 8", None, 8.0),
        ("x >= 1\n x free", None, None),
        ("x <= 5.74\n x Free", None, 5.74),
        ("-3 <= x <= 5\n x free", None, 5.0),
        ("x = 3\n x free", None, 3.0),
        ("x free", None, None),
    ],
)
@pytest.mark.parametrize("vtype", [Vt.Real, Vt.Integer])
def test_bound_lines_set_only_the_sides_they_name(lines, lower, upper, vtype, tmp_path):
    generals = "Generals\n x\n" if vtype == Vt.Integer else ""
    text = f"Minimize\n obj: x\nSubject To\n c: x >= -100\nBounds\n {lines}\n{generals}End\n"
    m = LpTranslator.to_zeltik(text)
    assert describe(m)["variables"] == {"x": (str(vtype), lower, upper)}
    assert domains(m) == scip_domains(scip_read(text, tmp_path))


def test_free_after_an_upper_bound_keeps_it(tmp_path):
    # how python-mip writes a variable bounded only above
    text = ("Maximize\n obj: x + y\nSubject To\n c: x - y <= 1\nBounds\n x <= 5.74\n x Free\n"
            " -3 <= y <= 5\n y free\nEnd\n")
    m = LpTranslator.to_zeltik(text)
    assert describe(m)["variables"] == {"x": (str(Vt.Real), None, 5.74), "y": (str(Vt.Real), None, 5.0)}
    assert domains(m) == scip_domains(scip_read(text, tmp_path))
    assert scip_optimum(text, tmp_path) == pytest.approx(10.74)
    assert scip_optimum(LpTranslator.from_zeltik(m), tmp_path) == pytest.approx(10.74)


def test_bound_lines_of_one_variable_reach_the_optimum(tmp_path):
    text = ("Minimize\n obj: y - z\nSubject To\n c: y + z >= 0\n"
            "Bounds\n y >= 1\n y <= 4\n z <= 4\n z >= 1\nEnd\n")
    m = LpTranslator.to_zeltik(text)
    assert describe(m)["variables"] == {"y": (str(Vt.Real), 1.0, 4.0), "z": (str(Vt.Real), 1.0, 4.0)}
    assert scip_optimum(text, tmp_path) == -3
    assert scip_optimum(LpTranslator.from_zeltik(m), tmp_path) == -3


@pytest.mark.parametrize(
    "lines, want",
    [
        ("0 <= x <= 0", (str(Vt.Integer), 0.0, 0.0)),
        ("x <= 0", (str(Vt.Integer), 0.0, 0.0)),
        ("x <= 0.5", (str(Vt.Integer), 0.0, 0.0)),
        ("x = 1", (str(Vt.Integer), 1.0, 1.0)),
        ("x >= 1", (str(Vt.Integer), 1.0, 1.0)),
        ("0.5 <= x <= 1", (str(Vt.Integer), 1.0, 1.0)),
        ("x <= 3\n x >= 0.5", (str(Vt.Integer), 1.0, 1.0)),
        ("0 <= x <= 1", (str(Vt.Binary), 0.0, 1.0)),
        ("-1 <= x <= 2", (str(Vt.Binary), 0.0, 1.0)),
        ("x free", (str(Vt.Binary), 0.0, 1.0)),
        ("x >= 1\n x free", (str(Vt.Binary), 0.0, 1.0)),
    ],
)
def test_bounds_of_a_binary_narrow_it(lines, want, tmp_path):
    text = f"Minimize\n obj: x\nSubject To\n c: x >= -1\nBounds\n {lines}\nBinaries\n x\nEnd\n"
    m = LpTranslator.to_zeltik(text)
    assert describe(m)["variables"] == {"x": want}
    assert domains(m) == scip_domains(scip_read(text, tmp_path))
    assert describe(LpTranslator.to_zeltik(LpTranslator.from_zeltik(m))) == describe(m)


@pytest.mark.parametrize("text, want", [
    # bounds lines before the type lists: a name is made where it first stands
    ("min\n x + y + z + w\nst\n c: x + y + z + w >= 1\nbounds\n 0 <= z <= 4\n w free\n y <= 1\ngen\n y z\n"
     "bin\n x\nend\n",
     [("z", "Integer", 0.0, 4.0), ("w", "Real", None, None), ("y", "Integer", 0.0, 1.0), ("x", "Binary", 0.0, 1.0)]),
    # type lists first; bounds narrow binaries to fixed integers
    ("min\n a\nst\n c: a + b + c + d >= 1\nbin\n c b\nbounds\n c <= 0\n 2 <= d <= 3\n b >= 1\ngen\n d a\nend\n",
     [("c", "Integer", 0.0, 0.0), ("b", "Integer", 1.0, 1.0), ("d", "Integer", 2.0, 3.0), ("a", "Integer", 0.0, None)]),
    # a bounds section taken up again after a type list
    ("min\n p\nst\n c: p + q >= 1\nbounds\n q <= 5\ngen\n p\nbounds\n p <= 7\n q >= 2\nbin\n r\nend\n",
     [("q", "Real", 2.0, 5.0), ("p", "Integer", 0.0, 7.0), ("r", "Binary", 0.0, 1.0)]),
    ("min\n x\nbin\n x\nbounds\n x <= 0.5\nend\n", [("x", "Integer", 0.0, 0.0)]),
])
def test_variables_are_made_in_the_order_their_names_first_stand(text, want, tmp_path):
    p = tmp_path / "m.lp"
    p.write_text(text)
    for source in (text, p):
        m = LpTranslator.to_zeltik(source)
        assert [(v.name, str(v.vtype), side(v.bounds.lower), side(v.bounds.upper)) for v in m.variables()] == want


@pytest.mark.parametrize("lines", ["x >= 2", "x = 3", "x <= -1", "0.2 <= x <= 0.8", "x >= 1\n x <= 0"])
def test_bounds_of_a_binary_that_allow_neither_value_are_refused(lines, tmp_path):
    text = f"Minimize\n obj: x\nBounds\n {lines}\nBinaries\n x\nEnd\n"
    with pytest.raises(errors.TranslationError) as info:
        LpTranslator.to_zeltik(text)
    assert str(info.value) == PREFIX + "bounds of binary variable 'x' allow neither 0 nor 1"
    (kind, lo, hi), = scip_domains(scip_read(text, tmp_path)).values()
    assert kind == "integers" and lo > hi


def test_fixed_binaries_written_by_scip_keep_the_optimum(tmp_path):
    text = ("\\ SCIP STATISTICS\n"
            "Minimize\n Obj: -1 x -5 y\n"
            "Subject to\n c: +1 x +1 y <= +2\n"
            "Bounds\n 0 <= x <= 1\n 0 <= y <= 0\n"
            "Binaries\n x y\nEnd\n")
    m = LpTranslator.to_zeltik(text)
    assert describe(m)["variables"] == {"x": (str(Vt.Binary), 0.0, 1.0), "y": (str(Vt.Integer), 0.0, 0.0)}
    assert scip_optimum(text, tmp_path) == -1
    assert scip_optimum(LpTranslator.from_zeltik(m), tmp_path) == -1


@pytest.mark.parametrize("header", ["Integers", "integers", "INTEGER", "Integer", "integer"])
def test_integers_header_starts_the_general_section(header, tmp_path):
    text = (f"\\Problem name: mip\n\nMinimize\nOBJROW: x + y\nSubject To\nconstr(0): x + y >= 1.5\n"
            f"Bounds\n 0 <= x <= 4\n{header}\nx y\nEnd\n")
    m = LpTranslator.to_zeltik(text)
    assert describe(m)["variables"] == {"x": (str(Vt.Integer), 0.0, 4.0), "y": (str(Vt.Integer), 0.0, None)}
    assert domains(m) == scip_domains(scip_read(text, tmp_path))
    assert scip_optimum(text, tmp_path) == 2
    assert scip_optimum(LpTranslator.from_zeltik(m), tmp_path) == 2


def test_integers_header_is_a_whole_word():
    m = LpTranslator.to_zeltik("Minimize\n x + integers_n\nIntegers x\nintegers_n\nEnd\n")
    assert describe(m)["variables"] == {"x": (str(Vt.Integer), 0.0, None), "integers_n": (str(Vt.Integer), 0.0, None)}


@pytest.mark.parametrize(
    "objective, constraint, obj_terms, lhs_terms",
    [
        ("x + [ - y^2 ] / 2", "x + [ - y^2 ] >= -4",
         [(("x",), 1.0), (("y", "y"), -0.5)], [(("x",), 1.0), (("y", "y"), -1.0)]),
        ("[ - y^2 + 4 x * y ] / 2", "[ - x^2 - y^2 ] >= -4",
         [(("x", "y"), 2.0), (("y", "y"), -0.5)], [(("x", "x"), -1.0), (("y", "y"), -1.0)]),
        ("- y ^ 2 + 3 x", "- y ^ 2 x + x >= -4",
         [(("x",), 3.0), (("y", "y"), -1.0)], [(("x",), 1.0), (("x", "y", "y"), -1.0)]),
    ],
)
def test_power_binds_before_unary_minus(objective, constraint, obj_terms, lhs_terms):
    m = LpTranslator.to_zeltik(f"Maximize\n obj: {objective}\nSubject To\n c: {constraint}\nEnd\n")
    assert terms(m.objective) == obj_terms
    assert terms(m.constraints["c"].lhs) == lhs_terms


def test_negated_squares_keep_the_optimum(tmp_path):
    text = ("Maximize\n obj: 2 x + [ - y^2 ] / 2\n"
            "Subject To\n c: x + [ - y^2 ] >= 0\n d: x - y <= 0\nEnd\n")
    m = LpTranslator.to_zeltik(text)
    assert terms(m.objective) == [(("x",), 2.0), (("y", "y"), -0.5)]
    assert terms(m.constraints["c"].lhs) == [(("x",), 1.0), (("y", "y"), -1.0)]
    want = scip_optimum(text, tmp_path)
    assert want == pytest.approx(1.5, abs=1e-6)  # c holds y to [0, 1]
    assert scip_optimum(LpTranslator.from_zeltik(m), tmp_path) == pytest.approx(want, abs=1e-6)


RESERVED = ["min", "Minimize", "MINIMISE", "minimum", "max", "maximise", "Maximum", "MAXIMIZE", "subject",
            "Such", "st", "ST", "bound", "Bounds", "bin", "BINARY", "binaries", "gen", "general", "Generals",
            "integer", "Integers", "semi", "SEMIS", "sos", "Sos", "free", "FREE", "end", "End", "inf", "INF",
            "infinity", "Infinity", "nan", "NaN"]


@pytest.mark.parametrize("vtype", [Vt.Real, Vt.Integer, Vt.Binary])
@pytest.mark.parametrize("name", RESERVED)
def test_writer_refuses_keyword_names(name, vtype):
    m = mv.Model("kw")
    v = m.add_variable(name, vtype)
    m.set_objective(2 * v)
    with pytest.raises(errors.TranslationError) as info:
        LpTranslator.from_zeltik(m)
    assert str(info.value) == PREFIX + f"LP files cannot carry the variable name '{name}'"
    # named only by its bound line
    u = mv.Model("kw")
    u.add_variable(name, Vt.Integer, lower=0, upper=3)
    with pytest.raises(errors.TranslationError, match="^" + PREFIX + "LP files cannot carry the variable name '"):
        LpTranslator.from_zeltik(u)


def test_names_that_only_begin_like_keywords_are_written():
    m = mv.Model("near")
    names = ["stock", "bins", "inf1", "end_x", "nan_", "semi_x", "sos2", "freeze", "Maxi", "generalx"]
    vs = [m.add_variable(n, Vt.Integer if i % 2 else Vt.Binary, **({"lower": -1, "upper": 4} if i % 2 else {}))
          for i, n in enumerate(names)]
    m.set_objective(sum(i * v for i, v in enumerate(vs, 1)))
    m.add_constraint(vs[0] + vs[1] <= 3, "c")
    back = LpTranslator.to_zeltik(LpTranslator.from_zeltik(m))
    assert describe(back) == describe(m)


def unused_variables():
    m = mv.Model("u")
    x = m.add_variable("x", Vt.Real)
    m.add_variable("k", Vt.Integer, lower=0, upper=3)
    m.add_variable("b", Vt.Binary)
    m.add_variable("r", Vt.Real, lower=-2, upper=3)
    m.set_objective(2 * x)
    m.add_constraint(x <= 4, "c")
    return m


def test_unused_variables_keep_their_type(tmp_path):
    m = unused_variables()
    text = LpTranslator.from_zeltik(m)
    assert text.endswith("Bounds\n x >= 0\n 0 <= k <= 3\n 0 <= b <= 1\n -2 <= r <= 3\nBinaries\nb\nGenerals\nk\nEnd\n")
    want = describe(m)["variables"]
    back = LpTranslator.to_zeltik(text)
    assert describe(back)["variables"] == want
    assert LpTranslator.from_zeltik(back) == text
    scip, variables = scip_solved(tmp_path, text)
    assert variables == {"x": ("CONTINUOUS", 0, None), "k": ("INTEGER", 0, 3), "b": ("BINARY", 0, 1),
                         "r": ("CONTINUOUS", -2, 3)}
    # SCIP's solution names every variable of the environment
    s = mv.translator.ZibTranslator.to_zeltik(scip, env=back.environment)
    assert sorted(s.variable_names) == ["b", "k", "r", "x"]
    assert back.evaluate(s).best().feasible
    assert mv.Solution.from_dict({"x": 1.5, "k": 2, "b": 1, "r": 0.5}, model=back).best().obj_value == 3.0


def test_unused_binary_on_the_cqm_road():
    dimod = pytest.importorskip("dimod")
    m = mv.Model("cqm", mv.Sense.Max)
    x = m.add_variable("x", Vt.Binary)
    y = m.add_variable("y", Vt.Binary)
    m.add_variable("b", Vt.Binary)
    m.set_objective(x + 2 * y)
    m.add_constraint(x + y <= 1, "c")
    cqm = mv.translator.CqmTranslator.from_zeltik(m)
    assert cqm.vartype("b") == dimod.BINARY
    ss = dimod.ExactCQMSolver().sample_cqm(cqm)
    best = m.evaluate(mv.translator.DwaveTranslator.to_zeltik(ss, env=m.environment)).best()
    assert best.feasible and best.obj_value == 2.0
    assert best.sample.to_dict()["y"] == 1


@pytest.mark.parametrize("header", ["semi", "SEMI-CONTINUOUS", "Semis", "sos", "SOS"])
def test_empty_semi_and_sos_sections_are_skipped(header):
    text = ("Minimize\n obj: x + 2 y\nSubject To\n c1: x + y >= 1\nBounds\n x <= 4\n"
            f"Generals\n y\n{header}\nEnd\n")
    m = LpTranslator.to_zeltik(text)
    assert describe(m)["variables"] == {"x": (str(Vt.Real), 0.0, 4.0), "y": (str(Vt.Integer), 0.0, None)}
    assert describe(LpTranslator.to_zeltik(f"Minimize\n x\n{header}\n")) == describe(LpTranslator.to_zeltik("Minimize\n x\n"))


@pytest.mark.parametrize(
    "section, msg",
    [
        ("semi-continuous\n x\n", "cannot read semi-continuous variables into a model: x"),
        ("Semi\n x y\nEnd\n", "cannot read semi-continuous variables into a model: x y"),
        ("semis x\n", "cannot read semi-continuous variables into a model: x"),
        ("SOS\n s1: S1:: x:1 y:2\n", "cannot read SOS sets into a model: s1: S1:: x:1 y:2"),
    ],
)
def test_semi_and_sos_entries_are_refused(section, msg):
    with pytest.raises(errors.TranslationError) as info:
        LpTranslator.to_zeltik("Minimize\n x + y\nBounds\n x <= 4\n" + section)
    assert str(info.value) == PREFIX + msg


# ---------------------------------------------------------------------------
# Model repr


def test_model_repr():
    m = demo()
    assert repr(m) == ("Model(name=demo, sense=Minimize, objective=2 x + 3 y - 1.5 z+ 4 x * y + z ^ 2 + 7, "
                       "constraints=[x + y <= 5, y - z + w >= -2])")
    assert repr(mv.Model()) == "Model(name=unnamed, sense=Minimize, objective=, constraints=[])"
    n = mv.Model("n", mv.Sense.Max)
    a = n.add_variable("a", Vt.Real)
    n.set_objective(-1 * a - 3)
    assert repr(n) == "Model(name=n, sense=Maximize, objective=-1 a - 3, constraints=[])"


# ---------------------------------------------------------------------------
# Other writers


def test_dimod_lp_reads_the_same_model():
    dimod = pytest.importorskip("dimod")
    cqm = dimod.ConstrainedQuadraticModel()
    x = dimod.Binary("x")
    y = dimod.Integer("y", lower_bound=0, upper_bound=10)
    n = dimod.Integer("n", lower_bound=-4, upper_bound=4)
    z = dimod.Real("z", lower_bound=-5, upper_bound=1e30)
    w = dimod.Real("w", lower_bound=-3, upper_bound=7)
    cqm.set_objective(2 * x + 3 * y - 1.5 * z + 4 * x * y + n * n + 7 + 1e-5 * w)
    cqm.add_constraint(x + y <= 5, label="cap")
    cqm.add_constraint(y - z + w >= -2, label="c1")
    cqm.add_constraint(x * y + 2 * w == 3, label="q")
    m = LpTranslator.to_zeltik(dimod.lp.dumps(cqm))

    want = mv.Model("unnamed")
    wx = want.add_variable("x", Vt.Binary)
    wy = want.add_variable("y", Vt.Integer, lower=0, upper=10)
    wz = want.add_variable("z", Vt.Real, lower=-5, upper=1e30)
    wn = want.add_variable("n", Vt.Integer, lower=-4, upper=4)
    ww = want.add_variable("w", Vt.Real, lower=-3, upper=7)
    want.set_objective(2 * wx + 3 * wy - 1.5 * wz + 4 * wx * wy + wn * wn + 7 + 1e-5 * ww)
    want.add_constraint(wx + wy <= 5, "cap")
    want.add_constraint(wy - wz + ww >= -2, "c1")
    want.add_constraint(wx * wy + 2 * ww == 3, "q")
    assert describe(m) == describe(want)

    # And dimod reads what we write.
    back = dimod.lp.loads(LpTranslator.from_zeltik(m))
    assert back.objective.linear == pytest.approx(cqm.objective.linear)
    def quad(qm):
        return {frozenset(k): v for k, v in qm.quadratic.items()}

    assert quad(back.objective) == pytest.approx(quad(cqm.objective))
    assert back.objective.offset == cqm.objective.offset
    assert set(back.constraints) == set(cqm.constraints)
    for v in cqm.variables:
        assert back.vartype(v) == cqm.vartype(v)
        assert back.lower_bound(v) == cqm.lower_bound(v) and back.upper_bound(v) == cqm.upper_bound(v)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_pulp_lp_reads_the_same_model(tmp_path):
    pulp = pytest.importorskip("pulp")
    prob = pulp.LpProblem("shop", pulp.LpMaximize)
    a = pulp_variable(prob, "a", lowBound=-1, upBound=4)
    b = pulp_variable(prob, "b", lowBound=1, cat="Integer")
    c = pulp_variable(prob, "c", cat="Binary")
    d = pulp_variable(prob, "d")
    e = pulp_variable(prob, "e", upBound=3)
    f = pulp_variable(prob, "f", lowBound=0)
    prob += 3 * a + 2 * b - 0.00001 * c + d + e + f, "obj"
    prob += a + b <= 4, "c1"
    prob += a - d >= -1e6, "c2"
    prob += 2 * a + 3 * b + 4 * c + 5 * d + 6 * e == 7, "c3"
    path = tmp_path / "shop.lp"
    prob.writeLP(str(path))
    m = LpTranslator.to_zeltik(path)

    want = mv.Model("unnamed", mv.Sense.Max)
    wa = want.add_variable("a", Vt.Real, lower=-1, upper=4)
    wb = want.add_variable("b", Vt.Integer, lower=1, upper=mv.Unbounded)
    wc = want.add_variable("c", Vt.Binary)
    wd = want.add_variable("d", Vt.Real, lower=mv.Unbounded, upper=mv.Unbounded)
    we = want.add_variable("e", Vt.Real, lower=mv.Unbounded, upper=3)
    wf = want.add_variable("f", Vt.Real)
    want.set_objective(3 * wa + 2 * wb - 0.00001 * wc + wd + we + wf)
    want.add_constraint(wa + wb <= 4, "c1")
    want.add_constraint(wa - wd >= -1e6, "c2")
    want.add_constraint(2 * wa + 3 * wb + 4 * wc + 5 * wd + 6 * we == 7, "c3")
    assert describe(m) == describe(want)


# ---------------------------------------------------------------------------
# Writer: binaries named by no term, the name "int", infinite bounds on the
# wrong side. Each written text is also read by SCIP.


def scip_solved(tmp_path, text):
    """SCIP's reading of an LP text: the solved model and name -> (type, lower, upper), infinite sides None."""
    import pyscipopt

    path = tmp_path / "written.lp"
    path.write_text(text)
    s = pyscipopt.Model()
    s.hideOutput()
    s.readProblem(str(path))

    def finite(b):
        return None if s.isInfinity(abs(b)) else b

    variables = {v.name: (v.vtype(), finite(v.getLbOriginal()), finite(v.getUbOriginal())) for v in s.getVars()}
    s.optimize()
    return s, variables


def cancelled_linear():
    m = mv.Model("b", mv.Sense.Max)
    x, y = (m.add_variable(n, Vt.Binary) for n in "xy")
    m.set_objective(x + y - x)
    return m


def cancelled_quadratic():
    m = mv.Model("b")
    x, y = (m.add_variable(n, Vt.Binary) for n in "xy")
    z = m.add_variable("z", Vt.Real, lower=-1, upper=2)
    m.set_objective(-2 * y + 3 * x * y - 3 * x * y + z)
    return m


def cancelled_between_reals():
    m = mv.Model("b")
    a = m.add_variable("a", Vt.Binary)
    r = m.add_variable("r", Vt.Real, lower=-1, upper=2)
    b, c = (m.add_variable(n, Vt.Binary) for n in "bc")
    m.set_objective(r + a - a + b * c - b * c + c + 1)
    return m


def cancelled_but_in_a_constraint():
    m = mv.Model("b")
    x, y = (m.add_variable(n, Vt.Binary) for n in "xy")
    m.set_objective(x + y - x)
    m.add_constraint(x + y >= 1, "c")
    return m


@pytest.mark.parametrize(
    "build, tail, optimum",
    [
        (cancelled_linear, "Maximize\n 1 y\nSubject To\n\nBounds\n 0 <= x <= 1\nBinaries\nx y\n\nEnd\n", 1),
        (cancelled_quadratic,
         "Minimize\n - 2 y + 1 z\nSubject To\n\nBounds\n 0 <= x <= 1\n -1 <= z <= 2\nBinaries\nx y\n\nEnd\n", -3),
        (cancelled_between_reals,
         "Minimize\n 1 r + 1 c + 1\nSubject To\n\nBounds\n 0 <= a <= 1\n -1 <= r <= 2\n 0 <= b <= 1\n"
         "Binaries\na b c\n\nEnd\n", 0),
        # named by the constraint, and so by a zero term of the objective: no bound line
        (cancelled_but_in_a_constraint,
         "Minimize\n 1 y + 0 x\nSubject To\n c: 1 x + 1 y >= 1\nBounds\n\nBinaries\nx y\n\nEnd\n", 0),
    ],
    ids=["linear", "quadratic", "between-reals", "named-by-a-constraint"],
)
def test_binary_without_a_term_is_named_before_the_type_section(tmp_path, build, tail, optimum):
    # SCIP refuses a name that first stands under "Binaries" ("unknown variable in binaries section")
    m = build()
    text = LpTranslator.from_zeltik(m)
    assert text.endswith("\n\n" + tail)
    scip, variables = scip_solved(tmp_path, text)
    want = describe(m)["variables"]
    assert variables == {n: ({"Binary": "BINARY", "Real": "CONTINUOUS"}[vt.split(".")[-1]], lo, up)
                         for n, (vt, lo, up) in want.items()}
    assert scip.getStatus() == "optimal" and scip.getObjVal() == optimum
    # Read back here, every variable keeps its type and bounds.
    back = LpTranslator.to_zeltik(text)
    assert describe(back)["variables"] == want
    # The bytes round trip keeps the cancelled term's variable: the same text.
    assert LpTranslator.from_zeltik(mv.Model.decode(m.encode())) == text
    # The read model has no term on it; its text still has the same optimum.
    assert scip_solved(tmp_path, LpTranslator.from_zeltik(back))[0].getObjVal() == optimum


# a variable no term uses is named by its bound line (a binary then not at all)
@pytest.mark.parametrize("vtype, used", [(Vt.Real, True), (Vt.Integer, True), (Vt.Binary, True),
                                         (Vt.Real, False), (Vt.Integer, False)])
@pytest.mark.parametrize("name", ["int", "Int", "INT"])
def test_writer_refuses_the_name_int(name, vtype, used):
    m = mv.Model("kw")
    v = m.add_variable(name, vtype)
    y = m.add_variable("y", Vt.Real)
    m.set_objective(2 * v + y if used else 1 * y)
    with pytest.raises(errors.TranslationError) as info:
        LpTranslator.from_zeltik(m)
    assert str(info.value) == PREFIX + f"LP files cannot carry the variable name '{name}'"


def test_names_that_only_begin_with_int_are_written(tmp_path):
    m = mv.Model("near", mv.Sense.Max)
    i1 = m.add_variable("int1", Vt.Integer, lower=0, upper=4)
    into = m.add_variable("into", Vt.Binary)
    integ = m.add_variable("Integ_x", Vt.Real, lower=0, upper=2.5)
    intx = m.add_variable("INTX", Vt.Integer, lower=-3, upper=3)
    m.set_objective(i1 + 2 * into + integ + intx)
    m.add_constraint(i1 + intx <= 5, "c")
    text = LpTranslator.from_zeltik(m)
    scip, variables = scip_solved(tmp_path, text)
    assert variables == {"int1": ("INTEGER", 0, 4), "into": ("BINARY", 0, 1), "Integ_x": ("CONTINUOUS", 0, 2.5),
                         "INTX": ("INTEGER", -3, 3)}
    assert scip.getObjVal() == 5 + 2 + 2.5
    assert describe(LpTranslator.to_zeltik(text)) == describe(m)


@pytest.mark.parametrize("used", [True, False])
@pytest.mark.parametrize("vtype", [Vt.Real, Vt.Integer])
@pytest.mark.parametrize(
    "bounds, msg",
    [
        ({"lower": math.inf}, "LP files cannot carry the lower bound inf of variable 'x'"),
        ({"lower": math.inf, "upper": math.inf}, "LP files cannot carry the lower bound inf of variable 'x'"),
        ({"upper": -math.inf}, "LP files cannot carry the upper bound -inf of variable 'x'"),
        ({"lower": mv.Unbounded, "upper": -math.inf}, "LP files cannot carry the upper bound -inf of variable 'x'"),
        ({"lower": -math.inf, "upper": -math.inf}, "LP files cannot carry the upper bound -inf of variable 'x'"),
    ],
)
def test_writer_refuses_infinite_bounds_on_the_wrong_side(bounds, msg, vtype, used):
    # written as "x >= inf" or "x <= -inf", the side would read back unbounded
    m = mv.Model("inf")
    x = m.add_variable("x", vtype, **bounds)
    y = m.add_variable("y", Vt.Real)
    m.set_objective(x + y if used else 1 * y)
    with pytest.raises(errors.TranslationError) as info:
        LpTranslator.from_zeltik(m)
    assert str(info.value) == PREFIX + msg


@pytest.mark.parametrize("vtype, scip_type", [(Vt.Real, "CONTINUOUS"), (Vt.Integer, "INTEGER")])
def test_infinite_bounds_on_their_own_side_are_written(tmp_path, vtype, scip_type):
    m = mv.Model("inf")
    x = m.add_variable("x", vtype, lower=-math.inf, upper=math.inf)
    y = m.add_variable("y", vtype, lower=-2, upper=math.inf)
    m.set_objective(x + y)
    m.add_constraint(x >= -3, "c")
    text = LpTranslator.from_zeltik(m)
    scip, variables = scip_solved(tmp_path, text)
    assert variables == {"x": (scip_type, None, None), "y": (scip_type, -2, None)}
    assert scip.getObjVal() == -5
    assert describe(LpTranslator.to_zeltik(text))["variables"] == {"x": (str(vtype), None, None),
                                                                  "y": (str(vtype), -2.0, None)}


# ---------------------------------------------------------------------------
# Constraint keys, glued names, repeated sections, NaN, removed variables


@pytest.mark.parametrize("key", ["row-1", "a+b", "c*1", "c^2", "c<1", "c>1", "c=1", "c[1", "c]1", "c\\1"])
def test_writer_refuses_keys_other_readers_misread(key):
    m = mv.Model("k")
    x = m.add_variable("x", Vt.Real)
    m.set_objective(1 * x)
    m.add_constraint(-1 * x <= -2, key)
    with pytest.raises(errors.TranslationError) as info:
        LpTranslator.from_zeltik(m)
    assert str(info.value) == PREFIX + f"LP files cannot carry the constraint key '{key}'"


KEYS_READ_EVERYWHERE = ["c(1)", "c.1", "c#1", "c/1", "c{1}", "c!1", "c,1", "c;1", "c?1", "c@1", "c'1", "c|1",
                        "c~1", "\u00e91"]


def test_keys_other_readers_read_round_trip(tmp_path):
    m = mv.Model("k", mv.Sense.Max)
    x = m.add_variable("x", Vt.Real)
    y = m.add_variable("y", Vt.Integer, lower=-5, upper=5)
    m.set_objective(x + y)
    for i, key in enumerate(KEYS_READ_EVERYWHERE):
        m.add_constraint(1 * x - y <= i + 2, key)
    text = LpTranslator.from_zeltik(m)
    assert describe(LpTranslator.to_zeltik(text)) == describe(m)
    scip = scip_read(text, tmp_path)
    assert sorted(c.name for c in scip.getConss()) == sorted(KEYS_READ_EVERYWHERE)
    # y = 5 and the first row, x - y <= 2, binds: x = 7
    assert scip_optimum(text, tmp_path) == 12


@pytest.mark.parametrize(
    "objective, glued",
    [
        ("x(1) + x(2)", "x("),
        ("x[1] + x[2]", "x["),
        ("x.1 + y", "x."),
        ("y + x1.5", "x1."),
        ("[ 2 x(1) * y ] / 2", "x("),
    ],
)
def test_names_glued_to_brackets_or_points_are_refused(objective, glued, tmp_path):
    text = f"Minimize\n obj: {objective}\nSubject To\n c: y >= 1\nEnd\n"
    with pytest.raises(errors.TranslationError) as info:
        LpTranslator.to_zeltik(text)
    assert str(info.value) == PREFIX + f"cannot read '{glued}': a name directly followed by '{glued[-1]}'"
    if glued[-1] in "(.":
        # other readers take such text for names, not for arithmetic
        scip = scip_read(text, tmp_path)
        names = {v.name for v in scip.getVars()}
        assert names >= {"y"} and names & {"x(1)", "x.1", "x1.5"}


def test_glued_names_in_a_constraint_are_refused():
    with pytest.raises(errors.TranslationError, match="cannot read 'x\\(': a name directly followed by '\\('"):
        LpTranslator.to_zeltik("Minimize\n obj: y\nSubject To\n c: x(1) + y >= 1\nEnd\n")


REPEATED = ("Minimize\n obj: x + y\nSubject To\n c1: x + y >= 0\nBounds\n x >= 2\nGenerals\n x\n"
            "Bounds\n y >= 3\nEnd\n")


@pytest.mark.parametrize(
    "text, optimum",
    [
        (REPEATED, 5),
        # a second constraints header under other spellings
        ("Minimize\n obj: x + y\nSubject To\n c1: x >= 2\nBounds\n x <= 9\nst\n c2: y >= 3\nEnd\n", 5),
        ("Minimize\n obj: x + y\nSubject To\n c1: x >= 2\nSUCH THAT\n c2: y >= 3\nEnd\n", 5),
        # types across repeated type headers
        ("Minimize\n obj: - x - y - z - w\nSubject To\n c1: x + y + z + w <= 4.5\nBounds\n z <= 1.5\n w <= 2.5\n"
         "Binaries\n x\nGenerals\n z\nBinary\n y\ngen\n w\nEnd\n", -4),
        # one side per line across the repeats: the later line for a side replaces
        ("Maximize\n obj: x\nSubject To\n c1: x <= 100\nBounds\n x <= 4\n x >= 1\nBounds\n x <= 3\nEnd\n", 3),
    ],
)
def test_repeated_section_headers_continue_their_section(text, optimum, tmp_path):
    assert scip_optimum(text, tmp_path) == optimum
    m = LpTranslator.to_zeltik(text)
    assert domains(m) == scip_domains(scip_read(text, tmp_path))
    assert scip_optimum(LpTranslator.from_zeltik(m), tmp_path) == optimum


def test_repeated_headers_keep_constraints_and_bounds():
    m = LpTranslator.to_zeltik(REPEATED)
    assert describe(m)["variables"] == {"x": (str(Vt.Integer), 2.0, None), "y": (str(Vt.Real), 3.0, None)}
    m = LpTranslator.to_zeltik("Minimize\n x\nSubject To\n a: x <= 1\nSubject To\n b: x <= 2\n")
    assert [k for k, _ in m.constraints.items()] == ["a", "b"]


def nan_rhs():
    m = mv.Model("n")
    x = m.add_variable("x", Vt.Real)
    m.set_objective(1 * x)
    m.add_constraint(1 * x <= float("nan"), "c")
    return m


def nan_bound(side):
    def build():
        m = mv.Model("n")
        x = m.add_variable("x", Vt.Real, **{side: float("nan")}, **({"upper": 5} if side == "lower" else {}))
        m.set_objective(1 * x)
        return m

    return build


def nan_bound_unused():
    m = nan_bound("upper")()
    y = m.add_variable("y", Vt.Real)
    m.set_objective(1 * y)
    return m


@pytest.mark.parametrize(
    "build, msg",
    [
        (nan_rhs, "LP files cannot carry the right-hand side NaN of constraint 'c'"),
        (nan_bound("lower"), "LP files cannot carry the lower bound NaN of variable 'x'"),
        (nan_bound("upper"), "LP files cannot carry the upper bound NaN of variable 'x'"),
        (nan_bound_unused, "LP files cannot carry the upper bound NaN of variable 'x'"),
    ],
    ids=["rhs", "lower", "upper", "unused"],
)
def test_writer_refuses_nan_right_sides_and_bounds(build, msg):
    with pytest.raises(errors.TranslationError) as info:
        LpTranslator.from_zeltik(build())
    assert str(info.value) == PREFIX + msg


def ghost_in_objective():
    m = mv.Model("m")
    a, b, c = (m.add_variable(n) for n in "abc")
    e = a + b - 2 * c
    m.substitute(c, b)
    m.substitute(a, b)
    m.set_objective(e)
    return m, 0


def ghost_in_constraint():
    m = mv.Model("m")
    a, b = (m.add_variable(n, Vt.Real) for n in "ab")
    lhs = 2 * a * b + b
    m.substitute(a, b)
    m.set_objective(1 * b)
    m.add_constraint(lhs <= 3, "c")
    return m, 0


def ghost_quadratic_in_objective():
    m = mv.Model("m")
    a, b, c = (m.add_variable(n, Vt.Integer, lower=0, upper=3) for n in "abc")
    e = a + b * c
    m.substitute(c, a)
    m.set_objective(e)
    return m, 2


@pytest.mark.parametrize("build", [ghost_in_objective, ghost_in_constraint, ghost_quadratic_in_objective])
def test_terms_of_removed_variables_are_refused(build):
    m, gid = build()
    printed, data = str(m), m.encode()
    msg = PREFIX + f"LP files cannot carry a term of a removed variable (id {gid})"
    with pytest.raises(errors.TranslationError) as info:
        LpTranslator.from_zeltik(m)
    assert str(info.value) == msg
    if pytest.importorskip("dimod"):
        with pytest.raises(errors.TranslationError) as info:
            mv.translator.CqmTranslator.from_zeltik(m)
        assert str(info.value) == msg
    # the model itself is left as it was
    assert str(m) == printed and m.encode() == data


# ---------------------------------------------------------------------------
# Texts SCIP and HiGHS read as this package means them: left-side constants,
# "] / 2.0", keyword labels, "Bound", wrong-side infinities, blanks before a
# label's colon, constraints without an objective.


def highs_solved(text, tmp_path):
    """HiGHS's reading of an LP text, solved: (status, objective, rows name -> (lower, upper), columns
    name -> (lower, upper)); None when HiGHS refuses the file."""
    import highspy

    path = tmp_path / f"highs{len(list(tmp_path.iterdir()))}.lp"
    path.write_text(text)
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    if h.readModel(str(path)) != highspy.HighsStatus.kOk:
        return None
    h.run()
    lp = h.getLp()

    def finite(b):
        return None if math.isinf(b) else b

    rows = {n: (finite(lo), finite(up)) for n, lo, up in zip(lp.row_names_, lp.row_lower_, lp.row_upper_)}
    cols = {n: (finite(lo), finite(up)) for n, lo, up in zip(lp.col_names_, lp.col_lower_, lp.col_upper_)}
    status = h.modelStatusToString(h.getModelStatus())
    return status, h.getInfo().objective_function_value, rows, cols


def scip_status(text, tmp_path):
    """SCIP's status and optimum (None unless optimal) of an LP text."""
    s = scip_read(text, tmp_path)
    s.optimize()
    return s.getStatus(), s.getObjVal() if s.getStatus() == "optimal" else None


def brute_force(m, values):
    """The best feasible objective of m over every assignment (values: name -> candidate values), or None."""
    import itertools

    names = list(values)
    rows = [dict(zip(names, vs)) for vs in itertools.product(*values.values())]
    sol = m.evaluate(mv.Solution.from_dicts(rows, env=m.environment))
    best = sol.best()  # None when no row is feasible
    return None if best is None else best.obj_value


def substituted():
    """k: a + c <= 4 with c replaced by the constant 1: the left side holds + 1."""
    m = mv.Model("g", mv.Sense.Max)
    a = m.add_variable("a", Vt.Integer, lower=0, upper=5)
    c = m.add_variable("c", Vt.Integer, lower=0, upper=5)
    m.set_objective(1 * a)
    m.add_constraint(a + c <= 4, "k")
    m.substitute(c, mv.Expression.const(1.0, m.environment))
    return m, {"a": range(6)}, " k: 1 a <= 3\n"


def spins_through_binary_spin():
    """bal: s0 + s1 + s2 + s3 == 0 over spins, made binary: the left side holds a constant."""
    m = mv.Model("s")
    s = [m.add_variable(f"s{i}", Vt.Spin) for i in range(4)]
    m.set_objective(s[0] + 2 * s[1] + 3 * s[2] + 4 * s[3])
    m.add_constraint(s[0] + s[1] + s[2] + s[3] == 0, "bal")
    assert brute_force(m, {f"s{i}": (-1, 1) for i in range(4)}) == -4
    ir = mv.transformations.PassManager([mv.transformations.BinarySpinPass(Vt.Binary, None)]).run(m)
    out = ir.model
    assert out.constraints["bal"].lhs.get_offset() != 0
    return out, {v.name: (0, 1) for v in out.variables()}, None


def only_a_constant():
    """only_c: c >= 2 with c replaced by 1: no variable left, and no value satisfies it."""
    m = mv.Model("o", mv.Sense.Max)
    a = m.add_variable("a", Vt.Integer, lower=0, upper=5)
    c = m.add_variable("c", Vt.Integer, lower=0, upper=5)
    m.set_objective(1 * a)
    m.add_constraint(1 * c >= 2, "only_c")
    m.substitute(c, mv.Expression.const(1.0, m.environment))
    return m, {"a": range(6)}, " only_c:  >= 1\n"


def quadratic_with_a_constant():
    m = mv.Model("q")
    x, y = (m.add_variable(n, Vt.Integer, lower=0, upper=3) for n in "xy")
    z = m.add_variable("z", Vt.Integer, lower=0, upper=3)
    m.set_objective(-1 * x - y)
    m.add_constraint(x * y + x + z <= 5, "q")
    m.substitute(z, mv.Expression.const(-2.5, m.environment))
    return m, {"x": range(4), "y": range(4)}, " q: [ 1 x * y ] +  1 x <= 7.5\n"


@pytest.mark.parametrize("build", [substituted, spins_through_binary_spin, only_a_constant,
                                   quadratic_with_a_constant])
def test_left_side_constants_are_written_on_the_right(build, tmp_path):
    m, values, line = build()
    text = LpTranslator.from_zeltik(m)
    if line is not None:
        assert line in text
    want = brute_force(m, values)
    scip = scip_status(text, tmp_path)
    if want is None:
        assert scip[0] == "infeasible"
    else:
        assert scip == ("optimal", pytest.approx(want))
    if build is not quadratic_with_a_constant:  # HiGHS takes no quadratic rows
        status, objective, _, _ = highs_solved(text, tmp_path)
        assert status == ("Infeasible" if want is None else "Optimal")
        if want is not None:
            assert objective == pytest.approx(want)
    # Read back here: the same constraints, the constant on the right; text written again is the same.
    back = LpTranslator.to_zeltik(text)
    for key, c in m.constraints.items():
        b = back.constraints[key]
        assert terms(b.lhs) == [t for t in terms(c.lhs) if t[0]]
        assert b.rhs == c.rhs - c.lhs.get_offset() and str(b.comparator) == str(c.comparator)
    assert brute_force(back, values) == want
    assert LpTranslator.from_zeltik(back) == text


def test_left_side_constant_that_overflows_the_right_side_is_refused():
    m = mv.Model("o")
    x, y = m.add_variable("x", Vt.Real), m.add_variable("y", Vt.Real)
    m.set_objective(1 * x)
    m.add_constraint(x + y <= 1e308, "c")
    m.substitute(y, mv.Expression.const(-1e308, m.environment))
    with pytest.raises(errors.TranslationError) as info:
        LpTranslator.from_zeltik(m)
    assert str(info.value) == PREFIX + "LP files cannot carry the constraint 'c': its right-hand side less its constant is inf"


@pytest.mark.parametrize("divisor", ["/ 2.0", "/ 2.00", "/2", "/  2.", "/ 2e0"])
def test_quadratic_group_halved_by_two_in_any_spelling(divisor, tmp_path):
    # x^2 - 2 x is least at x = 1
    text = f"Minimize\n obj: [ 2 x * x ] {divisor} - 2 x\nSubject To\n c: x <= 5\nEnd\n"
    m = LpTranslator.to_zeltik(text)
    assert terms(m.objective) == [(("x",), -2.0), (("x", "x"), 1.0)]
    assert scip_status(text, tmp_path) == ("optimal", pytest.approx(-1))
    status, objective, _, _ = highs_solved(text, tmp_path)
    assert (status, objective) == ("Optimal", pytest.approx(-1))


@pytest.mark.parametrize("divisor", ["/ 20", "/ 25", "/2.5", "/ 4", "/ 1", "/ .2"])
def test_quadratic_group_divided_by_another_number_is_refused(divisor):
    with pytest.raises(errors.TranslationError) as info:
        LpTranslator.to_zeltik(f"Minimize\n obj: [ 2 x * y ] {divisor} + x\nEnd\n")
    assert str(info.value) == PREFIX + f"cannot read '] {divisor}': a bracket group can only be divided by 2"


KEYWORD_LABELS = ["end", "END", "st", "bounds", "bound", "bin", "binary", "gen", "general", "min", "max", "semi",
                  "sos", "free", "subject"]


@pytest.mark.parametrize("label", KEYWORD_LABELS)
@pytest.mark.parametrize("blank", ["", " ", "\t"])
def test_keyword_followed_by_a_colon_is_a_constraint_label(label, blank, tmp_path):
    text = (f"Maximize\n obj: x + y\nSubject To\n c1: x + y <= 10\n{label}{blank}: x <= 0.25\nc3: y <= 1\n"
            "Bounds\n y <= 4\nGenerals\n y\nEnd\n")
    m = LpTranslator.to_zeltik(text)
    assert [k for k, _ in m.constraints.items()] == ["c1", label, "c3"]
    assert describe(m)["variables"]["y"] == (str(Vt.Integer), 0.0, 4.0)
    assert scip_status(text, tmp_path) == ("optimal", pytest.approx(1.25))
    status, objective, rows, _ = highs_solved(text, tmp_path)
    assert (status, objective) == ("Optimal", pytest.approx(1.25))
    assert list(rows) == ["c1", label, "c3"]
    # written back, SCIP reads the same optimum
    assert scip_status(LpTranslator.from_zeltik(m), tmp_path) == ("optimal", pytest.approx(1.25))


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_pulp_constraint_named_end(tmp_path):
    pulp = pytest.importorskip("pulp")
    prob = pulp.LpProblem("p", pulp.LpMaximize)
    x = pulp_variable(prob, "x", lowBound=0)
    y = pulp_variable(prob, "y", lowBound=0, upBound=4, cat="Integer")
    prob += x + y, "obj"
    prob += x + y <= 10, "c1"
    prob += x <= 0.25, "end"
    prob += y <= 1, "c3"
    path = tmp_path / "end.lp"
    prob.writeLP(str(path))
    assert "\nend: " in path.read_text()
    m = LpTranslator.to_zeltik(path)
    assert sorted(k for k, _ in m.constraints.items()) == ["c1", "c3", "end"]
    assert describe(m)["variables"]["y"] == (str(Vt.Integer), 0.0, 4.0)
    text = path.read_text()
    assert scip_status(text, tmp_path) == ("optimal", pytest.approx(1.25))
    assert highs_solved(text, tmp_path)[1] == pytest.approx(1.25)
    assert scip_status(LpTranslator.from_zeltik(m), tmp_path) == ("optimal", pytest.approx(1.25))


@pytest.mark.parametrize(
    "text",
    [
        # PuLP: the objective's label in column 0
        "Maximize\nend: x + y\nSubject To\nc1: x + y <= 2\nc2: x <= 0.5\nEnd\n",
        # Pyomo: the label alone on its line, the terms below
        "max \nend:\n+1 x\n+1 y\n\ns.t.\n\nc_u_c1_:\n+1 x\n+1 y\n<= 2\n\nc_u_c2_:\n+1 x\n<= 0.5\n\nend\n",
        # other keywords as objective labels
        "Maximize\nmin: x + y\nSubject To\nc1: x + y <= 2\nEnd\n",
        "Maximize\nBounds : x + y\nSubject To\nc1: x + y <= 2\nEnd\n",
    ],
    ids=["pulp", "pyomo", "min", "bounds"],
)
def test_keyword_followed_by_a_colon_is_an_objective_label(text, tmp_path):
    m = LpTranslator.to_zeltik(text)
    assert str(m.sense) == str(mv.Sense.Max)
    assert terms(m.objective) == [(("x",), 1.0), (("y",), 1.0)]
    assert scip_status(text, tmp_path) == ("optimal", pytest.approx(2))
    assert highs_solved(text, tmp_path)[:2] == ("Optimal", pytest.approx(2))
    assert brute_force(m, {"x": [0, 0.5], "y": [0, 1.5, 2]}) == 2


@pytest.mark.parametrize("header", ["Bound", "bound", "BOUND", "Bounds"])
def test_singular_bound_header_starts_the_bounds_section(header, tmp_path):
    text = (f"Maximize\n obj: x + y\nSubject To\n c: x + y <= 4.5\nGenerals\n y\n{header}\n x free\n x <= 0.5\n"
            "End\n")
    m = LpTranslator.to_zeltik(text)
    assert describe(m)["variables"] == {"x": (str(Vt.Real), None, 0.5), "y": (str(Vt.Integer), 0.0, None)}
    assert domains(m) == scip_domains(scip_read(text, tmp_path))
    assert scip_status(text, tmp_path) == ("optimal", pytest.approx(4.5))
    status, objective, _, cols = highs_solved(text, tmp_path)
    assert (status, objective) == ("Optimal", pytest.approx(4.5))
    assert cols == {"x": (None, 0.5), "y": (0.0, None)}


@pytest.mark.parametrize("line", ["x >= inf", "x >= +infinity", "x >= Inf", "x >= 1e999", "x <= -inf",
                                  "x <= -infinity", "x = inf", "x = -inf", "inf <= x", "+inf <= x <= inf",
                                  "-inf <= x <= -inf", "1e999 <= x <= 5"])
def test_infinity_on_the_wrong_side_of_a_bound_is_refused(line, tmp_path):
    text = f"Minimize\n obj: x\nSubject To\n c: x >= -5\nBounds\n {line}\nEnd\n"
    with pytest.raises(errors.TranslationError) as info:
        LpTranslator.to_zeltik(text)
    assert str(info.value) == PREFIX + f"infinite bound on the wrong side: {line}"
    assert highs_solved(text, tmp_path) is None


@pytest.mark.parametrize("line, lower, upper", [("x >= -inf", None, None), ("x <= inf", 0.0, None),
                                                ("-inf <= x <= inf", None, None), ("-infinity <= x", None, None)])
def test_infinity_on_its_own_side_of_a_bound_reads_as_before(line, lower, upper, tmp_path):
    text = f"Minimize\n obj: x\nSubject To\n c: x >= -5\nBounds\n {line}\nEnd\n"
    m = LpTranslator.to_zeltik(text)
    assert describe(m)["variables"] == {"x": (str(Vt.Real), lower, upper)}
    assert domains(m) == scip_domains(scip_read(text, tmp_path))
    assert highs_solved(text, tmp_path)[3] == {"x": (lower, upper)}


def test_blanks_before_a_label_colon_are_not_part_of_the_key(tmp_path):
    text = "Minimize\n obj: x + y\nSubject To\nc1 : x >= 1\n c2\t: y >= 2\n c3 \t : x + y >= 4\nEnd\n"
    m = LpTranslator.to_zeltik(text)
    assert [k for k, _ in m.constraints.items()] == ["c1", "c2", "c3"]
    assert [c.name for _, c in m.constraints.items()] == ["c1", "c2", "c3"]
    assert highs_solved(text, tmp_path)[:3] == ("Optimal", pytest.approx(4), {"c1": (1, None), "c2": (2, None),
                                                                              "c3": (4, None)})
    written = LpTranslator.from_zeltik(m)
    assert " c1: 1 x >= 1\n" in written
    assert scip_status(written, tmp_path) == scip_status(text, tmp_path) == ("optimal", pytest.approx(4))


@pytest.mark.parametrize("before", ["", "\n\n", "\\ a comment\n", "\\ Model feas\n  \n"])
@pytest.mark.parametrize("header", ["Subject To", "st", "s.t."])
def test_constraints_without_an_objective_minimise_zero(before, header, tmp_path):
    text = f"{before}{header}\n c: x + y >= 1\n d: x - y <= 3\nBounds\n x <= 4\nEnd\n"
    m = LpTranslator.to_zeltik(text)
    assert str(m.sense) == str(mv.Sense.Min) and terms(m.objective) == []
    assert list(describe(m)["constraints"]) == ["c", "d"]
    assert describe(m)["variables"] == {"x": (str(Vt.Real), 0.0, 4.0), "y": (str(Vt.Real), 0.0, None)}
    assert scip_status(text, tmp_path) == ("optimal", 0)
    assert highs_solved(text, tmp_path)[:2] == ("Optimal", 0)
    assert describe(LpTranslator.to_zeltik(LpTranslator.from_zeltik(m))) == describe(m)


@pytest.mark.parametrize("text", ["modle.lp", "\\ only a comment\n", "x + y\n", "x + y\nSubject To\n c: x >= 1\n",
                                  "Bounds\n x <= 4\nSubject To\n c: x >= 1\n", "\n"])
def test_text_without_an_objective_or_leading_constraints_header_is_refused(text):
    with pytest.raises(errors.TranslationError) as info:
        LpTranslator.to_zeltik(text)
    assert str(info.value) == PREFIX + "must have an objective in model"


def large_rows_text(rng, n, tail_error=None):
    """Rows enough for megabytes of text, with the bounds and types after them."""
    rows = [f" c{r}: " + " + ".join(f"{rng.randint(1, 9)} x{rng.randrange(n)}" for _ in range(6))
            + f" <= {rng.randint(0, 50)}\n" for r in range(n)]
    if tail_error:
        rows.append(tail_error)
    return ("Minimize\n obj: x0 + 2 x1\nSubject To\n" + "".join(rows) + "Bounds\n"
            + "".join(f" 0 <= x{i} <= 10\n" for i in range(0, n, 3)) + "Generals\n"
            + "\n".join(" ".join(f"x{i}" for i in range(k, min(n, k + 10))) for k in range(0, n, 20)) + "\nEnd\n")


@pytest.mark.parametrize("tail_error, message", [
    (None, None),
    (" last: x1 + x2 <= y\n", "cannot convert rhs to f64: y"),
    (" c7: x1 <= 1\n", "duplicate constraint name used: c7"),
    (" last: x1 + x2\n", "malformed constraint: last"),
])
def test_a_large_file_reads_as_its_text(tmp_path, tail_error, message):
    # A file is read with its pages let go of as the rows go by.
    text = large_rows_text(random.Random(5), 40_000, tail_error)
    assert len(text) > 3_000_000
    p = tmp_path / "large.lp"
    p.write_text(text)
    if message is None:
        a, b = LpTranslator.to_zeltik(p), LpTranslator.to_zeltik(text)
        assert a.num_constraints == 40_000
        written = LpTranslator.from_zeltik(b)
        assert LpTranslator.from_zeltik(a) == written
        assert LpTranslator.from_zeltik(LpTranslator.to_zeltik(str(p))) == written
        return
    for source in (p, str(p), text):
        with pytest.raises(errors.TranslationError) as e:
            LpTranslator.to_zeltik(source)
        assert str(e.value) == "error encountered during translation: " + message


def test_names_about_eight_bytes_long_are_one_variable_each():
    # a name of up to 8 bytes is kept in its lookup slot, a longer one apart:
    # names on both sides, some alike but for the last byte, met again and again
    stems = ["a", "ab", "abcdefg", "abcdefgh", "abcdefghi", "abcdefgh_", "q" * 8, "q" * 9, "q" * 16, "Q" * 30]
    names = [s + t for s in stems for t in ("", "x", "y", "1")]
    declared = names[::3]
    rng = random.Random(8)
    rows = [rng.sample(names, 4) for _ in range(60)]
    text = ("Minimize\n " + " + ".join(names[:5]) + "\nSubject To\n" +
            "".join(f" c{k}: " + " + ".join(f"{j + 1} {n}" for j, n in enumerate(r)) + " <= 1\n" for k, r in enumerate(rows))
            + "Generals\n " + " ".join(declared) + "\nEnd\n")
    m = LpTranslator.to_zeltik(text)
    got = describe(m)
    assert sorted(got["variables"]) == sorted(names)
    assert [v.name for v in m.variables()][:len(declared)] == declared
    for k, r in enumerate(rows):
        assert got["constraints"][f"c{k}"][0] == sorted(((n,), float(j + 1)) for j, n in enumerate(r))


# ---------------------------------------------------------------------------
# A file reads as its text does, wherever its lines fall on the read buffer's pages

SECTIONS = {
    "objective": "Minimize\n obj: x + 2 y\n - z + b + n\n",
    "objective-header": "Minimize obj: x + 2 y - z + b + n\n",
    "constraints": "Subject To\n c0: x + y <= 7\n c1: x - z\n >= -3\n",
    "constraints-header": "Subject To c1: x - z >= -3\n",
    "bounds": "Bounds\n x <= 10\n -1 <= z <= 4\n",
    "general": "General\n n\n",
    "binary": "Binary\n b\n",
}
TAIL = "End\n" + ("\\" + "-" * 99 + "\n") * 45  # over a page after the last section


def lp_text(last, ws, bad=False):
    """Every section, the one named last at the end with ws after its last line's text."""
    body = "".join(t for k, t in SECTIONS.items()
                   if k not in (last, last.removesuffix("-header")) and not k.endswith("-header"))
    lines = SECTIONS[last].rstrip("\n").split("\n")
    if bad:
        lines[-1] += " 8"
    return body + "\n".join(lines) + ws + "\n" + TAIL


def outcome(arg):
    try:
        return LpTranslator.to_zeltik(arg).encode()
    except errors.TranslationError as e:
        return str(e)


def assert_roads_agree(path, text):
    path.write_bytes(text.encode())
    from_text = outcome(text)
    assert outcome(path) == from_text
    return from_text


@pytest.mark.parametrize("last", SECTIONS)
@pytest.mark.parametrize("ws", [" " * 9000, "\t" * 9000, "\r" * 9000, " \t\r" * 3000, " \t\r" * 3000 + "\r"])
def test_read_file_trailing_white_space_past_pages(tmp_path, last, ws):
    # runs longer than two pages hold a whole page wherever the buffer starts
    path = tmp_path / "m.lp"
    assert assert_roads_agree(path, lp_text(last, ws)) == outcome(lp_text(last, ""))
    bad = assert_roads_agree(path, lp_text(last, ws, bad=True))
    assert bad == outcome(lp_text(last, "", bad=True))
