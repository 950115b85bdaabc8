
import numpy as np
from dimod import BinaryQuadraticModel
from morvane._core import translator


def extract(bqm, name):
    if not isinstance(bqm, BinaryQuadraticModel):
        raise TypeError(f'Expected bqm to be of type BQM, received: {type(bqm)}')

    bqm_vars_ser = bqm.variables.to_serializable()
    for v in bqm_vars_ser:
        if not isinstance(v, str):
            raise TypeError(f'All BQM variables have to be of type str, received: {type(v)}')

    # the biases in bulk; unsorted labels keep the positions of the BQM's
    # own variable order, the order of bqm_vars_ser
    linears, (quad_row, quad_col, quads), _ = bqm.to_numpy_vectors(sort_labels=False)

    vartype = bqm.vartype.name
    offset = float(bqm.offset)

    return translator.BqmTranslator.translate(
        bqm_vars_ser,
        offset,
        np.ascontiguousarray(linears, dtype=np.float64),
        np.arange(len(bqm_vars_ser), dtype=np.uint64),
        np.ascontiguousarray(quads, dtype=np.float64),
        np.ascontiguousarray(quad_row, dtype=np.uint64),
        np.ascontiguousarray(quad_col, dtype=np.uint64),
        vartype,
        name,
    )
