s = "abc,defg,12345,6789,xyz,0\n" * 400000
print(len(s.split("\n")))
