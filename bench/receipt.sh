#!/usr/bin/env bash
# Receipt printing with wrk against zenk-core over a copy of the
# product-read benchmark's store of 100 000 products (bench/products.sh
# generates it): POST /api/print/receipt/{id} of a completed sale of 50
# lines in the own layout, sent to a network printer sink on loopback,
# signed in as the owner, 4 connections.
#   bench/receipt.sh [seconds] [products]
#   BIN=<zenk-core> bench/receipt.sh  runs another build of the server (before/after runs)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-10}"
count="${2:-100000}"
. "$root/bench/lib.sh"
need_wrk
bench_build zenk-core products_gen receipt_gen
bench_store "$count"
bench_temp
cp "$store" "$data/receipt.db"
"$build/bench/receipt_gen" --sink 39100 &
pids+=($!)
sale="$("$build/bench/receipt_gen" --sale "$data/receipt.db" "$branch" "$owner" "tcp://127.0.0.1:39100")"
bench_serve "${BIN:-$build/zenk-core}" "$data/receipt.db" 3986
lua="$data/receipt.lua"
cat >"$lua" <<LUA
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer $token"
LUA
echo "== POST /api/print/receipt/{id} (50 lines, own layout, 4 connections)"
curl -s -X POST -H "Authorization: Bearer $token" "http://127.0.0.1:3986/api/print/receipt/$sale" | head -c 200; echo
wrk -t2 -c4 -d"${secs}s" --latency -s "$lua" "http://127.0.0.1:3986/api/print/receipt/$sale" |
  grep -E "Requests/sec|Non-2xx|^ +(50|75|90|99)%"
