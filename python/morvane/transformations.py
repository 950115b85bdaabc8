"""morvane.transformations: the names of the submodule transformations of morvane._core.

The package registers that submodule itself under this name (see __init__.py),
so `import morvane.transformations` gives the very module object and this file is not
run; it is the source beside transformations.pyi, and names the same objects when it is.
"""

from morvane import _core

__all__ = list(_core.transformations.__all__)
globals().update({_name: getattr(_core.transformations, _name) for _name in __all__})
