"""Model images: hash(model), Model.encode / decode and pickling of a model of
n variables and n sparse constraints (two terms each); dimod's CQM to_file /
from_file on the same model is the peer."""

import pickle

import morvane as mv
from bench_scaling import Row


def model(n):
    m = mv.Model("img")
    xs = [m.add_variable(f"x{i}") for i in range(n)]
    m.objective = mv.utils.quicksum(float(i % 7 + 1) * x for i, x in enumerate(xs))
    for i in range(n):
        m.add_constraint(xs[i] + 2.0 * xs[(i + 1) % n] <= 2.0, f"c{i}")
    return m


def cqm(n):
    import dimod

    c = dimod.ConstrainedQuadraticModel()
    c.add_variables("BINARY", [f"x{i}" for i in range(n)])
    c.set_objective([(f"x{i}", float(i % 7 + 1)) for i in range(n)])
    for i in range(n):
        c.add_constraint_from_iterable([(f"x{i}", 1.0), (f"x{(i + 1) % n}", 2.0)], "<=", 2.0, label=f"c{i}")
    return c


def cqm_file(n):
    c = cqm(n)
    return c.to_file()


def cqm_read(f):
    import dimod

    f.seek(0)
    dimod.ConstrainedQuadraticModel.from_file(f)


ROWS = [
    Row("hash(model), n vars + n sparse constraints", 16_000, model, hash),
    Row("Model.encode, n vars + n sparse constraints", 4_000, model, lambda m: m.encode(),
        peer="dimod CQM.to_file", peer_setup=cqm, peer_task=lambda c: c.to_file()),
    Row("Model.decode, n vars + n sparse constraints", 4_000, lambda n: model(n).encode(), mv.Model.decode,
        peer="dimod CQM.from_file", peer_setup=cqm_file, peer_task=cqm_read),
    Row("pickle round trip of the model", 4_000, model, lambda m: pickle.loads(pickle.dumps(m)),
        peer="dimod CQM to_file + from_file", peer_setup=cqm,
        peer_task=lambda c: cqm_read(c.to_file())),
]
