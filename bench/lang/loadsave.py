import json
b = []
for i in range(1, 600001):
    b.append(i * 1000 + 7)
    b.append("text")
d = json.dumps(b).encode("utf-8")
print(len(d))
print(len(json.loads(d)))
