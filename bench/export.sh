#!/usr/bin/env bash
# The store copy export ("GET /api/setup/export-lite") of a copy of the
# product-read store (100 000 products, batches, a year of sales): the time
# of each of three exports and the server's peak resident memory before and
# after them, beside the database size.
#   bench/export.sh [products]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
count="${1:-100000}"
. "$root/bench/lib.sh"
bench_build zenk-core products_gen
bench_store "$count"
bench_temp
cp "$store" "$data/export.db"
bench_serve "$build/zenk-core" "$data/export.db" 3987
pid="${pids[0]}"
hwm() { awk '/VmHWM/ {print $2}' "/proc/$pid/status"; }
echo "database: $(( $(stat -c %s "$data/export.db") / 1024 / 1024 )) MiB"
echo "peak resident before: $(( $(hwm) / 1024 )) MiB"
for i in 1 2 3; do
  curl -s -o "$data/copy.zenk" -w "export $i: %{time_total} s, status %{http_code}, " \
    -H "Authorization: Bearer $token" "http://127.0.0.1:3987/api/setup/export-lite?pin=bench-copy-password"
  echo "$(( $(stat -c %s "$data/copy.zenk") / 1024 / 1024 )) MiB; peak resident now $(( $(hwm) / 1024 )) MiB"
done
