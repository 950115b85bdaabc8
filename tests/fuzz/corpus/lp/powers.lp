min
 x ^ 3 - (y + 2) (z - 1) + s [x]/2
st
 a: x + y <= 1
 b:
 x - y >= 2
bounds
 s free
end
