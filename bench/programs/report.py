# Ledger report: one padded line per entry with due date and balance, then month totals
import sys
from datetime import date, timedelta
from decimal import Decimal

MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August",
          "September", "October", "November", "December"]

def form_date(d):
    return "%d-%s-%d" % (d.day, MONTHS[d.month - 1][:3], d.year)

def form_money(m):
    return ("-$" if m < 0 else "$") + format(abs(m), ",.2f").replace(",", "'")

out = []
balance = Decimal(0)
months = {}
out.append("Date".ljust(12) + "Due".ljust(12) + "Account".ljust(9) + "Amount".rjust(14) + "Balance".rjust(16) + "\n")
with open(sys.argv[1]) as f:
    for line in f:
        when, account, amount = line.rstrip("\n").split(";")
        when = date.fromisoformat(when)
        amount = Decimal(amount.replace("$", ""))
        balance += amount
        out.append(form_date(when).ljust(12) + form_date(when + timedelta(days=30)).ljust(12)
                   + account.ljust(9) + form_money(amount).rjust(14) + form_money(balance).rjust(16) + "\n")
        months[when.month] = months.get(when.month, Decimal(0)) + amount
out.append("\nTotals by month\n")
for month in range(1, 13):
    out.append(MONTHS[month - 1].ljust(12) + form_money(months.get(month, Decimal(0))).rjust(16) + "\n")
with open(sys.argv[2], "w") as f:
    f.write("".join(out))
