"""The mutating calls of the Python surface, each run by memory_sweep under
a squeezed address space. `covers` names the stub members a case calls;
test_memory_sweep checks that every mutating member of the stubs is covered."""
from __future__ import annotations

from memory_sweep import Case

BIG = "m, env, x = big_model()\n"
# an owned copy of the objective, one read back packed, and the live view
HOLDERS = {
    "owned": BIG + "e = mv.Expression(env) + m.objective\n",
    "packed": BIG + "e = mv.Expression.decode(m.objective.encode(), env)\n",
    "view": BIG + "e = m.objective\n",
}
OPERANDS = {
    "number": "2.5",
    "variable": "x[1]",
    "new variable": "x[2999]",
    "product": "x[0] * x[1]",
    "new product": "x[2998] * x[2999]",
    "higher order": "x[3] * x[4] * x[5]",
    "expression": "(m.objective * 0.5 + x[2] * x[2999])",
}
SMALL = """
env = mv.Environment()
x = [mv.Variable(f"x{i}", env=env) for i in range(20)]
m = mv.Model("small", env=env)
m.set_objective(x[0] * x[1] + 2 * x[2] + 1)
m.add_constraint(x[0] + x[1] <= 1, "c0")
"""
SOLUTION = SMALL + """
s = mv.Solution.from_dicts([{f"x{i}": (j >> i) & 1 for i in range(20)} for j in range(4000)], model=m)
assert len(s) == 4000
"""
PASSES = SMALL + """
class Negate(tr.TransformationPass):
    @property
    def name(self):
        return "negate"
    def run(self, model, cache):
        model.objective *= -1.0
        return model, tr.ActionType.DidTransform
    def backwards(self, solution, cache):
        return solution

class Count(tr.AnalysisPass):
    @property
    def name(self):
        return "count"
    def run(self, model, cache):
        return model.num_variables

class Passes(tr.MetaAnalysisPass):
    @property
    def name(self):
        return "passes"
    def run(self, pipeline, cache):
        return len(pipeline)

pm = tr.PassManager([Negate(), tr.ChangeSensePass(mv.Sense.Max), tr.BinarySpinPass(mv.Vtype.Spin, "s_"), Count(),
                     Passes()])
sol = mv.Solution.from_dicts([{f"x{i}": 1 for i in range(20)}] * 8, model=m)
"""


def _expression_cases():
    out = []
    for holder, setup in HOLDERS.items():
        watch = ("e", "m", "env")
        for op in ("+=", "-=", "*="):
            dunder = {"+=": "__iadd__", "-=": "__isub__", "*=": "__imul__"}[op]
            for oname, operand in OPERANDS.items():
                if op == "*=" and oname not in ("number", "variable"):
                    continue  # a product of two large expressions does not fit in a test
                out.append(Case(f"Expression {holder} {op} {oname}", (f"Expression.{dunder}",), setup,
                                f"e {op} {operand}", watch, f"e {op} {operand}\nassert m.encode() and str(e)"))
        out.append(Case(f"Expression {holder} *= -2.0", ("Expression.__imul__",), setup, "e *= -2.0", watch,
                        "e *= -2.0\nassert m.encode()"))
        out.append(Case(f"Expression {holder} *= 0.0", ("Expression.__imul__",), setup, "e *= 0.0", watch,
                        "e *= 3.0\nassert m.encode()"))
    # targets with many higher-order keys, and keys of many new variables
    cubic = BIG + "e = m.objective + mv.utils.quicksum(x[i] * x[i + 1] * x[i + 2] for i in range(0, 2990, 3))\n"
    wide = "functools.reduce(operator.mul, x[1000:1400])"
    for oname, operand in {"higher order": "x[3] * x[4] * x[5]", "new higher order": "x[3] * x[5] * x[7]",
                           "wide key": wide, "large with a wide key": f"(m.objective * 0.5 - {wide})"}.items():
        for op, dunder in (("+=", "__iadd__"), ("-=", "__isub__")):
            out.append(Case(f"Expression higher order {op} {oname}", (f"Expression.{dunder}",),
                            "import functools, operator\n" + cubic, f"e {op} {operand}", ("e", "m", "env"),
                            f"e {op} {operand}\nassert str(e)"))
    out.append(Case("Expression.substitute", ("Expression.substitute",), BIG + "e = m.objective\n",
                    "r = e.substitute(x[7], x[8] + 2 * x[9])", ("e", "m", "env"), "assert r.encode()"))
    return out


