"""Symbolic optimisation modelling with a compiled core."""

from morvane import _core
from morvane._core import *  # noqa: F401,F403
from morvane._core import errors, translator, transformations, utils  # noqa: F401

__version__ = _core.__version__
__all__ = list(_core.__all__)
