#!/usr/bin/env bash
# Product reads with wrk against zenk-core over a generated store of 100 000
# products (barcodes, batches, a year of sales), signed in as the owner, 8
# connections: the list with a word search and with a code prefix, the code
# lookup by own barcode, by extra barcode and by a code that nothing holds;
# last the own-barcode lookup from one connection (one till scanning).
#   bench/products.sh [seconds] [products]
# The store is generated once into $BUILD/products-<n>.db and reused.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-10}"
count="${2:-100000}"
command -v wrk >/dev/null || { sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo; $sudo apt-get install -y -qq wrk; }
build="${BUILD:-$root/build-bench}"
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_BENCH=ON -DZK_TESTS=OFF >/dev/null
cmake --build "$build" --target zenk-core products_gen >/dev/null
store="$build/products-$count.db"
[ -f "$store" ] || echo "generating $count products into $store ..."
read -r owner branch < <("$build/bench/products_gen" "$store" "$count")
secret="products-bench-secret"
token="$("$build/bench/products_gen" --token "$secret" "$owner" "$branch")"
data="$(mktemp -d)"
DATABASE_URL="sqlite:$store" JWT_ACCESS_SECRET="$secret" CORE_DATA_DIR="$data" CORE_INSTALL_PATH="$data" \
  CORE_LISTEN=127.0.0.1:3983 "$build/zenk-core" 2>/dev/null &
core=$!
lua="$data/codes.lua"
trap 'kill $core 2>/dev/null; rm -rf "$data"' EXIT
sleep 2
# A request per call with a random code of the given form.
cat >"$lua" <<LUA
wrk.headers["Authorization"] = "Bearer $token"
local prefix, step = os.getenv("CODE_PREFIX"), tonumber(os.getenv("CODE_STEP") or "1")
request = function()
  if prefix == nil then return wrk.format("GET") end
  local i = math.random(0, math.floor(($count - 1) / step)) * step
  return wrk.format("GET", "/api/products/barcode/" .. prefix .. string.format("%010d", i))
end
LUA
base=http://127.0.0.1:3983
conns=8
run() { echo "== $1 ($conns connections)"; wrk -t"$(( conns < 2 ? 1 : 2 ))" -c"$conns" -d"${secs}s" --latency -s "$lua" "$2" | grep -E "Requests/sec|Non-2xx|^ +(50|99)%"; }
run "GET /api/products?search=молоко&limit=50 (word search)" "$base/api/products?search=%D0%BC%D0%BE%D0%BB%D0%BE%D0%BA%D0%BE&limit=50"
run "GET /api/products?search=4870000012&limit=50 (code prefix)" "$base/api/products?search=4870000012&limit=50"
CODE_PREFIX=487 run "GET /api/products/barcode/{code} (own barcode)" "$base/"
CODE_PREFIX=200 CODE_STEP=10 run "GET /api/products/barcode/{code} (extra barcode)" "$base/"
CODE_PREFIX=999 run "GET /api/products/barcode/{code} (unknown code: 404)" "$base/"
# One till scanning one code at a time.
conns=1 CODE_PREFIX=487 run "GET /api/products/barcode/{code} (own barcode)" "$base/"
