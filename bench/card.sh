#!/usr/bin/env bash
# Product card writes with wrk against zenk-core over a copy of the
# product-read benchmark's store of 100 000 products (bench/products.sh
# generates it), signed in as the owner, 4 connections: creating a card with
# a barcode and opening stock, and changing one product's sale price.
#   bench/card.sh [seconds] [products]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-10}"
count="${2:-100000}"
. "$root/bench/lib.sh"
need_wrk
bench_build zenk-core products_gen
bench_store "$count"
bench_temp
# The writes go to a copy: the generated store stays as it was.
cp "$store" "$data/card.db"
# The generated store numbers every product's short code from 10000, which
# fills the whole five-digit range new cards draw from; keep 20 000 of them.
"$build/bench/products_gen" --free-codes "$data/card.db" 20000
# The category tree new cards are checked against, in the server's install folder.
mkdir -p "$data/3985/server/src/data"
cp "$root/server/src/data/categoryTree.json" "$data/3985/server/src/data/"
bench_serve "$build/zenk-core" "$data/card.db" 3985
lua="$data/card.lua"
cat >"$lua" <<LUA
wrk.headers["Authorization"] = "Bearer $token"
wrk.headers["Content-Type"] = "application/json"
local threads = 0
function setup(thread) threads = threads + 1; thread:set("tid", threads) end
local n = 0
request = function()
  n = n + 1
  if os.getenv("WRITE") == "create" then
    local code = string.format("9%02d%010d", tid, n)
    return wrk.format("POST", "/api/products",
      nil, '{"name":"Бенч ' .. code .. '","barcode":"' .. code .. '","qty":3,"priceIn":100,"priceOut":150}')
  end
  local i = math.random(0, $count - 1)
  return wrk.format("PUT", string.format("/api/products/cg%022d", i), nil,
    '{"priceOut":' .. math.random(100, 100000) .. '}')
end
LUA
run() {
  echo "== $1 (4 connections)"
  WRITE="$2" wrk -t2 -c4 -d"${secs}s" --latency -s "$lua" "http://127.0.0.1:3985/" |
    grep -E "Requests/sec|Non-2xx|^ +(50|99)%"
}
run "POST /api/products (a card with a barcode and opening stock)" create
run "PUT /api/products/{id} (a new sale price)" price