def _model_cases():
    c = "x[10] * x[11] + x[12] <= 1"
    return [
        Case("Model.add_variable", ("Model.add_variable",), BIG, "v = m.add_variable('extra', mv.Vtype.Integer, 0, 5)",
             ("m", "env"), "assert m.add_variable('more').name == 'more'"),
        Case("Model.add_variable_with_fallback", ("Model.add_variable_with_fallback",), BIG,
             "v = m.add_variable_with_fallback('x1')", ("m", "env"), "assert m.encode()"),
        Case("Variable()", ("Variable.__new__",), BIG, "v = mv.Variable('extra', env=env)", ("m", "env"),
             "assert mv.Variable('more', env=env).name == 'more'"),
        Case("Model.set_sense", ("Model.set_sense",), BIG, "m.set_sense(mv.Sense.Max)", ("m",),
             "assert m.encode()"),
        Case("Model.set_objective", ("Model.set_objective",), BIG, "m.set_objective(m.objective * 2.0 + x[1])",
             ("m", "env"), "assert m.encode()"),
        Case("Model.add_objective", ("Model.add_objective",), BIG, "m.add_objective(x[0] * x[2999] + x[5])",
             ("m", "env"), "m.add_objective(1 * x[1])\nassert m.encode()"),
        Case("Model.objective =", ("Model.objective",), BIG, "m.objective = x[0] * x[2999] + m.objective",
             ("m", "env"), "assert m.encode()"),
        Case("Model.add_constraint", ("Model.add_constraint",), BIG, f"m.add_constraint({c}, 'k')", ("m", "env"),
             "m.add_constraint(x[0] <= 1, 'k2')\nassert m.encode()"),
        Case("Model.add_constraint loop", ("Model.add_constraint",), BIG,
             "m.add_constraint(x[i] * x[i + 1] + x[i + 2] <= 1, f'k{i}')",
             ("m", "env"), "assert m.encode()", repeat=400),
        Case("Model.name =", ("Model.name",), BIG, "m.name = 'n' * 100000", ("m",), "assert m.encode()"),
        Case("Model.constraints =", ("Model.constraints",), BIG,
             "cc = mv.ConstraintCollection()\ncc.add_constraint(x[0] <= 1, 'a')\nm.constraints = cc",
             ("m", "env"), "assert m.encode()"),
        Case("Model._metadata =", ("Model._metadata",), BIG + "md = m._metadata\nmd['k'] = 'v'\n",
             "m._metadata = md", ("m",), "assert m.encode()"),
        Case("ModelMetadata set", ("ModelMetadata.__setitem__", "ModelMetadata.set_item"), BIG + "md = m._metadata\n",
             "md['key'] = 'v' * 200000", ("m",), "md.set_item('k2', 1)\nassert m.encode()"),
        Case("ModelMetadata del", ("ModelMetadata.__delitem__",), BIG + "md = m._metadata\nmd['key'] = 'v'\n",
             "del md['key']", ("m",), "assert m.encode()"),
        Case("Model.substitute", ("Model.substitute",), BIG, "m.substitute(x[7], x[8] + 2 * x[9])", ("m", "env"),
             "m.substitute(x[20], x[21])\nassert m.encode()"),
    ]


