# Recursive walk of a tree of objects holding nested lists
import sys

with open(sys.argv[1]) as f:
    seed, count = map(int, f.read().split())

def random_below(n):
    global seed
    seed = (seed * 75 + 74) % 65537
    return seed % n

class Node:
    def __init__(self, name, value, data):
        self.name = name
        self.value = value
        self.kids = []
        self.data = data

made = 0
def make_data(depth):
    out = []
    for _ in range(1 + random_below(4)):
        if depth < 4 and random_below(3) == 0:
            out.append(make_data(depth + 1))
        elif random_below(2) == 0:
            out.append(random_below(1000))
        else:
            out.append("ab" * (1 + random_below(4)))
    return out

def make_node(depth):
    global made
    made += 1
    node = Node("node-%d" % made, random_below(1000), make_data(1))
    if depth < 9:
        for _ in range(random_below(5)):
            if made < count:
                node.kids.append(make_node(depth + 1))
    return node

roots = []
while made < count:
    roots.append(make_node(1))

nodes = total = chars = blocks = deepest = 0
def walk_data(b, depth):
    global blocks, deepest, total, chars
    blocks += 1
    deepest = max(deepest, depth)
    for v in b:
        if isinstance(v, list):
            walk_data(v, depth + 1)
        elif isinstance(v, int):
            total += v
        elif isinstance(v, str):
            chars += len(v)

def walk(node, depth):
    global nodes, total
    nodes += 1
    total += node.value
    walk_data(node.data, depth + 1)
    for kid in node.kids:
        walk(kid, depth + 1)

for root in roots:
    walk(root, 1)
with open(sys.argv[2], "w") as f:
    f.write("roots %d nodes %d blocks %d deepest %d total %d chars %d\n"
            % (len(roots), nodes, blocks, deepest, total, chars))
