#!/usr/bin/env bash
# Upload and download speed of one large file on loopback, against curl moving the same
# bytes in one request to and from the same kovad (the baseline: no client can be faster
# than one plain request over the same connection type).
#
# usage: bench/transfer_speed.sh [BUILD_DIR] [MIB]   (defaults: build, 512)
# obxtool uploads a file over 10 MiB as a multipart upload with five workers and downloads
# it in range reads of 1 MiB; curl PUTs and GETs the whole file at once.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${2:-512}
source bench/lib.sh
bench_start "$build" --max-body $(((mib + 1) * 1048576))
host=$OBXTOOL_SERVICE_HOST

head -c $((mib * 1048576)) /dev/urandom > "$work/file.bin"
mkdir -p "$work/down"

seconds() {  # seconds of one command, to the millisecond
  local start end
  start=$(date +%s%N)
  "$@" > /dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))e-3
}

auth=(-u bench:bench-pw)
curl_put=$(seconds curl -sS -f "${auth[@]}" -H "Content-Type:" -H "Expect:" -H "x-kova-overwrite: true" \
  -T "$work/file.bin" "http://$host/bench/curl.bin")
curl_get=$(seconds curl -sS -f "${auth[@]}" -o "$work/curl.bin" "http://bench.$host/curl.bin")
obx_put=$(seconds "$obxtool" -q -b bench -p bench-pw upload "$work/file.bin" /obx.bin)
obx_get=$(seconds "$obxtool" -q -b bench -p bench-pw download "$work/down" /obx.bin)
cmp "$work/file.bin" "$work/curl.bin"
cmp "$work/file.bin" "$work/down/obx.bin"
obx_put_md5=$(seconds "$obxtool" -q -m -b bench -p bench-pw upload "$work/file.bin" /obx-md5.bin)

awk -v mib="$mib" -v cp="$curl_put" -v cg="$curl_get" -v op="$obx_put" -v og="$obx_get" \
    -v om="$obx_put_md5" 'BEGIN {
  printf "%-28s %10s %10s %8s\n", "transfer of " mib " MiB", "obxtool", "curl", "ratio"
  printf "%-28s %10.0f %10.0f %8.2f\n", "upload, MiB/s", mib / op, mib / cp, cp / op
  printf "%-28s %10.0f %10.0f %8.2f\n", "download, MiB/s", mib / og, mib / cg, cg / og
  printf "%-28s %10.0f %10s %8s\n", "upload with -m, MiB/s", mib / om, "-", "-"
}'
