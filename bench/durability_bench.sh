#!/usr/bin/env bash
# What kovad's flushes before each answer cost: obxtool uploads on loopback of one large
# file (multipart, 1 MiB blocks) and of a tree of small files, to kovad as built (every
# change flushed before its 200) and to the same kovad with --no-sync (nothing flushed,
# as kovad was before it flushed), in turns (sync, no-sync, sync, ...) so that the
# machine's drift touches both alike; the median of BENCH_ROUNDS (3) turns each.
#
# usage: bench/durability_bench.sh [BUILD_DIR] [MIB] [FILES]   (defaults: build, 256, 2000)
#   BENCH_BEFORE=path/to/old/kovad adds a third column: that build (say of the commit
#   before the flushes), in the same turns.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
mib=${2:-256}
files=${3:-2000}
rounds=${BENCH_ROUNDS:-3}
obxtool=$build/obxtool
kovad=$build/service/kovad
before=${BENCH_BEFORE:-}
for exe in "$obxtool" "$kovad" ${before:+"$before"}; do
  [[ -x "$exe" ]] || { echo "missing $exe; build it first"; exit 1; }
done

work=$(mktemp -d /tmp/kovad-durability.XXXXXX)
service_pid=""
stop_service() {
  if [[ -n "$service_pid" ]]; then
    kill "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null || true
  fi
  service_pid=""
}
trap 'stop_service; rm -rf "$work"' EXIT
exec 9>/tmp/obx-e2e.lock
flock 9

# The data directory on the file system of the work directory (not tmpfs when /tmp is
# on disk): a flush means what it means there.
start_service() {  # kovad [options...]: starts it on a fresh data directory
  local exe=$1 port
  shift
  rm -rf "$work/data"
  : > "$work/kovad.out"
  "$exe" --data "$work/data" --port 0 --bind 127.0.0.1 --bucket bench:bench-pw "$@" \
    > "$work/kovad.out" 2> "$work/kovad.err" &
  service_pid=$!
  for _ in $(seq 100); do
    port=$(sed -n 's/^kovad listening port=\([0-9]*\) .*/\1/p' "$work/kovad.out")
    if [[ -n "$port" ]]; then
      export OBXTOOL_SERVICE_HOST=kova.localhost:$port
      return 0
    fi
    sleep 0.05
  done
  echo "kovad did not start: $(cat "$work/kovad.err")"
  exit 1
}

milliseconds() {
  local start end
  start=$(date +%s%N)
  "$@" > /dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

head -c $((mib * 1048576)) /dev/urandom > "$work/big.bin"
mkdir -p "$work/small"
for i in $(seq "$files"); do
  head -c 1024 /dev/urandom > "$work/small/f$i"
done

declare -A large small
kinds=(sync no-sync)
[[ -n "$before" ]] && kinds+=(before)
for round in $(seq "$rounds"); do
  for kind in "${kinds[@]}"; do
    case $kind in
      sync) start_service "$kovad" ;;
      no-sync) start_service "$kovad" --no-sync ;;
      before) start_service "$before" ;;
    esac
    large[$kind]+="$(milliseconds "$obxtool" -q -b bench -p bench-pw upload "$work/big.bin" /big.bin) "
    small[$kind]+="$(milliseconds "$obxtool" -q -b bench -p bench-pw upload "$work/small" /small) "
    stop_service
  done
done

median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
printf "%-34s" "loopback upload, median of $rounds"
for kind in "${kinds[@]}"; do printf " %10s" "$kind"; done
printf " %16s\n" "sync / no-sync"
row() {  # label, array name, unit converter
  local label=$1 name=$2 scale=$3 values=() kind
  local -n times=$name
  printf "%-34s" "$label"
  for kind in "${kinds[@]}"; do
    values+=("$(echo "${times[$kind]}" | median)")
    printf " %10s" "$(awk -v ms="${values[-1]}" -v s="$scale" 'BEGIN { printf "%.0f", s / ms * 1000 }')"
  done
  awk -v a="${values[0]}" -v b="${values[1]}" 'BEGIN { printf " %16.2f\n", b / a }'
}
row "one file of $mib MiB, MiB/s" large "$mib"
row "$files files of 1 KiB, files/s" small "$files"