def _collection_cases():
    c = "x[10] * x[11] + x[12] <= 1"
    roads = {
        "view": BIG + "cc = m.constraints\n",
        "owned": BIG + "cc = mv.ConstraintCollection.decode(m.constraints.encode(), env)\n",
    }
    out = []
    for road, setup in roads.items():
        out += [
            Case(f"ConstraintCollection {road} add_constraint", ("ConstraintCollection.add_constraint",), setup,
                 f"cc.add_constraint({c}, 'k')", ("cc", "m", "env"), "cc.add_constraint(x[0] <= 1, 'after')"),
            Case(f"ConstraintCollection {road} add_constraint loop", ("ConstraintCollection.add_constraint",), setup,
                 "cc.add_constraint(x[i] * x[i + 1] + x[i + 2] <= 1, f'k{i}')",
                 ("cc", "m", "env"), "cc.add_constraint(x[0] <= 1, 'after')", repeat=400),
            Case(f"ConstraintCollection {road} +=", ("ConstraintCollection.__iadd__",), setup, f"cc += ({c})",
                 ("cc", "m", "env"), "cc += x[0] <= 1"),
            Case(f"ConstraintCollection {road} [str] =", ("ConstraintCollection.__setitem__",), setup,
                 f"cc['r3'] = ({c})", ("cc", "m", "env"), "cc['r4'] = x[0] <= 1"),
            Case(f"ConstraintCollection {road} [int] =", ("ConstraintCollection.__setitem__",), setup,
                 f"cc[5] = ({c})", ("cc", "m", "env"), "cc[6] = x[0] <= 1"),
            # refused (NotImplementedError), which must change nothing either
            Case(f"ConstraintCollection {road} del", ("ConstraintCollection.__delitem__",), setup,
                 "try:\n    del cc['r3']\nexcept NotImplementedError:\n    pass", ("cc", "m", "env"), "cc.remove(0)"),
            Case(f"ConstraintCollection {road} remove", ("ConstraintCollection.remove",), setup, "cc.remove(7)",
                 ("cc", "m", "env"), "cc.remove('r9')"),
        ]
    return out


def _solution_cases():
    return [
        Case("Solution.add_var", ("Solution.add_var",), SOLUTION, "s.add_var('extra', [1] * 4000)", ("s",),
             "s.add_var('extra2', [0] * 4000)\nassert s.encode()"),
        Case("Solution.add_vars", ("Solution.add_vars",), SOLUTION,
             "s.add_vars(['e1', 'e2'], [[1] * 4000, [0] * 4000])", ("s",), "assert s.encode()"),
        Case("Solution.remove_var", ("Solution.remove_var",), SOLUTION, "s.remove_var('x3')", ("s",),
             "s.remove_var('x4')\nassert s.encode()"),
        Case("Solution.remove_vars", ("Solution.remove_vars",), SOLUTION, "s.remove_vars(['x3', 'x5'])", ("s",),
             "assert s.encode()"),
        Case("Solution.obj_values =", ("Solution.obj_values",), SOLUTION, "s.obj_values = np.arange(4000.0)",
             ("s",), "assert s.encode()"),
        Case("Solution.raw_energies =", ("Solution.raw_energies",), SOLUTION,
             "s.raw_energies = np.arange(4000.0)", ("s",), "assert s.encode()"),
        Case("Solution.runtime =", ("Solution.runtime",), SOLUTION + "t = mv.Timer.start().stop()\n",
             "s.runtime = t", ("s",), "assert s.encode()", reference=False),
        Case("Timing qpu", ("Timing.add_qpu", "Timing.qpu"), SOLUTION + "t = mv.Timer.start().stop()\n",
             "t.add_qpu(2.0)\nt.qpu = 3.0", ("t",), "t.add_qpu(1.0)", reference=False),
    ]


