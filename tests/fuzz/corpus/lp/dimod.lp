Minimize
 obj: + 2 x + 3 y - 1.5 z + 1e-05 w + [ + 8 y * x + 2 n * n ]/2 + 7 

Subject To 
 cap: + 1 x + 1 y  <= 5.0
 c1: + 1 y - 1 z + 1 w  >= -2.0
 q: + 2 w + [ + 1 y * x ]  = 3.0

Bounds
 0.0 <= y <= 10.0
 -5.0 <= z <= 1e+30
 -4.0 <= n <= 4.0
 -3.0 <= w <= 7.0

Binary
 x
General
 y n
End