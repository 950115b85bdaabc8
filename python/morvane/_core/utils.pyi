# Stubs of morvane._core.utils.
from collections.abc import Iterable

from . import Expression, Variable

__all__ = ["quicksum"]

def quicksum(iterable: Iterable[Expression | Variable | float], start: Expression | None = None) -> Expression: ...
