#!/usr/bin/env bash
# Completing 20-line receipts against a bare SQLite transaction writing the
# same rows (bench/sale_bench.cpp), over a copy of the product-read store
# (100 000 products, batches, a year of sales): one till and four, with the
# fiscal operator off and with an in-process fiscal service that answers at
# once.
#   bench/sales.sh [receipts per till] [products]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
receipts="${1:-100}"
count="${2:-100000}"
. "$root/bench/lib.sh"
bench_build sale_bench products_gen
bench_store "$count"
bench_temp
for tills in 1 4; do
  for fiscal in none operator; do
    cp "$store" "$data/sales.db"
    echo "== $tills till(s), fiscal $fiscal"
    "$build/bench/sale_bench" "$data/sales.db" "$receipts" "$tills" "$fiscal" 2>/dev/null | grep -v "^tills"
    rm -f "$data"/sales.db*
  done
done
