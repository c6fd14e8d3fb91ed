# Shared set-up of the benchmarks: sourced, not run.
#
# bench_start BUILD_DIR [kovad options...]
#   sets obxtool, kovad, work (a temporary directory removed on exit) and starts kovad
#   on a free port (its ready line names it) with bucket bench / bench-pw, and exports
#   OBXTOOL_SERVICE_HOST so obxtool finds it. Takes a lock first, so two benchmarks
#   never measure at the same time.
#
# bench_stop
#   stops that kovad and removes work; bench_start may follow again (the lock is kept).
bench_start() {
  local build
  build=$(realpath "$1")
  shift
  obxtool=$build/obxtool
  kovad=$build/service/kovad
  work=$(mktemp -d /tmp/obxtool-bench.XXXXXX)
  exec 9>/tmp/obx-e2e.lock
  flock 9
  "$kovad" --data "$work/service-data" --port 0 --bind 127.0.0.1 \
    --bucket bench:bench-pw "$@" > "$work/kovad.out" &
  service_pid=$!
  trap 'kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
  local port
  for _ in $(seq 100); do
    port=$(sed -n 's/^kovad listening port=\([0-9]*\) .*/\1/p' "$work/kovad.out" 2>/dev/null)
    if [[ -n "$port" ]]; then
      export OBXTOOL_SERVICE_HOST=kova.localhost:$port
      return 0
    fi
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
