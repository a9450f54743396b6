#!/usr/bin/env bash
# Offline device batches against zenk-core over a copy of the generated store
# of the product-read benchmark (bench/products.sh), signed in as the owner:
# each round posts one batch of 200 sales of 5 lines (cash) and prints the
# answer's message and the wall time of the request.
#   bench/offline.sh [rounds] [products]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-3}"
count="${2:-100000}"
. "$root/bench/lib.sh"
bench_build zenk-core products_gen
bench_store "$count"
bench_temp
cp "$store" "$data/store.db"
"$build/bench/products_gen" --open-shift "$data/store.db"
bench_serve "$build/zenk-core" "$data/store.db" 3985
for round in $(seq 1 "$rounds"); do
  body="$data/batch.json"
  {
    printf '{"sales":['
    for s in $(seq 0 199); do
      [ "$s" -gt 0 ] && printf ','
      printf '{"offlineId":"bench-%s-%s-%s","deviceName":"bench","items":[' "$$" "$round" "$s"
      for l in 0 1 2 3 4; do
        [ "$l" -gt 0 ] && printf ','
        printf '{"productId":"cg%022d","qty":1,"price":100}' $(( (round * 7919 + s * 5 + l) * 13 % (count - 200) + 200 ))
      done
      printf '],"payments":[{"methodCode":"cash","amount":100000}]}'
    done
    printf ']}'
  } >"$body"
  curl -s -o "$data/answer.json" -w "round $round: %{http_code} in %{time_total} s\n" \
    -H "Authorization: Bearer $token" -H "Content-Type: application/json" --data-binary "@$body" \
    http://127.0.0.1:3985/api/sales/offline-batch
  grep -o '"message":"[^"]*"' "$data/answer.json" | head -1
done
