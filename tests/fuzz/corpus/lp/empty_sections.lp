Minimize
 obj: x + 2 y
Subject To
 c1: x + y >= 1
Bounds
 x <= 4
 -inf <= y <= 9
Generals
 y
semi
sos
End
