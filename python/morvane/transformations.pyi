# Stubs of morvane.transformations, the submodule transformations of morvane._core
# (registered under this name).
from collections.abc import Callable, Sequence
from typing import Any, ClassVar, TypeAlias, final, type_check_only

from typing_extensions import Self, disjoint_base

from morvane._core import Model, Sense, Solution, Timing, Vtype

__all__ = [
    "AnalysisPass",
    "TransformationPass",
    "Pipeline",
    "MetaAnalysisPass",
    "AnalysisCache",
    "PassManager",
    "ActionType",
    "MaxBias",
    "IR",
    "LogElement",
    "BinarySpinInfo",
    "TransformationOutcome",
    "BasePass",
    "ChangeSensePass",
    "MaxBiasAnalysis",
    "BinarySpinPass",
    "IfElsePass",
]

# Every object a pass manager or a pipeline takes as a pass: instances of the
# three base classes' subclasses, pipelines and the built-in passes.
_AnyPass: TypeAlias = (
    AnalysisPass
    | TransformationPass
    | Pipeline
    | MetaAnalysisPass
    | ChangeSensePass
    | MaxBiasAnalysis
    | BinarySpinPass
    | IfElsePass
)
# What a transformation written in Python returns from run: an outcome, or a
# tuple (model, action) or (model, action, analysis).
_Outcome: TypeAlias = TransformationOutcome | tuple[Model, ActionType] | tuple[Model, ActionType, Any]

@disjoint_base
class BasePass: ...

@disjoint_base
class TransformationPass:
    """Base of transformations written in Python: override name, run and backwards."""

    def __new__(cls, *args: Any, **kwargs: Any) -> Self: ...
    # name (a str) and requires and invalidates (lists or tuples of str) are
    # read-only properties here; a subclass overrides each with a property or a
    # class attribute. Typed Any so that both overrides type-check.
    name: Any
    requires: Any
    invalidates: Any
    def run(self, model: Model, cache: AnalysisCache) -> _Outcome: ...
    def backwards(self, solution: Solution, cache: AnalysisCache) -> Solution: ...

@disjoint_base
class AnalysisPass:
    """Base of analyses written in Python: override name and run; run's result
    (any object, None for nothing) is kept in the cache under the pass's name."""

    def __new__(cls, *args: Any, **kwargs: Any) -> Self: ...
    # overridden with a property or a class attribute, as in TransformationPass
    name: Any
    requires: Any
    def run(self, model: Model, cache: AnalysisCache) -> Any: ...

@disjoint_base
class MetaAnalysisPass:
    """Base of analyses of the pass list written in Python: override name and run."""

    def __new__(cls, *args: Any, **kwargs: Any) -> Self: ...
    # overridden with a property or a class attribute, as in TransformationPass
    name: Any
    requires: Any
    def run(self, pipeline: Sequence[_AnyPass], cache: AnalysisCache) -> Any: ...

@final
class Pipeline:
    def __new__(cls, passes: Sequence[_AnyPass], name: str | None = None) -> Self: ...
    def __len__(self) -> int: ...
    def add(self, pass_: _AnyPass, /) -> None: ...
    def clear(self) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def passes(self) -> list[_AnyPass]: ...
    @property
    def requires(self) -> list[str]: ...
    @property
    def satisfies(self) -> set[str]: ...

@type_check_only
class _IfElseInfo:
    @property
    def fulfilled_condition(self) -> bool: ...

@final
class AnalysisCache:
    # Values stored by passes written in Python are any objects.
    def __getitem__(self, key: str, /) -> Any: ...
    def get(self, key: str) -> Any: ...
    def max_bias(self) -> MaxBias | None: ...
    def binary_spin_info(self) -> BinarySpinInfo | None: ...
    def if_else_info(self) -> _IfElseInfo | None: ...

@final
class PassManager:
    def __new__(cls, passes: Sequence[_AnyPass] | None = None) -> Self: ...
    def add(self, pass_: _AnyPass, /) -> None: ...
    def run(self, model: Model) -> IR: ...
    def backwards(self, solution: Solution, ir: IR) -> Solution: ...

@final
class ActionType:
    DidTransform: ClassVar[ActionType]
    DidAnalysis: ClassVar[ActionType]
    DidAnalysisTransform: ClassVar[ActionType]
    DidIfElse: ClassVar[ActionType]
    DidPipeline: ClassVar[ActionType]
    DidNothing: ClassVar[ActionType]
    def __int__(self) -> int: ...

@final
class MaxBias:
    @property
    def val(self) -> float: ...

@final
class IR:
    @property
    def model(self) -> Model: ...
    @property
    def cache(self) -> AnalysisCache: ...
    @property
    def execution_log(self) -> list[LogElement]: ...

@final
class LogElement:
    @property
    def pass_name(self) -> str: ...
    @property
    def timing(self) -> Timing: ...
    @property
    def kind(self) -> ActionType: ...
    @property
    def components(self) -> list[LogElement] | None: ...

@final
class BinarySpinInfo:
    @property
    def map(self) -> dict[str, str]: ...
    @property
    def old_vtype(self) -> Vtype: ...
    @property
    def new_vtype(self) -> Vtype: ...

@final
class TransformationOutcome:
    def __new__(cls, model: Model, action: ActionType, analysis: Any = None) -> Self: ...
    @staticmethod
    def nothing(model: Model) -> TransformationOutcome: ...
    @property
    def model(self) -> Model: ...
    @model.setter
    def model(self, value: Model, /) -> None: ...
    @property
    def action(self) -> ActionType: ...
    @action.setter
    def action(self, value: ActionType, /) -> None: ...
    # The analysis a transformation hands on: any object, None for none.
    @property
    def analysis(self) -> Any: ...
    @analysis.setter
    def analysis(self, value: Any, /) -> None: ...

@final
class ChangeSensePass:
    def __new__(cls, sense: Sense) -> Self: ...
    @property
    def name(self) -> str: ...
    @property
    def sense(self) -> Sense: ...
    @property
    def requires(self) -> list[str]: ...
    @property
    def invalidates(self) -> list[str]: ...

@final
class MaxBiasAnalysis:
    def __new__(cls) -> Self: ...
    @property
    def name(self) -> str: ...
    @property
    def requires(self) -> list[str]: ...

@final
class BinarySpinPass:
    def __new__(cls, vtype: Vtype, prefix: str | None) -> Self: ...
    @property
    def name(self) -> str: ...
    @property
    def vtype(self) -> Vtype: ...
    @property
    def prefix(self) -> str | None: ...
    @property
    def requires(self) -> list[str]: ...
    @property
    def invalidates(self) -> list[str]: ...

@final
class IfElsePass:
    def __new__(cls,
        requires: Sequence[str],
        condition: Callable[[AnalysisCache], bool],
        then: Pipeline,
        otherwise: Pipeline,
        name: str | None = None,
    ) -> Self: ...
