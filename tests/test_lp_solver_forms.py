"""LP texts as HiGHS reads them: bound and row forms both solvers take, and
section keywords that never become variables.

Each reading is compared with HiGHS's (highspy's readModel) in one canonical
form: sense, variables with kind and bounds, objective, rows.
"""

import math
import random

import pytest

import morvane as mv
from morvane import errors

LpTranslator = mv.translator.LpTranslator
Vt = mv.Vtype
PREFIX = "error encountered during translation: "
INF = math.inf


def side(b, default):
    return default if isinstance(b, mv.Unbounded) else float(b)


def linear(expr):
    out = {v.name: c for v, c in expr.linear_items() if c != 0}
    assert not list(expr.quadratic_items())
    return out


def canonical(m):
    """This package's reading: (sense, {name: (kind, lower, upper)}, (objective, offset), {row: (terms, lo, up)})."""
    variables = {}
    for v in m.variables():
        kind = "real" if v.vtype == Vt.Real else "int"
        variables[v.name] = (kind, side(v.bounds.lower, -INF), side(v.bounds.upper, INF))
    rows = {}
    for name, c in m.constraints.items():
        lo, up = {"<=": (-INF, c.rhs), ">=": (c.rhs, INF), "==": (c.rhs, c.rhs)}[str(c.comparator)]
        rows[name] = (linear(c.lhs), lo, up)
    sense = "max" if m.sense == mv.Sense.Max else "min"
    return sense, variables, (linear(m.objective), m.objective.get_offset()), rows


def highs_canonical(path):
    """HiGHS's reading of the file at path in the form of canonical(), or None when it refuses it."""
    highspy = pytest.importorskip("highspy")
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    if h.readModel(str(path)) != highspy.HighsStatus.kOk:
        return None
    lp = h.getLp()
    names = list(lp.col_names_)
    integral = list(lp.integrality_) or [highspy.HighsVarType.kContinuous] * len(names)
    variables = {n: ("int" if t == highspy.HighsVarType.kInteger else "real", lo, up)
                 for n, t, lo, up in zip(names, integral, lp.col_lower_, lp.col_upper_)}
    objective = {n: c for n, c in zip(names, lp.col_cost_) if c != 0}
    a = lp.a_matrix_
    row_terms = [{} for _ in range(lp.num_row_)]
    starts, index, value = list(a.start_), list(a.index_), list(a.value_)
    colwise = a.format_ == highspy.MatrixFormat.kColwise
    for k in range(len(starts) - 1):
        for p in range(starts[k], starts[k + 1]):
            r, col = (index[p], k) if colwise else (k, index[p])
            if value[p] != 0:
                row_terms[r][names[col]] = value[p]
    rows = {n: (t, lo, up) for n, t, lo, up in zip(lp.row_names_, row_terms, lp.row_lower_, lp.row_upper_)}
    sense = "max" if lp.sense_ == highspy.ObjSense.kMaximize else "min"
    return sense, variables, (objective, lp.offset_), rows


def both_roads(text, path):
    """The reading of text from a str and from a path: the same model, or the same error text."""
    path.write_text(text)
    outcomes = []
    for arg in (text, path):
        try:
            outcomes.append(LpTranslator.to_zeltik(arg))
        except errors.TranslationError as e:
            outcomes.append(str(e))
    a, b = outcomes
    if isinstance(a, str):
        assert a == b
        return a
    assert not isinstance(b, str) and a.equal_contents(b)
    assert [v.name for v in a.variables()] == [v.name for v in b.variables()]
    return a


def x_bounded(line):
    return f"Minimize\n obj: x\nBounds\n {line}\nEnd\n"


def x_row(row, header="Subject To"):
    return f"Minimize\n obj: x + y\n{header}\n {row}\nEnd\n"


X = lambda lo, up: {"x": ("real", lo, up)}  # noqa: E731
XY = {"x": ("real", 0.0, INF), "y": ("real", 0.0, INF)}


