"""A max-cut, a maximisation, sampled by simulated annealing from dwave-samplers
through a dimod BQM, and the samples brought back as a Solution of the model.

BqmTranslator.from_zeltik (like QuboTranslator.from_zeltik) takes only a Min
model: a Max model raises ModelSenseNotMinimizeError. So the samples come from a
Min version of the model, with the objective negated, on variables of the same
names; the answer is evaluated against the Max model itself.

Needs dimod and dwave-samplers (both in requirements-dev.txt).
"""

import itertools
import random

from dwave.samplers import SimulatedAnnealingSampler

import morvane as mv
from morvane import transformations as tr
from morvane.translator import BqmTranslator, DwaveTranslator
from morvane.utils import quicksum


def build_model(nodes: int = 12, density: float = 0.4, seed: int = 5) -> mv.Model:
    """Split the nodes of a random graph in two, cutting as many edges as can be."""
    rng = random.Random(seed)
    edges = [(i, j) for i, j in itertools.combinations(range(nodes), 2) if rng.random() < density]
    model = mv.Model("maxcut", mv.Sense.Max)
    side = [model.add_variable(f"side_{i}") for i in range(nodes)]
    # an edge is cut when its ends lie on different sides: x + y - 2xy
    model.set_objective(quicksum(side[i] + side[j] - 2 * side[i] * side[j] for i, j in edges))
    return model


def to_min(model: mv.Model) -> mv.Model:
    """The model brought to Min by the built-in pass (the objective negated)."""
    return tr.PassManager([tr.ChangeSensePass(mv.Sense.Min)]).run(model).model


def to_min_by_hand(model: mv.Model) -> mv.Model:
    """The same without a pass: a Min model with the negated objective, on the
    model's own environment."""
    negated = mv.Model(f"{model.name}-min", env=model.environment)
    negated.set_objective(-model.objective)
    return negated


def main(num_reads: int = 100, seed: int = 11) -> mv.Solution:
    model = build_model()
    bqm = BqmTranslator.from_zeltik(to_min(model))
    assert bqm == BqmTranslator.from_zeltik(to_min_by_hand(model))

    # (dwave-samplers leaves some parameters of sample unannotated)
    sampler = SimulatedAnnealingSampler()
    sample_set = sampler.sample(bqm, num_reads=num_reads, seed=seed)  # pyright: ignore[reportUnknownMemberType]
    # the samples over the model's variables (by name); evaluating them against the
    # Max model gives the cut sizes as objective values, and best() the largest
    # (the raw energies stay those of the Min model: the negated cut sizes)
    solution = model.evaluate(DwaveTranslator.to_zeltik(sample_set, env=model.environment))
    best = solution.best()
    assert best is not None and best.obj_value is not None
    left = [name for name, value in best.sample.to_dict().items() if value == 1]
    print(f"{len(solution)} distinct samples of {num_reads} reads; best cut {best.obj_value:g}, one side: {left}")
    return solution


if __name__ == "__main__":
    main()
