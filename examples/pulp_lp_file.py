"""A model written as an LP file by PuLP, read into this package, and PuLP's own
answer (from the CBC solver that comes with PuLP) evaluated against it.

Needs pulp (in requirements-dev.txt).
"""

# PuLP carries no annotations: strict mode would report each use of its names
# pyright: reportMissingTypeStubs=false, reportUnknownMemberType=false, reportUnknownArgumentType=false

import tempfile
from pathlib import Path

import pulp

import morvane as mv
from morvane.translator import LpTranslator

# a small production plan: whole batches of three products, limited machine hours
profit = {"chairs": 45, "tables": 80, "desks": 110}
hours = {"chairs": 2, "tables": 4, "desks": 5}
wood = {"chairs": 3, "tables": 7, "desks": 9}


def build_problem() -> pulp.LpProblem:
    problem = pulp.LpProblem("production", pulp.LpMaximize)
    make = {p: problem.add_variable(f"make_{p}", lowBound=0, upBound=10, cat="Integer") for p in profit}
    overtime = problem.add_variable("overtime", lowBound=0, upBound=8)  # a real column
    problem += pulp.lpSum(profit[p] * make[p] for p in profit) - 12 * overtime, "profit"
    problem += pulp.lpSum(hours[p] * make[p] for p in profit) <= 40 + overtime, "machine_hours"
    problem += pulp.lpSum(wood[p] * make[p] for p in profit) <= 75, "wood"
    problem += make["chairs"] >= 2, "min_chairs"
    return problem


def main() -> mv.Solution:
    problem = build_problem()
    with tempfile.TemporaryDirectory() as tmp:
        lp_file = Path(tmp) / "production.lp"
        problem.writeLP(str(lp_file))
        model = LpTranslator.to_zeltik(lp_file)
    print(model)

    # the CBC that comes with PuLP (PuLP 3 marks this solver class deprecated)
    problem.solve(pulp.PULP_CBC_CMD(msg=False))
    assert pulp.LpStatus[problem.status] == "Optimal"
    # PuLP's values by variable name; round the integer columns, whose values are
    # truncated toward zero otherwise (a solver's 2.9999999 would be read as 2)
    integral = {v.name for v in model.environment.variables() if v.vtype != mv.Vtype.Real}
    sample: dict[str, float] = {}
    for variable in problem.variables():
        value = variable.value()
        assert value is not None
        sample[variable.name] = round(value) if variable.name in integral else value
    solution = mv.Solution.from_dict(sample, model=model)

    result = solution[0]
    print(f"PuLP's answer: {sample}")
    print(f"feasible here: {result.feasible}, objective here {result.obj_value}, PuLP's {pulp.value(problem.objective)}")
    return solution


if __name__ == "__main__":
    main()
