#!/usr/bin/env bash
# The fiscal service's store-side costs (bench/fiscal_bench.cpp) on a copy of
# the product-read benchmark's store of 100 000 products.
#   bench/fiscal.sh [rounds] [products]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-200}"
count="${2:-100000}"
. "$root/bench/lib.sh"
bench_build products_gen fiscal_bench
bench_store "$count"
bench_temp
cp "$store" "$data/fiscal.db"
TZ="${TZ:-<+06>-6}" "$build/bench/fiscal_bench" "$data/fiscal.db" "$rounds"
