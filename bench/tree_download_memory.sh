#!/usr/bin/env bash
# Peak memory and time of downloading a tree of many empty files on loopback, from a
# synthetic listing server (bench/listing_server.py) that holds nothing. The download list
# goes to the list file as the walk finds it and is read back from there as the download
# goes on, so peak RSS should stay near that of a small tree however many entries there are.
#
# usage: bench/tree_download_memory.sh [BUILD_DIR] [ENTRIES] [tree|flat]
#        (defaults: build, 1000000, tree)
# "tree" is folders of 1000 files, "flat" one folder of them all; pages hold 1000 entries.
# The local tree gets ENTRIES empty files (1,000,000 inodes by default).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
entries=${2:-1000000}
shape=${3:-tree}
obxtool=$build/obxtool
work=$(mktemp -d /tmp/obxtool-bench.XXXXXX)
exec 9>/tmp/obx-e2e.lock
flock 9

# Prints "peak_rss_kib seconds files" of one download of a tree of $1 entries.
measure() {
  local count=$1
  python3 bench/listing_server.py "$count" "$shape" > "$work/server.out" &
  local server=$!
  local port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^port=\([0-9]*\)$/\1/p' "$work/server.out")
    [[ -n "$port" ]] && break
    sleep 0.1
  done
  rm -rf "$work/dst"
  mkdir "$work/dst"
  OBXTOOL_SERVICE_HOST=kova.localhost:$port /usr/bin/time -f "%M %e" -o "$work/time.out" \
    "$obxtool" -q -b bench -p bench-pw download "$work/dst" /t > "$work/out.txt" || {
      kill "$server"; echo "download failed:"; tail -c 500 "$work/out.txt"; exit 1; }
  kill "$server"
  wait "$server" 2>/dev/null || true
  echo "$(cat "$work/time.out") $(find "$work/dst" -type f | wc -l)"
  rm -rf "$work/dst"
}
trap 'rm -rf "$work"' EXIT

read -r small_rss _ small_files < <(measure 1000)
read -r big_rss big_s big_files < <(measure "$entries")
[[ "$small_files" == 1000 && "$big_files" == "$entries" ]] || {
  echo "files downloaded: $small_files of 1000, $big_files of $entries"; exit 1; }

awk -v n="$entries" -v shape="$shape" -v s="$big_s" -v big="$big_rss" -v small="$small_rss" 'BEGIN {
  printf "entries downloaded (%s):   %d\n", shape, n
  printf "peak RSS, 1000 entries:     %d KiB\n", small
  printf "peak RSS, all entries:      %d KiB\n", big
  printf "download time, all:         %.1f s\n", s
}'
