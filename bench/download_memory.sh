#!/usr/bin/env bash
# Peak memory and speed of downloading one large file on loopback. The download holds one
# range read of at most 1 MiB at a time, so its peak RSS should stay near that of a 1 MiB
# download whatever the file's size.
#
# usage: bench/download_memory.sh [BUILD_DIR] [SIZE]   (defaults: build, 1G)
# SIZE is anything `truncate -s` takes. The source file is sparse, so it costs no time to
# make; the service stores it and the download writes it out in full.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size=${2:-1G}
source bench/lib.sh
bench_start "$build"

mkdir -p "$work/src" "$work/small" "$work/big"
truncate -s "$size" "$work/src/big.bin"
head -c 1048576 /dev/urandom > "$work/src/small.bin"
"$obxtool" -q -b bench -p bench-pw upload "$work/src/big.bin" /big.bin
"$obxtool" -q -b bench -p bench-pw upload "$work/src/small.bin" /small.bin

# Prints "peak_rss_kib seconds" of one download.
measure() {
  local dst=$1 path=$2
  /usr/bin/time -f "%M %e" -o "$work/time.out" \
    "$obxtool" -q -b bench -p bench-pw download "$dst" "$path"
  cat "$work/time.out"
}

read -r small_rss _ < <(measure "$work/small" /small.bin)
read -r big_rss big_s < <(measure "$work/big" /big.bin)
cmp "$work/src/big.bin" "$work/big/big.bin"
cmp "$work/src/small.bin" "$work/small/small.bin"

bytes=$(stat -c %s "$work/big/big.bin")
awk -v b="$bytes" -v s="$big_s" -v big="$big_rss" -v small="$small_rss" 'BEGIN {
  printf "file size:                 %d bytes\n", b
  printf "peak RSS, 1 MiB download:  %d KiB\n", small
  printf "peak RSS, large download:  %d KiB\n", big
  printf "download time:             %.2f s\n", s
  if (s > 0) printf "download speed:            %.1f MiB/s\n", b / 1048576 / s
}'
