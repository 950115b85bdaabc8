
import numpy as np
from morvane._core import translator


def extract(result, qp, timing, env):
    meas = result[0].data.meas
    counts = meas.get_counts()
    samples = []
    energies = []
    flat_counts = []
    ordering = []
    for n, (bitstring, count) in enumerate(counts.items()):
        sample = []
        for i, b in enumerate(bitstring):
            sample.append(int(b))
            if n == 0:
                ordering.append(env.get_variable(qp.variables[i].name))
        # reverse ordering for correct bitstrings.
        sample = sample[::-1]
        energies.append(float(qp.objective.evaluate(sample)))
        samples.append(sample)
        flat_counts.append(count)
    return translator.IbmTranslator.translate(samples, ordering, energies, flat_counts, timing, env)
