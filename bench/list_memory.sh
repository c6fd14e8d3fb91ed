#!/usr/bin/env bash
# Peak memory and time of listing one folder of many entries on loopback. The list command
# prints each page as it arrives and keeps only three counters, so its peak RSS should stay
# near that of listing a one-page folder whatever the folder's size.
#
# usage: bench/list_memory.sh [BUILD_DIR] [ENTRIES]   (defaults: build, 100000)
# The service answers with pages of 1000 entries. The folder is filled through the upload
# command from a local tree of empty files, which takes a while for 100,000 entries.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
entries=${2:-100000}
obxtool=$build/obxtool
kovad=$build/service/kovad
host=$(sed -n 's/^OBXTOOL_SERVICE_HOST:STRING=//p' "$build/CMakeCache.txt")
port=${host##*:}
[[ "$port" == "$host" ]] && port=80

work=$(mktemp -d /tmp/obxtool-bench.XXXXXX)
# One service on the port at a time: the end-to-end tests take the same lock.
exec 9>/tmp/obx-e2e.lock
flock 9
"$kovad" --data "$work/service-data" --port "$port" --bind 127.0.0.1 --page-size 1000 \
  --bucket bench:bench-pw > "$work/kovad.out" &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  grep -q listening "$work/kovad.out" 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || { echo "kovad did not start"; exit 1; }
  sleep 0.1
done

mkdir -p "$work/many" "$work/few"
(cd "$work/many" && seq -f "entry-%07g.txt" 0 $((entries - 1)) | xargs touch)
(cd "$work/few" && seq -f "entry-%07g.txt" 0 9 | xargs touch)
"$obxtool" -q -b bench -p bench-pw upload "$work/many" /many
"$obxtool" -q -b bench -p bench-pw upload "$work/few" /few

# Prints "peak_rss_kib seconds cpu_seconds" of one listing; its output goes to $work/list.out.
measure() {
  /usr/bin/time -f "%M %e %U %S" -o "$work/time.out" \
    "$obxtool" -q -b bench -p bench-pw list "$1" > "$work/list.out"
  awk '{ print $1, $2, $3 + $4 }' "$work/time.out"
}

read -r few_rss _ _ < <(measure /few)
read -r many_rss many_s many_cpu < <(measure /many)
grep -aq "Files:$entries " "$work/list.out" || { echo "listing incomplete"; tail -c 300 "$work/list.out"; exit 1; }
lines=$(($(wc -l < "$work/list.out") - 3))

awk -v n="$lines" -v s="$many_s" -v cpu="$many_cpu" -v many="$many_rss" -v few="$few_rss" 'BEGIN {
  printf "entries listed:                %d\n", n
  printf "peak RSS, 10-entry folder:     %d KiB\n", few
  printf "peak RSS, large folder:        %d KiB\n", many
  printf "list time, large folder:       %.2f s\n", s
  printf "obxtool CPU time, large:       %.2f s\n", cpu
}'
