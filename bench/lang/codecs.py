# JSON and CSV codecs: seconds of each step on the files of codecs-gen.py
import csv, io, json, sys, time
d = sys.argv[1]
def timed(label, f):
    t = time.perf_counter(); r = f(); print(label, time.perf_counter() - t); return r
text = open(d + "/data.json", encoding="utf-8").read()
value = timed("json-decode", lambda: json.loads(text))
timed("json-encode", lambda: json.dumps(value, ensure_ascii=False, separators=(",", ":")))
text = open(d + "/data.csv", encoding="utf-8", newline="").read()
rows = timed("csv-read", lambda: list(csv.reader(io.StringIO(text))))
def write():
    o = io.StringIO(); csv.writer(o, lineterminator="\n").writerows(rows); return o.getvalue()
timed("csv-write", write)
