"""A small staffing model, end to end: build it, solve it with dimod, read the answer back.

Needs only numpy, dimod and this package.
"""

import dimod

import morvane as mv

quicksum = mv.utils.quicksum

costs = [4, 2, 9, 1, 7]
skills = [3, 1, 5, 1, 4]
required = 6

# hire workers with enough skill points in total, at most two of them, at the least cost
model = mv.Model("staffing")
hire = [model.add_variable(f"hire_{i}") for i in range(len(costs))]
model.set_objective(quicksum(c * x for c, x in zip(costs, hire)))
model.add_constraint(quicksum(s * x for s, x in zip(skills, hire)) >= required, "skills")
model.add_constraint(quicksum(hire) <= 2, "team_size")

print(model)
print()
print(model.get_specs())
print()

# the model as a dimod CQM, solved exactly by trying every assignment
cqm = mv.translator.CqmTranslator.from_zeltik(model)
# (dimod leaves the **kwargs of sample_cqm unannotated)
sample_set = dimod.ExactCQMSolver().sample_cqm(cqm)  # pyright: ignore[reportUnknownMemberType]

# the sample set as a Solution over the model's variables, evaluated against the model
solution = mv.translator.DwaveTranslator.to_zeltik(sample_set, env=model.environment)
solution = model.evaluate(solution)
feasible = solution.filter_feasible()
print(f"{len(solution)} samples, {len(feasible)} feasible")

best = feasible.best()
assert best is not None
print("best feasible:", dict(zip(feasible.variable_names, best.sample)))
print("objective:", best.obj_value)
