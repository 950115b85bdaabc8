"""Scaling rows: ConstraintCollection.decode and Expression.decode of the parts
of scaling_images.py's model (n variables, n sparse constraints), and
Model.substitute of one variable in that model; dimod is the peer where it
has the same task."""

import morvane as mv
from bench_scaling import Row
from scaling_images import cqm, cqm_file, cqm_read, model


def collection_image(n):
    m = model(n)
    return m.constraints.encode(), m.environment


def objective_image(n):
    m = model(n)
    return m.objective.encode(), m.environment


def substitute_setup(n):
    m = model(n)
    return m, m.get_variable("x0"), 1 - m.get_variable("x1")


def cqm_fix_setup(n):
    return cqm(n)


ROWS = [
    Row("ConstraintCollection.decode, n sparse constraints", 4_000, collection_image,
        lambda s: mv.ConstraintCollection.decode(*s),
        peer="dimod CQM.from_file (whole model)", peer_setup=cqm_file, peer_task=cqm_read),
    Row("Expression.decode, n terms", 32_000, objective_image, lambda s: mv.Expression.decode(*s)),
    Row("Model.substitute of one variable, n sparse constraints", 16_000, substitute_setup,
        lambda s: s[0].substitute(s[1], s[2]),
        peer="dimod CQM.fix_variable", peer_setup=cqm_fix_setup, peer_task=lambda c: c.fix_variable("x0", 1)),
]
