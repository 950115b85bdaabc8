"""Helpers shared by the test files."""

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
