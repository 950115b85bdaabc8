Maximize
end: [ 2 x * y ] / 2.0 + x
Subject To
st : x + y <= 4
 c1 : x - y >= -2
bounds: 3 x <= 9
Generals
 y
Bound
 x <= inf
 -inf <= y <= 5
End
