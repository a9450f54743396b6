#!/usr/bin/env bash
# The fiscal service's store-side costs (bench/fiscal_bench.cpp) on a copy of
# the product-read benchmark's store of 100 000 products.
#   bench/fiscal.sh [rounds] [products]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-200}"
count="${2:-100000}"
build="${BUILD:-$root/build-bench}"
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_BENCH=ON -DZK_TESTS=OFF >/dev/null
cmake --build "$build" --target products_gen fiscal_bench >/dev/null
store="$build/products-$count.db"
[ -f "$store" ] || echo "generating $count products into $store ..."
"$build/bench/products_gen" "$store" "$count" >/dev/null
data="$(mktemp -d)"
trap 'rm -rf "$data"' EXIT
cp "$store" "$data/fiscal.db"
TZ="${TZ:-<+06>-6}" "$build/bench/fiscal_bench" "$data/fiscal.db" "$rounds"
