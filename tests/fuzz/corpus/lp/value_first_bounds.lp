Minimize
 obj: x + 2 y - z
st.
 c1: x	+	2 y >= - 1
 c2: x - z <=	+ 4
 c3: y<=-
 2.5
 c4: x + y>=3
Bounds
 3 >= x
 3 >= y >= -1
 3 = z
 w<=3
 -1<=v<=4
 u>=-2
 t=7
 inf >= s
Generals
 t
End
