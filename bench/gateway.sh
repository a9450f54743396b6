#!/usr/bin/env bash
# Gateway throughput and latency with wrk: "GET /api/core/routes" and
# "GET /api/nope" on an offline gateway without a database, next to a
# minimal Beast server answering a fixed body, in one run on this machine.
#   bench/gateway.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-10}"
command -v wrk >/dev/null || { sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo; $sudo apt-get install -y -qq wrk; }
build="$root/build-bench"
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_BENCH=ON -DZK_TESTS=OFF >/dev/null
cmake --build "$build" --target zenk-core minimal_beast >/dev/null
data="$(mktemp -d)"
CORE_DATA_DIR="$data" CORE_INSTALL_PATH="$data" CORE_LISTEN=127.0.0.1:3981 "$build/zenk-core" 2>/dev/null &
core=$!
"$build/bench/minimal_beast" 3982 &
base=$!
trap 'kill $core $base 2>/dev/null; rm -rf "$data"' EXIT
sleep 1
run() { echo "== $1"; wrk -t4 -c32 -d"${secs}s" --latency "$2" | grep -E "Requests/sec|99%|50%"; }
run "minimal Beast, fixed body" http://127.0.0.1:3982/api/nope
run "gateway GET /api/nope (offline 404)" http://127.0.0.1:3981/api/nope
run "gateway GET /api/core/routes (112 modules)" http://127.0.0.1:3981/api/core/routes
