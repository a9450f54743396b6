#!/usr/bin/env bash
# The national-catalogue search by name with wrk against zenk-core over the
# generated store of 100 000 products (one in five with an NTIN), signed in
# as the owner: "GET /api/nkt/by-name" with three key words, the public
# search answered at once by a local stand-in (NKT_SEARCH_URL, which also
# turns the cloud's first try off), no cloud connected; then the plan of the
# own-products query.
#   bench/nkt.sh [seconds] [connections]
# The store is generated once into $BUILD/products-100000.db and reused.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-10}"
conns="${2:-8}"
. "$root/bench/lib.sh"
need_wrk
bench_build zenk-core products_gen
bench_store 100000
bench_temp
# The public search: every POST answered at once with no cards.
cat >"$data/search.py" <<'PY'
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        body = b'{"items":[],"pageInfo":{"totalSize":0}}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
python3 "$data/search.py" 3986 &
pids+=($!)
NKT_SEARCH_URL=http://127.0.0.1:3986/search bench_serve "$build/zenk-core" "$store" 3985
sleep 2
cat >"$data/auth.lua" <<LUA
wrk.headers["Authorization"] = "Bearer $token"
LUA
# "молоко свежий домашний"
name=%D0%BC%D0%BE%D0%BB%D0%BE%D0%BA%D0%BE+%D1%81%D0%B2%D0%B5%D0%B6%D0%B8%D0%B9+%D0%B4%D0%BE%D0%BC%D0%B0%D1%88%D0%BD%D0%B8%D0%B9
echo "== GET /api/nkt/by-name?name=молоко свежий домашний ($conns connections)"
wrk -t"$(( conns < 2 ? 1 : 2 ))" -c"$conns" -d"${secs}s" --latency -s "$data/auth.lua" \
  "http://127.0.0.1:3985/api/nkt/by-name?name=$name" | grep -E "Requests/sec|Non-2xx|^ +(50|99)%"
echo "== plan of the own-products query"
sqlite3 "$store" "EXPLAIN QUERY PLAN SELECT id, name, ntin, gtin, barcode FROM products WHERE branch_id = '$branch' \
  AND is_active = 1 AND ntin IS NOT NULL AND name LIKE '%молоко%' AND name LIKE '%свежий%' AND name LIKE '%домашний%' \
  ORDER BY id LIMIT 8"
