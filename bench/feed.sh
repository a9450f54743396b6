#!/usr/bin/env bash
# The offline till's catalogue copy ("GET /api/products/offline-catalog")
# with wrk, one connection, against zenk-core over a generated store of
# 20 000 products (an extra barcode on every tenth, 500 kits, batches, a
# year of sales), signed in as the owner.
#   [BEFORE=<older zenk-core>] bench/feed.sh [seconds] [products] [kits]
# With BEFORE the older build serves the same store too, and the runs
# alternate between the two, twice each.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-10}"
count="${2:-20000}"
kits="${3:-500}"
. "$root/bench/lib.sh"
need_wrk
bench_build zenk-core products_gen
bench_store "$count" "$kits"
bench_temp
bench_serve "$build/zenk-core" "$store" 3986
ports=(3986)
if [ -n "${BEFORE:-}" ]; then
  bench_serve "$BEFORE" "$store" 3988
  ports=(3988 3986 3988 3986)
fi
url=/api/products/offline-catalog
size="$(curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:3986$url" | wc -c)"
for port in "${ports[@]}"; do
  which=""
  [ -n "${BEFORE:-}" ] && { [ "$port" = 3988 ] && which=" [before]" || which=" [after]"; }
  echo "== GET $url (1 connection, answer $size bytes)$which"
  wrk -t1 -c1 -d"${secs}s" --latency -H "Authorization: Bearer $token" "http://127.0.0.1:$port$url" |
    grep -E "Requests/sec|Non-2xx|^ +(50|90|99)%"
done
