\ no objective

Subject To
 c: x + y >= 1
 d: [ x * y ] <= 3
Bounds
 x >= -inf
 y = 2
End
