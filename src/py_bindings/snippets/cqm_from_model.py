
from dimod import ConstrainedQuadraticModel
from dimod import lp as dimod_lp
from morvane._core import translator


def extract(model):
    lp = translator.LpTranslator.from_zeltik(model)
    return dimod_lp.loads(lp)
