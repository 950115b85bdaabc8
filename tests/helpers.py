"""Helpers shared by the test files."""

import itertools
import operator
import random
from dataclasses import dataclass, field

import morvane as mv
from morvane import Constant, HigherOrder, Linear, Quadratic
from morvane import transformations as tr


def env_id(env):
    """The id an environment shows in its text form."""
    return int(str(env).split("\n")[0].split(" ")[1])


def remove_variable(env, var):
    """Removes var from env (a substitution by a constant in a model of its own)."""
    mv.Model(env=env).substitute(var, mv.Expression.const(0.0, env))


def binary_model(objective=None):
    """A Min model over binary x with objective 3*x + 2."""
    m = mv.Model("m")
    x = m.add_variable("x")
    m.set_objective(3 * x + 2 if objective is None else objective(x))
    return m


def terms(expr, *, sort=False):
    """The terms of expr.items() as [(names, coefficient)], in the order items() gives them.

    With sort=True the names inside each term and the list itself are sorted, so
    that neither the order of variables nor the order of terms matters.
    """
    out = []
    for term, coef in expr.items():
        match term:
            case Constant():
                names = ()
            case Linear(v):
                names = (v.name,)
            case Quadratic(a, b):
                names = (a.name, b.name)
            case HigherOrder(vs):
                names = tuple(v.name for v in vs)
            case _:
                continue
        out.append((tuple(sorted(names)) if sort else names, coef))
    return sorted(out) if sort else out


def coefficients(expr, *, sort_pairs=False):
    """{(): offset, (name,): linear, (name, name): quadratic} from the offset and the
    linear and quadratic items; sort_pairs=True orders the names of each pair."""
    out = {(): expr.get_offset()}
    for v, c in expr.linear_items():
        out[(v.name,)] = c
    for u, v, c in expr.quadratic_items():
        out[tuple(sorted((u.name, v.name))) if sort_pairs else (u.name, v.name)] = c
    return out


def objective_coefficients(model):
    """coefficients() of the model's objective, pairs as the model keeps them."""
    return coefficients(model.objective)


class Analysis(tr.AnalysisPass):
    """An analysis named by its argument, with given requirements and result."""

    def __init__(self, name, requires=(), result=1):
        self._name, self._requires, self.result = name, list(requires), result

    @property
    def name(self):
        return self._name

    @property
    def requires(self):
        return self._requires

    def run(self, model, cache):
        return self.result


def varint(n):
    """The protobuf varint of a non-negative number."""
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


# ---------------------------------------------------------------------------
# Small integer models, built in the package and solved by enumeration here

COMPARE = {"<=": operator.le, ">=": operator.ge, "==": operator.eq}


@dataclass
class SmallModelSpec:
    """A model over variables v0, v1, ... of one vtype, with integer coefficients.

    constraints: (coefficients {i: c}, lhs constant, comparator text, rhs).
    """

    vtype: object
    sense: object
    linear: dict
    quadratic: dict = field(default_factory=dict)
    offset: int = 0
    constraints: list = field(default_factory=list)

    @property
    def values(self):
        return (0, 1) if self.vtype == mv.Vtype.Binary else (-1, 1)

    def objective(self, x):
        return (self.offset + sum(c * x[i] for i, c in self.linear.items())
                + sum(c * x[i] * x[j] for (i, j), c in self.quadratic.items()))

    def feasible(self, x):
        return all(COMPARE[op](k + sum(c * x[i] for i, c in cs.items()), rhs) for cs, k, op, rhs in self.constraints)

    def optimum(self):
        """The best objective value over the feasible assignments."""
        pick = max if self.sense == mv.Sense.Max else min
        n = len(self.linear)
        return pick(self.objective(x) for x in itertools.product(self.values, repeat=n) if self.feasible(x))

    def model(self):
        m = mv.Model("small", sense=self.sense)
        v = [m.add_variable(f"v{i}", self.vtype) for i in range(len(self.linear))]
        obj = self.offset
        for i, c in self.linear.items():
            obj = obj + c * v[i]
        for (i, j), c in self.quadratic.items():
            obj = obj + c * v[i] * v[j]
        m.set_objective(obj)
        for k, (cs, const, op, rhs) in enumerate(self.constraints):
            lhs = const
            for i, c in cs.items():
                lhs = lhs + c * v[i]
            m.add_constraint(COMPARE[op](lhs, rhs), f"c{k}")
        return m

    def at(self, sample):
        """objective and feasibility of a {name: value} sample."""
        x = [sample[f"v{i}"] for i in range(len(self.linear))]
        return self.objective(x), self.feasible(x)


def random_small_model(seed, vtype, sense, constrained, constant):
    """Two to four variables, each with a non-zero linear term (so that every road
    keeps it); constraints hold at a random assignment, so one is feasible. The
    sense plays no part in the draw: both senses get the same model."""
    rng = random.Random(f"{seed} {vtype} {constrained} {constant}")
    n = rng.randint(2, 4)
    nonzero = [c for c in range(-5, 6) if c]
    spec = SmallModelSpec(vtype, sense, {i: rng.choice(nonzero) for i in range(n)})
    spec.quadratic = {(i, j): rng.choice(nonzero) for i, j in itertools.combinations(range(n), 2) if rng.random() < 0.6}
    spec.offset = rng.choice(nonzero) if constant else 0
    if constrained:
        witness = [rng.choice(spec.values) for _ in range(n)]
        for _ in range(rng.randint(1, 2)):
            cs = {i: rng.choice(nonzero) for i in rng.sample(range(n), rng.randint(1, n))}
            const = rng.choice(nonzero) if constant else 0
            op = rng.choice(list(COMPARE))
            at_witness = const + sum(c * witness[i] for i, c in cs.items())
            rhs = at_witness + {"<=": rng.randint(0, 2), ">=": -rng.randint(0, 2), "==": 0}[op]
            spec.constraints.append((cs, const, op, rhs))
    return spec
