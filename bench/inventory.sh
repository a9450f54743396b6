#!/usr/bin/env bash
# Stock counts over copies of the generated store (bench/inventory_bench.cpp):
# a full count of 20 000 products and one of 100 000: counting by barcode,
# scans into a 200-line working area, and the confirm with 5 000 changed
# lines while a sale completes on another connection.
#   bench/inventory.sh [counts]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
counts="${1:-300}"
. "$root/bench/lib.sh"
bench_build inventory_bench products_gen
bench_temp
for n in 20000 100000; do
  bench_store "$n"
  cp "$store" "$data/inventory.db"
  echo "== $n products"
  "$build/bench/inventory_bench" "$data/inventory.db" "$counts" 5000 2>/dev/null
  rm -f "$data"/inventory.db*
done