@pytest.mark.parametrize(
    "text, variables, rows",
    [
        (x_bounded("3 >= x"), X(0.0, 3.0), {}),
        (x_bounded("3 >= x >= -1"), X(-1.0, 3.0), {}),
        (x_bounded("3 = x"), X(3.0, 3.0), {}),
        (x_bounded("-2.5 = x"), X(-2.5, -2.5), {}),
        (x_bounded("x<=3"), X(0.0, 3.0), {}),
        (x_bounded("x>=-1"), X(-1.0, INF), {}),
        (x_bounded("x=3"), X(3.0, 3.0), {}),
        (x_bounded("-1<=x<=3"), X(-1.0, 3.0), {}),
        (x_bounded("3>=x>=-1"), X(-1.0, 3.0), {}),
        (x_bounded("3>= x"), X(0.0, 3.0), {}),
        (x_bounded("inf >= x >= -inf"), X(-INF, INF), {}),
        (x_bounded("3 >=\tx"), X(0.0, 3.0), {}),
        (x_row("c: x + y >= - 1"), XY, {"c": ({"x": 1.0, "y": 1.0}, -1.0, INF)}),
        (x_row("c: x + y <= + 2.5"), XY, {"c": ({"x": 1.0, "y": 1.0}, -INF, 2.5)}),
        (x_row("c: x + y = -\t4"), XY, {"c": ({"x": 1.0, "y": 1.0}, -4.0, -4.0)}),
        (x_row("c: x + y >= -\n 1e1"), XY, {"c": ({"x": 1.0, "y": 1.0}, -10.0, INF)}),
        (x_row("c: x + y >= - inf"), XY, {"c": ({"x": 1.0, "y": 1.0}, -INF, INF)}),
        (x_row("c: x + y >= 1", "st."), XY, {"c": ({"x": 1.0, "y": 1.0}, 1.0, INF)}),
        (x_row("c: x + y >= 1", "ST."), XY, {"c": ({"x": 1.0, "y": 1.0}, 1.0, INF)}),
        (x_row("c: x\t+\t2 y >= 1"), XY, {"c": ({"x": 1.0, "y": 2.0}, 1.0, INF)}),
        (x_row("c:\tx -\t3\ty\t<=\t1"), XY, {"c": ({"x": 1.0, "y": -3.0}, -INF, 1.0)}),
        (x_row("c: x + y<=3"), XY, {"c": ({"x": 1.0, "y": 1.0}, -INF, 3.0)}),
        ("Minimize\n obj:\tx\t+\ty\nst.\n c: x +\ty >= - 1\nBounds\n 3 >= x >= -1\n 2 = y\nEnd\n",
         {"x": ("real", -1.0, 3.0), "y": ("real", 2.0, 2.0)}, {"c": ({"x": 1.0, "y": 1.0}, -1.0, INF)}),
    ],
)
def test_forms_both_solvers_read(text, variables, rows, tmp_path):
    m = both_roads(text, tmp_path / "m.lp")
    assert not isinstance(m, str), m
    got = canonical(m)
    assert got[1] == variables and got[3] == rows
    assert got == highs_canonical(tmp_path / "m.lp")
    # written back, the text reads to the same model
    assert LpTranslator.to_zeltik(LpTranslator.from_zeltik(m)).equal_contents(m)


@pytest.mark.parametrize(
    "text, msg, word",
    [
        ("MAX\n BOUNDS\nEnd", "section keyword on an indented line: BOUNDS", "BOUNDS"),
        ("min\n\t-7137.4e-2\n\tEnd", "section keyword on an indented line: End", "End"),
        ("Minimize\n subject to\nEnd", "section keyword on an indented line: subject to", "subject"),
        ("subject to\n\tC2:100E-1 L9 +\nP8<=-64E-1\nGeneral\n Binary\n\tP8\nEND",
         "section keyword on an indented line: Binary", "Binary"),
        ("minimize\r\nintEgErs\r\n bounds\r\ndf4ckt free\r\nEnd", "section keyword on an indented line: bounds", "bounds"),
        ("Minimize\n x\n\tst.\n c: x >= 1\nEnd", "section keyword on an indented line: st.", "st"),
        ("Maximize\n x\nSubject To\n c: x <= 1\n Generals\n x\nEnd", "section keyword on an indented line: Generals",
         "Generals"),
        ("Minimize\n x\nBounds\n x <= 4\n\tfree\nEnd", "section keyword on an indented line: free", "free"),
    ],
)
def test_indented_section_keywords_are_refused(text, msg, word, tmp_path):
    assert both_roads(text, tmp_path / "m.lp") == PREFIX + msg
    # HiGHS takes the word for its keyword: what it reads has no variable of that name
    highs = highs_canonical(tmp_path / "m.lp")
    assert highs is None or word not in highs[1]


