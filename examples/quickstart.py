"""A small knapsack model: variables, an objective, a constraint, and the model's text."""

import morvane as mv

quicksum = mv.utils.quicksum

values = [4, 2, 10, 1, 7]
weights = [12, 2, 4, 1, 6]
capacity = 15

model = mv.Model("knapsack")
items = [model.add_variable(f"item_{i}") for i in range(len(values))]
model.set_objective(quicksum(v * x for v, x in zip(values, items)), sense=mv.Sense.Max)
model.add_constraint(quicksum(w * x for w, x in zip(weights, items)) <= capacity, "capacity")

# a penalty form of the same problem, as an expression with quadratic terms
slack = model.add_variable("slack", vtype=mv.Vtype.Integer, lower=0, upper=capacity)
penalty = (quicksum(w * x for w, x in zip(weights, items)) + slack - capacity) ** 2

print(model)
print()
print(model.get_specs())
print("penalty terms:", len(penalty.quadratic_items()), "quadratic,", len(penalty.linear_items()), "linear")
