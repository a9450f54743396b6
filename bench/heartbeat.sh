#!/usr/bin/env bash
# The cloud heartbeat's store-side time (bench/heartbeat_bench.cpp) over a
# copy of the product-read benchmark's store (100 000 products, a year of
# sales), against a stand-in cloud on loopback that accepts at once.
#   bench/heartbeat.sh [rounds] [products]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-300}"
count="${2:-100000}"
. "$root/bench/lib.sh"
bench_build heartbeat_bench products_gen
bench_store "$count"
bench_temp
cp "$store" "$data/heartbeat.db"
"$build/bench/heartbeat_bench" "$data/heartbeat.db" "$rounds" 2>/dev/null
