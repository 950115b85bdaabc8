\* Problem: foreign *\
Maximize obj: 3 x1 + 2e-3 x2 - 1e+02 x3 + [ x1 ^ 2 + 4 x1 * x2 ] / 2
Subject To
 c1: x1 + x2 + x3 <= 10
 c2: - x1 + 3 x2
  >= -2
 r_3: 2 x1 - x3 = 0
Bounds
 x1 = 3
 -1 <= x2 <= 4.5
 1 <= x3
 x4 Free
General
 x3
Binary
 b1
End
