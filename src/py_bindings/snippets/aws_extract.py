
import numpy as np
from morvane._core import translator


def extract(aws_result, timing, env):
    (sol_agg, indices, num_occ) = np.unique(aws_result['samples'], return_index=True, return_counts=True, axis=0)
    energies = aws_result['energies']
    sol_agg = sol_agg.astype(np.float64, order='C')
    indices = indices.astype(np.uint64, order='C')
    num_occ = num_occ.astype(np.uint64, order='C')
    energies = energies.astype(np.float64, order='C')
    return translator.AwsTranslator.translate(sol_agg, indices, num_occ, energies, timing, env)
