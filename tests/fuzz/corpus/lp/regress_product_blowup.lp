\* Pro9lem: foreign *\
Maximize ob 2 x1 +ximize ob 6 x1 + 2e-3 x2 - 1e+02 x1 [
G 2e-3 x2 e 012-+ +jeu o cbTo
e + 2e-3 x +x1  N 2 + usubjecobjeco T- 1e44444ino
eGnerax4t+ 4 x0 * x4 ] / 2
Suijeco To
eGnerax4 F
Suijeco To
e 6 rax4 Free
Su 6 Geree
Su W Gen_ral
 x3nary
 b2
E x1 [ +x1  ^ 2 + 4 x1 * x2 ] / 2
Subjeco To
eGneEax4 Free
Generbinemoal
 b2
End
