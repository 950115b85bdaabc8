
import numpy as np
from morvane._core import translator


def extract(result, timing, env):
    return translator.QctrlTranslator.translate(
        result.get('solution_bitstring', None),
        result.get('solution_bitstring_cost', None),
        result.get('final_bitstring_distribution', None),
        result.get('variables_to_bitstring_index_map', None),
        timing,
        env,
    )