def _pass_cases():
    return [
        Case("PassManager.run", ("PassManager.run", "TransformationPass.run", "AnalysisPass.run", "MetaAnalysisPass.run"), PASSES,
             "ir = pm.run(m)", ("m", "env", "pm"), "assert pm.run(m).model.encode()"),
        Case("PassManager.backwards", ("PassManager.backwards", "TransformationPass.backwards"),
             PASSES + "ir = pm.run(m)\n", "back = pm.backwards(sol, ir)", ("m", "env", "sol"),
             "assert pm.backwards(sol, ir).encode()"),
        Case("PassManager.add", ("PassManager.add",), PASSES, "pm.add(tr.MaxBiasAnalysis())", ("pm",),
             "assert pm.run(m)"),
        Case("Pipeline.add", ("Pipeline.add", "Pipeline.clear"),
             PASSES + "p = tr.Pipeline([Count()] * 50, name='p')\n",
             "p.add(tr.Pipeline([Negate()] * 2000, name='q'))", ("p",), "p.clear()\np.add(Count())"),
        Case("TransformationOutcome.model =", ("TransformationOutcome.model",),
             PASSES + "o = tr.TransformationOutcome(m, tr.ActionType.DidNothing)\nm2 = m.deep_clone()\n",
             "o.model = m2", ("m", "o"), "o.model = m"),
        Case("TransformationOutcome.action =", ("TransformationOutcome.action",),
             PASSES + "o = tr.TransformationOutcome(m, tr.ActionType.DidNothing)\n",
             "o.action = tr.ActionType.DidTransform", ("m", "o"), "o.action = tr.ActionType.DidNothing"),
        Case("TransformationOutcome.analysis =", ("TransformationOutcome.analysis",),
             PASSES + "o = tr.TransformationOutcome(m, tr.ActionType.DidNothing)\n",
             "o.analysis = list(range(10000))", ("m", "o"), "o.analysis = None"),
    ]


CASES = _expression_cases() + _model_cases() + _collection_cases() + _solution_cases() + _pass_cases()

# Reading calls whose MemoryError must name its size, and leave the model as it was.
READS = [
    Case("LpTranslator.from_zeltik", (), BIG + "from morvane import translator as trl\n",
         "t = trl.LpTranslator.from_zeltik(m)", ("m", "env"), "assert trl.LpTranslator.from_zeltik(m)"),
    Case("Model.encode", (), BIG, "b = m.encode()", ("m", "env"), "assert m.encode() == b"),
    Case("Model.deep_clone", (), BIG, "c = m.deep_clone()", ("m", "env"), "assert c.equal_contents(m)"),
]
CASES += READS

# quicksum with a model's objective as its start adds into the model
CASES.append(Case("quicksum into the objective", (), BIG + "from morvane import utils as mu\n",
                  "r = mu.quicksum([x[i] * x[i + 1] + x[i + 2] for i in range(60)], start=m.objective)",
                  ("m", "env"), "assert m.encode()"))
# the same with every kind of item: numbers, variables (new ones too), products
# of new variables, higher-order terms and items of many terms, merged at once
CASES.append(Case("quicksum of mixed items into the objective", (),
                  BIG + "from morvane import utils as mu\n"
                  "items = [2.5, x[2999], x[2998] * x[2997], x[3] * x[4] * x[5], True, x[1],"
                  " mu.quicksum((i + 0.5) * x[(37 * i) % 3000] for i in range(400)),"
                  " mu.quicksum(x[i] * x[(i * 7 + 1) % 3000] for i in range(300)), x[2999] * x[2990] * x[10], -1]\n",
                  "r = mu.quicksum(items, start=m.objective)",
                  ("m", "env"), "assert m.encode()"))
# a few items beside a large objective: each term added in place and recorded
CASES.append(Case("quicksum of a few items into the objective", (),
                  BIG + "from morvane import utils as mu\n"
                  "items = [x[5], 0.5 * x[2999], x[7] * x[8], x[14] * x[2999], x[2] * x[4] * x[6], 3]\n",
                  "r = mu.quicksum(items, start=m.objective)",
                  ("m", "env"), "assert m.encode()"))
