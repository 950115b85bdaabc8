min
	-7137.4e-2
	End
