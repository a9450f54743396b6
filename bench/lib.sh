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
#   bench_serve <binary> <store> <port>
#                              zenk-core offline over the store on
#                              127.0.0.1:<port>, its folders under $data (which
#                              the script makes), its pid added to $pids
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
  mkdir -p "$data/$3"
  DATABASE_URL="sqlite:$2" JWT_ACCESS_SECRET="$secret" CORE_DATA_DIR="$data/$3" CORE_INSTALL_PATH="$data/$3" \
    CORE_LISTEN=127.0.0.1:$3 "$1" 2>/dev/null &
  pids+=($!)
}

bench_temp() {
  data="$(mktemp -d)"
  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$data"' EXIT
}
