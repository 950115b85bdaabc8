Minimize
 x
End
