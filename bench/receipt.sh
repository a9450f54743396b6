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
command -v wrk >/dev/null || { sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo; $sudo apt-get install -y -qq wrk; }
build="${BUILD:-$root/build-bench}"
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_BENCH=ON -DZK_TESTS=OFF >/dev/null
cmake --build "$build" --target zenk-core products_gen receipt_gen >/dev/null
store="$build/products-$count.db"
[ -f "$store" ] || echo "generating $count products into $store ..."
read -r owner branch < <("$build/bench/products_gen" "$store" "$count")
secret="receipt-bench-secret"
token="$("$build/bench/products_gen" --token "$secret" "$owner" "$branch")"
data="$(mktemp -d)"
pid=""
sink=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; [ -n "$sink" ] && kill "$sink" 2>/dev/null; rm -rf "$data"' EXIT
cp "$store" "$data/receipt.db"
"$build/bench/receipt_gen" --sink 39100 &
sink=$!
sale="$("$build/bench/receipt_gen" --sale "$data/receipt.db" "$branch" "$owner" "tcp://127.0.0.1:39100")"
DATABASE_URL="sqlite:$data/receipt.db" JWT_ACCESS_SECRET="$secret" CORE_DATA_DIR="$data" CORE_INSTALL_PATH="$data/install" \
  CORE_LISTEN=127.0.0.1:3986 "${BIN:-$build/zenk-core}" 2>/dev/null &
pid=$!
sleep 2
lua="$data/receipt.lua"
cat >"$lua" <<LUA
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer $token"
LUA
echo "== POST /api/print/receipt/{id} (50 lines, own layout, 4 connections)"
curl -s -X POST -H "Authorization: Bearer $token" "http://127.0.0.1:3986/api/print/receipt/$sale" | head -c 200; echo
wrk -t2 -c4 -d"${secs}s" --latency -s "$lua" "http://127.0.0.1:3986/api/print/receipt/$sale" |
  grep -E "Requests/sec|Non-2xx|^ +(50|75|90|99)%"
