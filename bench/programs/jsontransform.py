# JSON transform: orders to flat records and per-customer totals
import json, sys

with open(sys.argv[1]) as f:
    orders = json.load(f)
records = []
customers = {}
for order in orders:
    cents = quantity = 0
    for item in order["items"]:
        cents += item["qty"] * item["cents"]
        quantity += item["qty"]
    who = order["customer"]["name"]
    records.append({
        "id": order["id"],
        "customer": who,
        "month": order["date"][:7],
        "items": quantity,
        "cents": cents,
        "paid": order["paid"],
    })
    c = customers.get(who)
    if c is None:
        c = {"name": who, "country": order["customer"]["country"], "orders": 0, "cents": 0, "unpaid": 0}
        customers[who] = c
    c["orders"] += 1
    c["cents"] += cents
    if not order["paid"]:
        c["unpaid"] += cents
customer_list = sorted(customers.values(), key=lambda c: (-c["cents"], c["name"]))
with open(sys.argv[2], "w") as f:
    f.write(json.dumps({"records": records, "customers": customer_list}, separators=(",", ":")))
