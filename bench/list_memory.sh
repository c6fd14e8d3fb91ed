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
build=${1:-build}
entries=${2:-100000}
source bench/lib.sh
bench_start "$build" --page-size 1000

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
