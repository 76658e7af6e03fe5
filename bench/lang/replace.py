s = ("a" * 99 + "X") * 100000
s = s.replace("X", "yy")
print(len(s))
