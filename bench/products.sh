#!/usr/bin/env bash
# Product reads with wrk against zenk-core over a generated store of 100 000
# products (barcodes, batches, a year of sales), signed in as the owner, 8
# connections: the list with a word search, a two-word search and a code
# prefix, the code lookup by own barcode, by extra barcode and by a code that
# nothing holds, the price check by own and extra barcode; last one
# connection (one till) searching, scanning and checking a price.
#   [BEFORE=<older zenk-core>] bench/products.sh [seconds] [products]
# The store is generated once into $BUILD/products-<n>.db and reused.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-10}"
count="${2:-100000}"
. "$root/bench/lib.sh"
need_wrk
bench_build zenk-core products_gen
bench_store "$count"
bench_temp
bench_serve "$build/zenk-core" "$store" 3983
# BEFORE=<an older zenk-core>: the same runs against it too, each request
# first on the older build and then on this one, over a copy of the store
# without the index the newer schema added.
if [ -n "${BEFORE:-}" ]; then
  cp "$store" "$data/before.db"
  "$build/bench/products_gen" --drop-index "$data/before.db" products_branch_id_xtin_idx
  bench_serve "$BEFORE" "$data/before.db" 3984
fi
lua="$data/codes.lua"
# A request per call with a random code of the given form.
cat >"$lua" <<LUA
wrk.headers["Authorization"] = "Bearer $token"
local prefix, step = os.getenv("CODE_PREFIX"), tonumber(os.getenv("CODE_STEP") or "1")
local path = os.getenv("CODE_PATH") or "/api/products/barcode/"
request = function()
  if prefix == nil then return wrk.format("GET") end
  local i = math.random(0, math.floor(($count - 1) / step)) * step
  return wrk.format("GET", path .. prefix .. string.format("%010d", i))
end
LUA
conns=8
run() {
  local ports=(3983)
  [ -n "${BEFORE:-}" ] && ports=(3984 3983)
  for port in "${ports[@]}"; do
    local which=""
    [ -n "${BEFORE:-}" ] && { [ "$port" = 3984 ] && which=" [before]" || which=" [after]"; }
    echo "== $1 ($conns connections)$which"
    wrk -t"$(( conns < 2 ? 1 : 2 ))" -c"$conns" -d"${secs}s" --latency -s "$lua" "http://127.0.0.1:$port$2" |
      grep -E "Requests/sec|Non-2xx|^ +(50|99)%"
  done
}
milk=%D0%BC%D0%BE%D0%BB%D0%BE%D0%BA%D0%BE
house=%D0%B4%D0%BE%D0%BC%D0%B8%D0%BA
run "GET /api/products?search=молоко&limit=50 (word search)" "/api/products?search=$milk&limit=50"
run "GET /api/products?search=молоко%20домик (two words)" "/api/products?search=$milk%20$house"
run "GET /api/products?search=4870000012&limit=50 (code prefix)" "/api/products?search=4870000012&limit=50"
CODE_PREFIX=487 run "GET /api/products/barcode/{code} (own barcode)" "/"
CODE_PREFIX=200 CODE_STEP=10 run "GET /api/products/barcode/{code} (extra barcode)" "/"
CODE_PREFIX=999 run "GET /api/products/barcode/{code} (unknown code: 404)" "/"
CODE_PATH=/api/products/price-check/ CODE_PREFIX=487 run "GET /api/products/price-check/{code} (own barcode)" "/"
CODE_PATH=/api/products/price-check/ CODE_PREFIX=200 CODE_STEP=10 run "GET /api/products/price-check/{code} (extra barcode)" "/"
# One till: searching, and scanning one code at a time.
conns=1 run "GET /api/products?search=молоко&limit=50 (word search)" "/api/products?search=$milk&limit=50"
conns=1 CODE_PREFIX=487 run "GET /api/products/barcode/{code} (own barcode)" "/"
conns=1 CODE_PATH=/api/products/price-check/ CODE_PREFIX=487 run "GET /api/products/price-check/{code} (own barcode)" "/"
