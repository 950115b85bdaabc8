
from dimod import BinaryQuadraticModel


def to_bqm(offset, linear, quad, rows, cols, vtype, vars):
    vartype = vtype.upper()
    return BinaryQuadraticModel.from_numpy_vectors(linear, (rows, cols, quad), offset, vartype, variable_order=vars)
