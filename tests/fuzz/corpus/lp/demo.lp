\ Model demo
\ Problem name: demo

Minimize
 [ 8 x * y + 2 z * z ] / 2 +  2 x + 3 y - 1.5 z + 0 w + 7
Subject To
 cap: 1 x + 1 y <= 5
 c1: 1 y - 1 z + 1 w >= -2
Bounds
 0 <= y <= 10
 z >= -5
 w free
Binaries
x
Generals
y
End
