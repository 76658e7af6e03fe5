# Access log report: hits per path and status, top paths, bytes, as JSON
import json, sys

hits, statuses, methods, months = {}, {}, {}, {}
total_bytes = lines = 0
with open(sys.argv[1]) as f:
    for line in f:
        stamp = line[line.index("[") + 1:line.index("]")]
        request, rest = line.split('"')[1:3]
        method, path, _ = request.split(" ")
        status, size = rest.split()
        path = path.split("?")[0]
        hits[path] = hits.get(path, 0) + 1
        statuses[status] = statuses.get(status, 0) + 1
        month = stamp[3:6]
        months[month] = months.get(month, 0) + 1
        methods[method] = methods.get(method, 0) + 1
        total_bytes += int(size)
        lines += 1
top = sorted(hits.items(), key=lambda p: (-p[1], p[0]))
report = {
    "lines": lines,
    "bytes": total_bytes,
    "statuses": statuses,
    "methods": methods,
    "months": months,
    "top": [{"path": p, "hits": n} for p, n in top[:10]],
}
with open(sys.argv[2], "w") as f:
    f.write(json.dumps(report, separators=(",", ":")) + "\n")
