"""morvane.utils: the names of the submodule utils of morvane._core.

The package registers that submodule itself under this name (see __init__.py),
so `import morvane.utils` gives the very module object and this file is not
run; it is the source beside utils.pyi, and names the same objects when it is.
"""

from morvane import _core

__all__ = list(_core.utils.__all__)
globals().update({_name: getattr(_core.utils, _name) for _name in __all__})
