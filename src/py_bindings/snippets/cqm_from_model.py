from dimod import ConstrainedQuadraticModel
from dimod import lp as dimod_lp
from morvane._core import errors, translator


def _misread(name):
    # dimod's LP reader takes a name beginning with "inf" or "nan" for a number
    return name[:3].lower() in ("inf", "nan")


def extract(model):
    lp = translator.LpTranslator.from_zeltik(model)
    for v in model.variables():
        if _misread(v.name):
            raise errors.TranslationError(
                f"dimod's LP reader cannot read the variable name '{v.name}' (a name beginning with 'inf' or 'nan')")
    return dimod_lp.loads(lp)
