# Shared set-up of the benchmarks: sourced, not run.
#
# bench_start BUILD_DIR [kovad options...]
#   sets obxtool, kovad, work (a temporary directory removed on exit) and starts kovad
#   on the port of the build's service host with bucket bench / bench-pw. Takes the lock
#   of the end-to-end suite first, so a benchmark never shares the port with a test run.
#
# bench_stop
#   stops that kovad and removes work; bench_start may follow again (the lock is kept).
bench_start() {
  local build
  build=$(realpath "$1")
  shift
  obxtool=$build/obxtool
  kovad=$build/service/kovad
  local host port
  host=$(sed -n 's/^OBXTOOL_SERVICE_HOST:STRING=//p' "$build/CMakeCache.txt")
  port=${host##*:}
  [[ "$port" == "$host" ]] && port=80

  work=$(mktemp -d /tmp/obxtool-bench.XXXXXX)
  exec 9>/tmp/obx-e2e.lock
  flock 9
  "$kovad" --data "$work/service-data" --port "$port" --bind 127.0.0.1 \
    --bucket bench:bench-pw "$@" > "$work/kovad.out" &
  service_pid=$!
  trap 'kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
  for _ in $(seq 100); do
    grep -q listening "$work/kovad.out" 2>/dev/null && return 0
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "kovad did not start"
  exit 1
}

bench_stop() {
  kill "$service_pid" 2>/dev/null
  wait "$service_pid" 2>/dev/null || true
  rm -rf "$work"
  trap - EXIT
}
