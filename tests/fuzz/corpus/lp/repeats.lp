Maximize
 obj: x + y + z
Subject To
 c(1): x - y <= 1
Bounds
 x <= 5.74
 x Free
st
 c.2: y + z <= 4
Bounds
 y >= 1
Generals
 z
Bounds
 z <= 3
Generals
 y
End
