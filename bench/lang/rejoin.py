b = []
for i in range(1, 100001):
    b.append(str(i))
print(len("".join(b)))
