# The set-up the benchmark scripts share; sourced after `root` is set.
#   bench_build <targets...>   builds them into $build (default build-bench,
#                              Release with the benchmarks, no tests)
#   bench_store <products> [kits]
#                              the generated store $store (made once and
#                              reused), its $owner and $branch, and an owner
#                              access token $token signed with $secret
#   need_wrk                   installs wrk when it is missing
#   bench_temp                 a scratch folder $data and the list $pids of
#                              started processes, both ended on exit
#   bench_serve <binary> <store|-> <port> [NAME=value ...]
#                              zenk-core offline over the store ("-": none) on
#                              127.0.0.1:<port> with the extra environment,
#                              its folders under $data (which the script
#                              makes), its pid added to $pids; returns once
#                              the port answers (at most 30 s)
build="${BUILD:-$root/build-bench}"
secret="products-bench-secret"

need_wrk() {
  command -v wrk >/dev/null && return
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get install -y -qq wrk
}

bench_build() {
  [ -f "$build/build.ninja" ] ||
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_BENCH=ON -DZK_TESTS=OFF >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
}

bench_store() {
  local count="$1" kits="${2:-}"
  store="$build/products-$count${kits:+-k$kits}.db"
  [ -f "$store" ] || echo "generating $count products${kits:+ and $kits kits} into $store ..." >&2
  read -r owner branch < <("$build/bench/products_gen" "$store" "$count" $kits)
  token="$("$build/bench/products_gen" --token "$secret" "$owner" "$branch")"
}

bench_serve() {
  local bin="$1" db="$2" port="$3"
  shift 3
  mkdir -p "$data/$port"
  local -a vars=(JWT_ACCESS_SECRET="$secret" CORE_DATA_DIR="$data/$port" CORE_INSTALL_PATH="$data/$port"
    CORE_LISTEN="127.0.0.1:$port" "$@")
  [ "$db" != "-" ] && vars+=(DATABASE_URL="sqlite:$db")
  env "${vars[@]}" "$bin" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 1 150); do
    curl -s -o /dev/null "http://127.0.0.1:$port/api/health" && return 0
    sleep 0.2
  done
  echo "zenk-core on port $port did not answer" >&2
  return 1
}

bench_temp() {
  data="$(mktemp -d)"
  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$data"' EXIT
}
