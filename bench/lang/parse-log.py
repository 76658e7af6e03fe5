# re extracting the fields of 20 MB of log lines (the data and fields of parse-log.kel)
import re
line = '2026-12-13 10:42:17 host-042 INFO [worker 7] request id=8c1f2a9e path=/api/v2/items status=200 time=12.5ms user="alice smith"\n'
data = line * (20000000 // len(line))
rx = re.compile(r'([^ ]*) ([^ ]*) ([^ ]+) +([^ ]*) .*?\].*?id=([^ ]*).*?path=([^ ]*).*?status=([0-9]+).*?time=(.*?)ms.*?user="([^"]*).*?\n', re.S)
count = ok = 0
for m in rx.finditer(data):
    count += 1
    if m.group(7) == "200": ok += 1
print("lines", count, "ok", ok)
