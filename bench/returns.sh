#!/usr/bin/env bash
# The returns list of a year with wrk against zenk-core over the generated
# store (100 000 products, a year of sales: 300 a day, three of them
# returned a day, 1 095 returns), signed in as the owner: GET
# /api/returns?limit=1000 on one connection (one back-office screen) and on
# four. The list makes one query and six batched reads whatever the row
# count.
#   bench/returns.sh [seconds] [products]
# The store is generated once into $BUILD/products-<n>.db and reused.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-10}"
count="${2:-100000}"
. "$root/bench/lib.sh"
need_wrk
bench_build zenk-core products_gen
bench_store "$count"
bench_temp
cp "$store" "$data/returns.db"
bench_serve "$build/zenk-core" "$data/returns.db" 3987
rows="$(curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:3987/api/returns?limit=1000" |
  grep -o '"count":[0-9]*' || true)"
echo "== GET /api/returns?limit=1000 ($rows)"
for conns in 1 4; do
  echo "-- $conns connection(s)"
  wrk -t1 -c"$conns" -d"${secs}s" --latency -H "Authorization: Bearer $token" \
    "http://127.0.0.1:3987/api/returns?limit=1000" | grep -E "Requests/sec|Non-2xx|^ +(50|90|99)%"
done
