Maximize
 obj: [ 4 x * y + 2 y * y ] / 2
  + 3 x - 0 n
Subject To
 c1: x + y
 <= 4
 c2: [ x * b ] + 2 n >= -1
Bounds
 0 <= n <= 7
Generals
 n
Binaries
 b
End
