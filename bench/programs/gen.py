#!/usr/bin/env python3
# Writes the inputs of the benchmark programs into the folder given as argument. The data come
# from a fixed linear congruential sequence, so every run writes the same bytes. SCALE (an
# optional second argument, default 1.0) multiplies every size.
import json, os, sys

out = sys.argv[1]
scale = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
os.makedirs(out, exist_ok=True)

seed = 12345
def rand(n):
    global seed
    seed = (seed * 1103515245 + 12345) % 2147483648
    return (seed >> 8) % n

def sized(n):
    return max(1, int(n * scale))

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
SECTIONS = ["api", "static", "img", "docs", "blog", "shop", "user", "admin"]
METHODS = ["GET"] * 8 + ["POST", "PUT", "DELETE", "HEAD"]
STATUSES = ["200"] * 20 + ["304", "404", "500", "301", "403", "201"]

# access.log: one request a line
with open(os.path.join(out, "access.log"), "w") as f:
    for i in range(sized(300000)):
        path = "/%s/%s%d" % (SECTIONS[rand(len(SECTIONS))], "item", rand(200) * rand(10))
        if rand(5) == 0:
            path += "?page=%d" % rand(20)
        f.write('10.%d.%d.%d - - [%02d/%s/2026:%02d:%02d:%02d +0000] "%s %s HTTP/1.1" %s %d\n' % (
            rand(256), rand(256), rand(256), 1 + rand(28), MONTHS[rand(12)], rand(24), rand(60),
            rand(60), METHODS[rand(len(METHODS))], path, STATUSES[rand(len(STATUSES))], rand(10000)))

# words.txt: lines of words in mixed case, one blank between words
SYLLABLES = ["ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pa", "do", "gu"]
vocabulary = []
for i in range(5000):
    w = "".join(SYLLABLES[rand(len(SYLLABLES))] for _ in range(1 + rand(4)))
    vocabulary.append(w)
with open(os.path.join(out, "words.txt"), "w") as f:
    for i in range(sized(350000)):
        words = []
        for j in range(3 + rand(12)):
            w = vocabulary[rand(rand(len(vocabulary)) + 1)]
            if rand(6) == 0:
                w = w.capitalize()
            elif rand(40) == 0:
                w = w.upper()
            words.append(w)
        f.write(" ".join(words) + "\n")

# orders.json: orders with a customer and items
COUNTRIES = ["de", "fr", "it", "es", "nl", "se", "pl", "pt", "at", "be"]
orders = []
for i in range(sized(30000)):
    c = rand(3000)
    orders.append({
        "id": i + 1,
        "date": "2026-%02d-%02d" % (1 + rand(12), 1 + rand(28)),
        "customer": {"name": "customer-%04d" % c, "country": COUNTRIES[c % len(COUNTRIES)]},
        "items": [{"sku": "sku-%03d" % rand(500), "qty": 1 + rand(5), "cents": 99 + rand(20000)}
                  for _ in range(1 + rand(6))],
        "paid": rand(4) != 0,
    })
with open(os.path.join(out, "orders.json"), "w") as f:
    json.dump(orders, f, indent=1)

# ledger.txt: date;account;amount lines, amounts as money with two fraction digits
with open(os.path.join(out, "ledger.txt"), "w") as f:
    for i in range(sized(120000)):
        cents = rand(500000) - 150000
        amount = "%s$%d.%02d" % ("-" if cents < 0 else "", abs(cents) // 100, abs(cents) % 100)
        f.write("2026-%02d-%02d;acct-%02d;%s\n" % (1 + rand(12), 1 + rand(28), rand(40), amount))

# tree.txt: the seed and node count the tree walk builds its tree from
with open(os.path.join(out, "tree.txt"), "w") as f:
    f.write("%d %d\n" % (rand(100000), sized(50000)))
