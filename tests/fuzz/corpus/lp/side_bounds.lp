\ SCIP STATISTICS
Maximize
 Obj: -1 x -5 y + [ - z^2 ] / 2
Subject to
 c: +1 x +1 y <= +2
 q: +1 x + [ - y^2 - 2 z * x ] >= -4
Bounds
 0 <= x <= 1
 0 <= y <= 0
 z >= 1
 z <= 4
 n <= 7
 n >= -2
Binaries
 x y
Integers
n
End
