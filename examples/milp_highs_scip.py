"""A small facility-location MILP, solved by HiGHS and by SCIP through its LP text,
each answer brought back as a Solution and evaluated against the model.

Needs highspy and PySCIPOpt (both in requirements-dev.txt).
"""

import tempfile
from pathlib import Path

import highspy
import pyscipopt

import morvane as mv
from morvane.translator import LpTranslator, ZibTranslator
from morvane.utils import quicksum

open_cost = {"north": 30, "south": 25, "east": 28}
truck_cost = 7  # a truck carries 10 units
demand = {"c1": 8, "c2": 6, "c3": 9, "c4": 4, "c5": 7}
ship_cost = {
    "north": {"c1": 2, "c2": 4, "c3": 9, "c4": 7, "c5": 5},
    "south": {"c1": 8, "c2": 6, "c3": 2, "c4": 3, "c5": 6},
    "east": {"c1": 5, "c2": 3, "c3": 6, "c4": 8, "c5": 2},
}


def build_model() -> mv.Model:
    """Open sites, send trucks (integers) and assign each customer to one open site."""
    model = mv.Model("facility")
    opened = {f: model.add_variable(f"open_{f}") for f in open_cost}
    trucks = {f: model.add_variable(f"trucks_{f}", mv.Vtype.Integer, lower=0, upper=3) for f in open_cost}
    assign = {(f, c): model.add_variable(f"assign_{f}_{c}") for f in open_cost for c in demand}
    model.set_objective(
        quicksum(open_cost[f] * opened[f] + truck_cost * trucks[f] for f in open_cost)
        + quicksum(ship_cost[f][c] * assign[f, c] for f, c in assign)
    )
    for c in demand:
        model.add_constraint(quicksum(assign[f, c] for f in open_cost) == 1, f"serve_{c}")
    for f in open_cost:
        model.add_constraint(quicksum(demand[c] * assign[f, c] for c in demand) <= 10 * trucks[f], f"load_{f}")
        model.add_constraint(trucks[f] <= 3 * opened[f], f"site_{f}")
    return model


def solve_with_highs(model: mv.Model, lp_file: Path) -> mv.Solution:
    h = highspy.Highs()
    h.silent()
    h.readModel(str(lp_file))
    h.run()
    names = h.getLp().col_names_
    values = h.getSolution().col_value
    # Binary and integer columns keep only the integer part of a value (truncated
    # toward zero): a solver's 0.9999999 would be read as 0 and its 2.9999999 as 2,
    # so round those columns first; real columns are taken as they are.
    integral = {v.name for v in model.environment.variables() if v.vtype != mv.Vtype.Real}
    sample = {name: round(value) if name in integral else value for name, value in zip(names, values)}
    # with model=, the sample is evaluated against the model at once
    return mv.Solution.from_dict(sample, model=model)


def solve_with_scip(model: mv.Model, lp_file: Path) -> mv.Solution:
    scip = pyscipopt.Model()
    scip.hideOutput()
    scip.readProblem(str(lp_file))
    scip.optimize()
    # ZibTranslator reads the values of SCIP's best solution by variable name (they
    # are truncated the same way: integral here, else round and use from_dict)
    return model.evaluate(ZibTranslator.to_zeltik(scip, env=model.environment))


def main() -> dict[str, float]:
    model = build_model()
    answers: dict[str, float] = {}
    with tempfile.TemporaryDirectory() as tmp:
        lp_file = Path(tmp) / "facility.lp"
        LpTranslator.from_zeltik(model, lp_file)
        for solver, solve in (("HiGHS", solve_with_highs), ("SCIP", solve_with_scip)):
            best = solve(model, lp_file).filter_feasible().best()
            assert best is not None, f"{solver}'s answer is not feasible"
            assert best.obj_value is not None
            chosen = {name: value for name, value in best.sample.to_dict().items() if value}
            print(f"{solver}: objective {best.obj_value}, nonzero {chosen}")
            answers[solver] = best.obj_value
    return answers


if __name__ == "__main__":
    main()