@pytest.mark.parametrize(
    "text, msg",
    [
        (x_bounded("x =< 3"), "malformed bound: x =< 3"),
        (x_bounded("x<3"), "malformed bound: x<3"),
        (x_bounded("3 => x"), "malformed bound: 3 => x"),
        (x_bounded("x==3"), "malformed bound: x==3"),
        (x_bounded("3 >= x <= 5"), "malformed bound: 3 >= x <= 5"),
        (x_row("c: x + y < 3"), "malformed constraint: c"),
        (x_row("c: x + y =< 3"), "cannot convert rhs to f64: < 3"),
        (x_row("c: x + y >= - -1"), "cannot convert rhs to f64: - -1"),
        (x_row("c: x + y >= 1 -"), "cannot convert rhs to f64: 1 -"),
        ("minimise\n obj: x\nEnd\n", "must have an objective in model"),
    ],
)
def test_forms_kept_as_they_are(text, msg, tmp_path):
    assert both_roads(text, tmp_path / "m.lp") == PREFIX + msg


# The words the writer refuses as variable names, in mixed cases.
KEYWORDS = ["minimize", "Minimise", "minimum", "MIN", "maximize", "maximise", "Maximum", "max", "subject", "Such",
            "st", "bound", "Bounds", "bin", "binary", "BINARIES", "gen", "general", "Generals", "int", "Integer",
            "integers", "semi", "Semis", "sos", "free", "End", "inf", "Infinity", "nan"]


@pytest.mark.parametrize("word", KEYWORDS)
def test_keywords_never_become_variables(word, tmp_path):
    m = mv.Model("k")
    m.set_objective(3 * m.add_variable(word, Vt.Integer))
    with pytest.raises(errors.TranslationError, match="^" + PREFIX + "LP files cannot carry the variable name '"):
        LpTranslator.from_zeltik(m)
    msg = PREFIX + f"keyword used as a variable name: {word}"
    for text in [f"Minimize\n x + 2 {word}\nEnd\n", f"Minimize\n x\nSubject To\n c: x - {word} >= 1\nEnd\n",
                 f"Minimize\n x\nGenerals\nx {word}\nEnd\n", f"Minimize\n x\nBounds\n -1 <= {word} <= 3\nEnd\n",
                 f"Minimize\n x\nBounds\n x <= 1\n {word}<=3\nEnd\n"]:
        if text.endswith(f" {word}<=3\nEnd\n") and word.lower() not in ("inf", "infinity", "nan"):
            # first on an indented line
            assert both_roads(text, tmp_path / "m.lp") == PREFIX + f"section keyword on an indented line: {word}<=3"
        else:
            assert both_roads(text, tmp_path / "m.lp") == msg, text


def test_labels_and_names_that_begin_like_keywords_still_read(tmp_path):
    text = ("Minimize\n obj: stock + endx + free_x\nSubject To\n bounds: stock + endx >= 1\n c: stock <=\n inf\n"
            "Bounds\n infinity >= endx\n 3 >= free_x\nGenerals\n stock\nEnd\n")
    m = both_roads(text, tmp_path / "m.lp")
    assert canonical(m) == ("min", {"stock": ("int", 0.0, INF), "endx": ("real", 0.0, INF),
                                    "free_x": ("real", 0.0, 3.0)},
                            ({"stock": 1.0, "endx": 1.0, "free_x": 1.0}, 0.0),
                            {"bounds": ({"stock": 1.0, "endx": 1.0}, 1.0, INF), "c": ({"stock": 1.0}, -INF, INF)})


