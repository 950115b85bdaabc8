# morvane.utils is the module morvane._core.utils.
from morvane._core.utils import *
from morvane._core.utils import __all__ as __all__
