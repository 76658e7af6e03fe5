# Word frequencies: the 25 most frequent words and the totals
import sys

counts = {}
total = 0
with open(sys.argv[1]) as f:
    for line in f:
        for word in line.lower().split():
            counts[word] = counts.get(word, 0) + 1
            total += 1
words = sorted(counts.items(), key=lambda w: (-w[1], w[0]))
out = ["words %d distinct %d\n" % (total, len(words))]
for word, n in words[:25]:
    out.append("%s %d\n" % (word, n))
with open(sys.argv[2], "w") as f:
    f.write("".join(out))
