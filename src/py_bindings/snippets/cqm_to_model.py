
from dimod import ConstrainedQuadraticModel
from dimod import lp as dimod_lp
from morvane._core import translator


def extract(cqm):
    if not isinstance(cqm, ConstrainedQuadraticModel):
        raise TypeError(f'Expected cqm to be of type CQM, received: {type(cqm)}')
    cqm_lp = dimod_lp.dumps(cqm)
    return translator.LpTranslator.to_zeltik(cqm_lp)
