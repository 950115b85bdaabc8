# morvane.translator is the module morvane._core.translator.
from morvane._core.translator import *
from morvane._core.translator import __all__ as __all__
