"""morvane.errors: the names of the submodule errors of morvane._core.

The package registers that submodule itself under this name (see __init__.py),
so `import morvane.errors` gives the very module object and this file is not
run; it is the source beside errors.pyi, and names the same objects when it is.
"""

from morvane import _core

__all__ = list(_core.errors.__all__)
globals().update({_name: getattr(_core.errors, _name) for _name in __all__})
