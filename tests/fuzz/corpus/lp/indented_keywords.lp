Maximize
 obj: x + y
Subject To
 c: x + y <= 4
 Bounds
Bounds
 x <= 3
 free <= 2
General
 Binary
	y end
END
