# morvane.errors is the module morvane._core.errors.
from morvane._core.errors import *
from morvane._core.errors import __all__ as __all__
