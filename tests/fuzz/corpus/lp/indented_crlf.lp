minimize
intEgErs
 bounds
df4ckt free
End
