"""A pass written in Python inside a pipeline: run a model through it, solve the
result by enumeration, and map the best sample back onto the original model."""

import itertools

import morvane as mv
from morvane import transformations as tr


class FixVariable(tr.TransformationPass):
    """Replaces one binary variable by a constant and maps solutions back."""

    def __init__(self, variable: str, value: int) -> None:
        self.variable, self.value = variable, value

    @property
    def name(self) -> str:
        return "fix-" + self.variable

    def run(self, model: mv.Model, cache: tr.AnalysisCache) -> tr.TransformationOutcome:
        names = [v.name for v in model.variables()]
        model.substitute(model.get_variable(self.variable), mv.Expression(model.environment) + self.value)
        # what backwards needs, kept in the analysis cache under the pass's name
        return tr.TransformationOutcome(model, tr.ActionType.DidTransform, analysis=names)

    def backwards(self, solution: mv.Solution, cache: tr.AnalysisCache) -> mv.Solution:
        names: list[str] = cache.get(self.name)
        rows = [dict(sample.to_dict(), **{self.variable: self.value}) for sample in solution.samples]
        original = mv.Model()
        for name in names:
            original.add_variable(name)
        return mv.Solution.from_dicts(rows, env=original.environment)


class CountTerms(tr.AnalysisPass):
    name = "terms"

    def run(self, model: mv.Model, cache: tr.AnalysisCache) -> int:
        return len(model.objective.quadratic_items())


model = mv.Model("example")
a, b, c = (model.add_variable(n) for n in "abc")
model.set_objective(3 * a * b - 2 * b * c + a - c)

fix = FixVariable("b", 1)
pipeline = tr.Pipeline([CountTerms(), fix, tr.BinarySpinPass(mv.Vtype.Spin, None)], name="prepare")
manager = tr.PassManager([pipeline])
print(manager)

ir = manager.run(model)
print("quadratic terms before fixing:", ir.cache.get("terms"))
print("transformed objective:", ir.model.objective)

# enumerate the spin model, then map the best sample back through the pipeline
spins = [v.name for v in ir.model.variables()]
rows = [dict(zip(spins, values)) for values in itertools.product([-1, 1], repeat=len(spins))]
solution = ir.model.evaluate(mv.Solution.from_dicts(rows, model=ir.model))
back = manager.backwards(solution, ir)
values = back.obj_values
assert values is not None
best = min(range(len(values)), key=values.__getitem__)
print("best original sample:", back.samples[best].to_dict(), "objective", values[best])
