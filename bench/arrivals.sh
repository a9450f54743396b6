#!/usr/bin/env bash
# Goods arrivals against zenk-core over a generated store of 100 000
# products with batches (a copy, so the shared store stays as generated):
# postings of 200 lines of existing products, one after another (the whole
# posting runs in its write transaction, so its time bounds the write lock),
# and invoice row matching with 5000 names and 5000 codes.
#   bench/arrivals.sh [postings] [products]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-40}"
count="${2:-100000}"
. "$root/bench/lib.sh"
bench_build zenk-core products_gen
bench_store "$count"
bench_temp
cp "$store" "$data/store.db"
bench_serve "$build/zenk-core" "$data/store.db" 3985
STORE="$data/store.db" TOKEN="$token" RUNS="$runs" python3 - <<'PY'
import json, os, random, sqlite3, time, urllib.request

store, token, runs = os.environ["STORE"], os.environ["TOKEN"], int(os.environ["RUNS"])
base = "http://127.0.0.1:3985"
db = sqlite3.connect(store)
rows = db.execute("SELECT id, name, barcode FROM products WHERE is_active = 1 AND is_kit = 0").fetchall()
db.close()
random.seed(7)

def call(path, body):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    t0 = time.perf_counter()
    with urllib.request.urlopen(req, timeout=300) as r:
        r.read()
        status = r.status
    return status, (time.perf_counter() - t0) * 1000

def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]

times = []
for i in range(runs):
    lines = [{"productId": p[0], "qty": random.randint(1, 5), "priceIn": random.randint(50, 5000)}
             for p in random.sample(rows, 200)]
    st, ms = call("/api/stock/arrivals", {"invoiceNo": "Б-%d" % i, "paymentMethod": "transfer",
                                          "expenses": {"logistics": 1000}, "items": lines})
    assert st == 201, st
    times.append(ms)
print("posting, 200 lines: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%d postings)" %
      (pct(times, 50), pct(times, 99), max(times), runs))

sample = random.sample(rows, 5000)
names = [r[1] for r in sample]
codes = [r[2] for r in random.sample(rows, 5000) if r[2]]
mt = []
for i in range(20):
    st, ms = call("/api/stock/arrivals/match-rows", {"names": names, "barcodes": codes})
    assert st == 200, st
    mt.append(ms)
print("match-rows, 5000 names and %d codes: p50 %.1f ms, p99 %.1f ms, max %.1f ms (20 runs)" %
      (len(codes), pct(mt, 50), pct(mt, 99), max(mt)))
PY
