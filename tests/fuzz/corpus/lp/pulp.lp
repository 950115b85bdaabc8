\* shop *\
Maximize
obj: 3 a + 2 b - 1e-05 c + d + e
Subject To
c1: a + b <= 4
c2: a - d >= -1000000
c3: 2 a + 3 b + 4 c + 5 d + 6 e = 7
Bounds
 -1 <= a <= 4
 1 <= b
 d free
 -inf <= e <= 3
Generals
b
Binaries
c
End
