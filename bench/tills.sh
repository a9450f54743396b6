#!/usr/bin/env bash
# What the tills and the back office poll during a shift, with wrk against
# zenk-core over the generated store topped up to 300 000 sales, with an open
# shift of 10 till sessions holding 30 open receipts (products_gen
# --till-day), signed in as the owner:
#   GET /api/pos/sessions                    (every till polls it)
#   GET /api/sales?limit=50                  (the sales screen, first page)
#   GET /api/sales?limit=50&from=…&to=…      (the same for one month)
# each on one connection and on four.
#   bench/tills.sh [seconds] [sales]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-10}"
sales="${2:-300000}"
. "$root/bench/lib.sh"
need_wrk
bench_build zenk-core products_gen
bench_store 100000
bench_temp
cp "$store" "$data/tills.db"
"$build/bench/products_gen" --till-day "$data/tills.db" "$sales"
bench_serve "$build/zenk-core" "$data/tills.db" 3988
month_from="$(date -u -d '-60 days' +%Y-%m-01)"
month_to="$(date -u -d "$month_from +1 month -1 day" +%Y-%m-%d)"
for path in "/api/pos/sessions" "/api/sales?limit=50" "/api/sales?limit=50&from=$month_from&to=$month_to"; do
  url="http://127.0.0.1:3988$path"
  # One request first: the answer's size, and the start-up checks out of the way.
  size="$(curl -s -o /dev/null -w '%{size_download}' -H "Authorization: Bearer $token" "$url")"
  echo "== GET $path ($size bytes)"
  for conns in 1 4; do
    echo "-- $conns connection(s)"
    wrk -t1 -c"$conns" -d"${secs}s" --latency -H "Authorization: Bearer $token" "$url" |
      grep -E "Requests/sec|Non-2xx|^ +(50|90|99)%"
  done
done