# ---------------------------------------------------------------------------
# Random texts of these forms and ordinary ones, read here and by HiGHS.

NAMES = ["x", "y", "z", "w1", "v_2", "stock", "endx", "Minx", "bins", "free_x"]


def number(rng, signed=True):
    v = rng.choice([str(rng.randint(0, 20)), f"{rng.uniform(0, 50):.{rng.randint(1, 3)}f}",
                    f"{rng.randint(1, 9)}e{rng.randint(-2, 2)}", f"{rng.randint(1, 9)}E+1", ".5"])
    return ("-" + v if rng.random() < 0.3 else v) if signed else v


def blank(rng):
    return rng.choice([" ", " ", "\t", " \t", "  "])


def terms_text(rng, names):
    out = []
    for i, n in enumerate(names):
        coef = rng.choice(["", f"{number(rng, False)}{blank(rng)}"])
        sign = rng.choice(["+", "-"]) if i else rng.choice(["", "-"])
        out.append(f"{sign}{blank(rng) if sign else ''}{coef}{n}")
    return blank(rng).join(out)


def random_text(rng):
    used = rng.sample(NAMES, rng.randint(2, 6))
    lines = [rng.choice(["Minimize", "minimize", "MAX", "Maximize", "min"])]
    objective = terms_text(rng, rng.sample(used, rng.randint(1, len(used))))
    if rng.random() < 0.2:
        objective += f" + {number(rng, False)}"
    lines.append(f" obj:{blank(rng)}{objective}")
    lines.append(rng.choice(["Subject To", "st", "st.", "s.t.", "such that", "ST."]))
    for k in range(rng.randint(1, 4)):
        row = terms_text(rng, rng.sample(used, rng.randint(1, len(used))))
        cmp = rng.choice(["<=", ">=", "="])
        v = number(rng, False)
        rhs = rng.choice([v, "-" + v, f"-{blank(rng)}{v}", f"+{blank(rng)}{v}", f"-\n {v}"])
        sep = rng.choice([" ", "", "\t"])
        lines.append(f" r{k}:{blank(rng)}{row}{sep}{cmp}{sep}{rhs}")
    integers = [n for n in used if rng.random() < 0.3]
    binaries = [n for n in used if n not in integers and rng.random() < 0.2]
    bounds = []
    for n in used:
        if n in binaries or rng.random() < 0.3:
            continue
        lo, up = sorted(rng.sample(range(-9, 30), 2))
        lo, up = str(lo), str(up)
        up_pos = str(rng.randint(1, 30))
        bounds.append(rng.choice([
            f"{n} <= {up_pos}", f"{n}<={up_pos}", f"{up_pos} >= {n}", f"{n} >= {lo}", f"{n}>={lo}", f"{lo} <= {n}",
            f"{lo} <= {n} <= {up}", f"{lo}<={n}<={up}", f"{up} >= {n} >= {lo}", f"{up}>={n}>={lo}",
            f"{n} = {lo}", f"{n}={lo}", f"{lo} = {n}", f"{n} free", f"-inf <= {n} <= {up}", f"inf >= {n}",
        ]))
    if bounds:
        lines.append(rng.choice(["Bounds", "bounds", "Bound"]))
        lines += [rng.choice([" ", "\t", "  "]) + b for b in bounds]
    if integers:
        lines += [rng.choice(["Generals", "General", "gen", "Integers"]), " " + " ".join(integers)]
    if binaries:
        lines += [rng.choice(["Binaries", "Binary", "bin"]), " " + " ".join(binaries)]
    lines.append("End")
    return rng.choice(["\n", "\r\n"]).join(lines) + "\n"


def test_random_texts_read_as_highs_reads_them(tmp_path):
    rng = random.Random(58)
    path = tmp_path / "r.lp"
    for _ in range(200):
        text = random_text(rng)
        path.write_text(text)
        m = LpTranslator.to_zeltik(text)
        assert canonical(m) == highs_canonical(path), text
