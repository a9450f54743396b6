#!/usr/bin/env bash
# Gateway throughput and latency with wrk: "GET /api/core/routes" and
# "GET /api/nope" on an offline gateway without a database, next to a
# minimal Beast server answering a fixed body, in one run on this machine.
#   bench/gateway.sh [seconds]
# To compare two builds of the server on a loaded machine, give them:
#   ZK_CORE=<after> ZK_CORE_BEFORE=<before> bench/gateway.sh [seconds] [rounds]
# runs both side by side, their measurements interleaved round by round
# (the minimal Beast server is left out).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-10}"
rounds="${2:-3}"
. "$root/bench/lib.sh"
need_wrk
run() { echo "== $1"; wrk -t4 -c32 -d"${secs}s" --latency "$2" | grep -E "Requests/sec|99%|50%"; }
bench_temp
# ZENK_SMOKE=1 lifts the offline front's anonymous limit (300 a minute per
# address); without it nearly every measured request would be its 429.
start() { bench_serve "$1" - "$2" ZENK_SMOKE=1; }  # binary port

if [ -n "${ZK_CORE_BEFORE:-}" ]; then
  start "${ZK_CORE:?ZK_CORE: the build to compare}" 3981
  start "$ZK_CORE_BEFORE" 3983
  for r in $(seq "$rounds"); do
    echo "### round $r"
    run "before: gateway GET /api/nope (offline 404)" http://127.0.0.1:3983/api/nope
    run "after:  gateway GET /api/nope (offline 404)" http://127.0.0.1:3981/api/nope
    run "after:  gateway GET /api/core/routes (112 modules)" http://127.0.0.1:3981/api/core/routes
    run "before: gateway GET /api/core/routes (112 modules)" http://127.0.0.1:3983/api/core/routes
  done
  exit 0
fi

bench_build zenk-core minimal_beast
start "${ZK_CORE:-$build/zenk-core}" 3981
"$build/bench/minimal_beast" 3982 &
pids+=($!)
sleep 1
run "minimal Beast, fixed body" http://127.0.0.1:3982/api/nope
run "gateway GET /api/nope (offline 404)" http://127.0.0.1:3981/api/nope
run "gateway GET /api/core/routes (112 modules)" http://127.0.0.1:3981/api/core/routes
