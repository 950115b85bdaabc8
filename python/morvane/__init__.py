"""Symbolic optimisation modelling with a compiled core."""

import sys

from morvane import _core
from morvane._core import *  # noqa: F401,F403
from morvane._core import errors, translator, transformations, utils  # noqa: F401

# The submodules are importable by the paths users type (morvane.translator, ...)
# as the very module objects of morvane._core.
for _name in ("errors", "translator", "transformations", "utils"):
    sys.modules[f"{__name__}.{_name}"] = getattr(_core, _name)
del _name

__version__ = _core.__version__
__all__ = list(_core.__all__)
