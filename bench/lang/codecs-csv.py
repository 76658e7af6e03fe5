# CSV module alone, for whole-process timing beside codecs-csv.kel: read (csv.reader of data.csv), or
# write (that and csv.writer of its rows three times). Usage: codecs-csv.py DIR read|write
import csv, io, sys
d, step = sys.argv[1], sys.argv[2]
text = open(d + "/data.csv", encoding="utf-8", newline="").read()
rows = list(csv.reader(io.StringIO(text)))
if step == "write":
    for _ in range(3):
        o = io.StringIO(); csv.writer(o, lineterminator="\n").writerows(rows); out = o.getvalue()
