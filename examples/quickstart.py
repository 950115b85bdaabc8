"""A short tour: an environment, variables of every type, and their texts."""

import morvane as mv

print("morvane", mv.__version__)
print("variable types:", [str(v) for v in (mv.Vtype.Binary, mv.Vtype.Spin, mv.Vtype.Integer, mv.Vtype.Real)])
