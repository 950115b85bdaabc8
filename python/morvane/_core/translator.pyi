# Stubs of morvane._core.translator. Objects of other packages (dimod models and
# sample sets, Qiskit results and programs, SCIP models) are typed Any on purpose:
# none of those packages is a dependency.
from collections.abc import Mapping, Sequence
from os import PathLike
from typing import Any, final, overload

import numpy as np
import numpy.typing as npt

from . import Environment, Model, Sense, Solution, Timing, Variable, Vtype, _SampleDict

__all__ = [
    "Qubo",
    "QuboTranslator",
    "BqmTranslator",
    "CqmTranslator",
    "DwaveTranslator",
    "QctrlTranslator",
    "LpTranslator",
    "IbmTranslator",
    "ZibTranslator",
    "AwsTranslator",
    "NumpyTranslator",
]

@final
class Qubo:
    @property
    def name(self) -> str: ...
    @property
    def vtype(self) -> Vtype: ...
    @property
    def offset(self) -> float: ...
    @property
    def matrix(self) -> npt.NDArray[np.float64]: ...
    @property
    def variable_names(self) -> list[str]: ...

@final
class QuboTranslator:
    @staticmethod
    def to_zeltik(
        qubo: npt.NDArray[np.float64] | npt.NDArray[np.int64],
        offset: float | None = None,
        variable_names: Sequence[str] | None = None,
        name: str | None = None,
        vtype: Vtype | None = None,
    ) -> Model: ...
    @staticmethod
    def from_zeltik(model: Model) -> Qubo: ...

@final
class BqmTranslator:
    @staticmethod
    def to_zeltik(bqm: Any, name: str | None = None) -> Model: ...
    @staticmethod
    def translate(
        vars: Sequence[str],
        offset: float,
        linears: npt.NDArray[np.float64],
        linear_indices: npt.NDArray[np.uint64],
        quads: npt.NDArray[np.float64],
        quads_rows: npt.NDArray[np.uint64],
        quads_cols: npt.NDArray[np.uint64],
        vartype: str,
        name: str | None = None,
    ) -> Model: ...
    @staticmethod
    def from_zeltik(model: Model) -> Any: ...

@final
class CqmTranslator:
    @staticmethod
    def to_zeltik(cqm: Any) -> Model: ...
    @staticmethod
    def from_zeltik(model: Model) -> Any: ...

@final
class DwaveTranslator:
    @staticmethod
    def to_zeltik(sample_set: Any, timing: Timing | None = None, env: Environment | None = None) -> Solution: ...
    @staticmethod
    def translate(
        samples: npt.NDArray[np.int64],
        variables_order: Sequence[str],
        counts: npt.NDArray[np.int64],
        energy: npt.NDArray[np.float64],
        timing: Timing | None = None,
        env: Environment | None = None,
    ) -> Solution: ...

@final
class QctrlTranslator:
    @staticmethod
    def to_zeltik(result: Mapping[str, Any], timing: Timing | None = None, env: Environment | None = None) -> Solution: ...
    @staticmethod
    def translate(
        solution_bitstring: str | None,
        solution_bitstring_cost: float | None,
        final_bitstring_distribution: Mapping[str, int] | None,
        variables_to_bitstring_index_map: Mapping[str, int] | None,
        timing: Timing | None = None,
        env: Environment | None = None,
    ) -> Solution: ...

@final
class LpTranslator:
    @staticmethod
    def to_zeltik(file: str | PathLike[str]) -> Model: ...
    @overload
    @staticmethod
    def from_zeltik(model: Model, filepath: None = None) -> str: ...
    @overload
    @staticmethod
    def from_zeltik(model: Model, filepath: str | PathLike[str]) -> None: ...

@final
class IbmTranslator:
    @staticmethod
    def to_zeltik(
        result: Any, quadratic_program: Any, timing: Timing | None = None, env: Environment | None = None
    ) -> Solution: ...
    @staticmethod
    def translate(
        samples: Sequence[Sequence[int]],
        orderings: Sequence[Variable],
        energies: Sequence[float],
        counts: Sequence[int],
        timing: Timing | None = None,
        env: Environment | None = None,
    ) -> Solution: ...

@final
class ZibTranslator:
    @staticmethod
    def to_zeltik(model: Any, timing: Timing | None = None, env: Environment | None = None) -> Solution: ...
    @staticmethod
    def translate(
        sample: _SampleDict,
        sense: Sense,
        timing: Timing | None,
        env: Environment | None,
    ) -> Solution: ...

@final
class AwsTranslator:
    @staticmethod
    def to_zeltik(aws_result: Mapping[str, Any], timing: Timing | None = None, env: Environment | None = None) -> Solution: ...
    @staticmethod
    def translate(
        sol_agg: npt.NDArray[np.float64],
        indices: npt.NDArray[np.uint64],
        counts: npt.NDArray[np.uint64],
        energies: npt.NDArray[np.float64],
        timing: Timing | None,
        env: Environment | None,
    ) -> Solution: ...

@final
class NumpyTranslator:
    @staticmethod
    def to_zeltik(
        result: npt.NDArray[Any], energies: npt.NDArray[Any], timing: Timing | None = None, env: Environment | None = None
    ) -> Solution: ...
    @staticmethod
    def translate(
        sol_agg: npt.NDArray[np.float64],
        indices: npt.NDArray[np.uint64],
        counts: npt.NDArray[np.uint64],
        energies: npt.NDArray[np.float64],
        timing: Timing | None,
        env: Environment | None,
    ) -> Solution: ...
