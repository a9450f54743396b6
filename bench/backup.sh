#!/usr/bin/env bash
# The encrypted snapshot and the restore drill of a store of the given size
# (bench/backup_bench.cpp): time, throughput and the growth of the peak
# memory of each, against a stand-in cloud and storage host on loopback.
# Needs about four times the size in free disk space under the work folder.
#   bench/backup.sh [MiB] [work folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mib="${1:-1024}"
. "$root/bench/lib.sh"
bench_build backup_bench
work="${2:-$(mktemp -d "${TMPDIR:-/tmp}/backup-bench-XXXXXX")}"
"$build/bench/backup_bench" "$work" "$mib" 2>/dev/null
