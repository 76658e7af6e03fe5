# Writes the benchmark's input files into the folder given: data.json (about 10 MB: records with
# numbers, strings with escapes and non-ASCII, nested arrays and objects) and data.csv (about
# 10 MB: rows with plain, quoted and numeric fields).
import json, random, sys
out = sys.argv[1]
random.seed(1)
rows = [{"id": i, "name": "user%d" % i, "score": random.random() * 100,
         "tags": ["a", "b\u00e9", "c\"d"], "active": i % 2 == 0, "note": None,
         "nested": {"x": i, "y": [1, 2, 3]}} for i in range(60000)]
with open(out + "/data.json", "w") as f:
    f.write(json.dumps(rows))
with open(out + "/data.csv", "w") as f:
    for i in range(200000):
        # a quote inside a quoted field is doubled
        f.write('%d,user%d,"a, ""quoted"" text",%.6f,caf\u00e9\n' % (i, i, random.random() * 1000))
