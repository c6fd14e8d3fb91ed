#!/usr/bin/env bash
# Transfer times when every answer of the service comes late: kovad delays each answer by
# 0, 20 and 100 ms (--delay-ms), standing in for the round trip of a real network. obxtool
# moves one large file and a tree of small files down and up; the baselines are curl
# moving the same bytes with one whole GET or PUT, and 16 parallel curl workers for the
# trees (each worker one process keeping its connection, the files dealt out in turn).
#
# usage: bench/latency.sh [BUILD_DIR] [OTHER_OBXTOOL] [RUNS]
#   BUILD_DIR       build with obxtool and kovad (default: build)
#   OTHER_OBXTOOL   a second obxtool binary (an older build, say) timed beside it at the
#                   0 and 20 ms rows, with the same depth setting
#   RUNS            runs per figure; the median is shown (default: 3)
# Environment: DELAYS (default "0 20 100"), MIB (default 64), FILES (default 200),
#   FILE_KIB (default 4), OBXTOOL_PIPELINE_DEPTH (passed on to obxtool).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
other=${2:-}
runs=${3:-3}
delays=${DELAYS:-0 20 100}
mib=${MIB:-64}
files=${FILES:-200}
file_kib=${FILE_KIB:-4}
[[ -n "$other" ]] && other=$(realpath "$other")
source bench/lib.sh
host=$(sed -n 's/^OBXTOOL_SERVICE_HOST:STRING=//p' "$build/CMakeCache.txt")
export OBXTOOL_SERVICE_HOST=$host
auth=(-u bench:bench-pw)
put_headers=(-H "Content-Type:" -H "Expect:" -H "x-kova-automkdir: true" -H "x-kova-overwrite: true")

seconds() {  # seconds of one command, to the millisecond
  local start end
  start=$(date +%s%N)
  "$@" > /dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))e-3
}

median() {  # median of the figures given
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# interleaved NAME...: runs the function NAME_cmd of each NAME in turn, RUNS rounds (the
# round's number as argument, for fresh output places), so a drift of the shared machine
# hits every command alike; stores each median in the variable NAME.
interleaved() {
  local name round
  declare -A figures
  for round in $(seq "$runs"); do
    for name in "$@"; do
      figures[$name]+=" $(seconds "${name}_cmd" "$round")"
    done
  done
  for name in "$@"; do
    # shellcheck disable=SC2086
    printf -v "$name" '%s' "$(median ${figures[$name]})"
  done
}

# The tree: FILES random files of FILE_KIB KiB in ten directories.
make_tree() {
  local dir=$1 i
  for i in $(seq 0 $((files - 1))); do
    mkdir -p "$dir/d$((i % 10))"
    head -c $((file_kib * 1024)) /dev/urandom > "$dir/d$((i % 10))/f$i"
  done
}

# 16 curl processes, each with its share of the tree's files in one config file.
curl_workers() {  # curl_workers get|put SERVER_DIR LOCAL_DIR
  local mode=$1 server_dir=$2 local_dir=$3 w i rel
  local cfg=$work/curl-cfg
  rm -rf "$cfg" && mkdir -p "$cfg"
  for i in $(seq 0 $((files - 1))); do
    rel=d$((i % 10))/f$i
    w=$((i % 16))
    if [[ $mode == get ]]; then
      printf 'url = "http://bench.%s%s/%s"\noutput = "%s/%s"\n' "$host" "$server_dir" "$rel" \
        "$local_dir" "$rel" >> "$cfg/$w"
    else
      printf 'url = "http://%s/bench%s/%s"\nupload-file = "%s/%s"\n' "$host" "$server_dir" \
        "$rel" "$local_dir" "$rel" >> "$cfg/$w"
    fi
  done
  local pids=()
  for w in $(seq 0 15); do
    [[ -f $cfg/$w ]] || continue
    if [[ $mode == get ]]; then
      curl -sS -f "${auth[@]}" --create-dirs -K "$cfg/$w" & pids+=($!)
    else
      curl -sS -f "${auth[@]}" "${put_headers[@]}" -K "$cfg/$w" > /dev/null & pids+=($!)
    fi
  done
  local pid
  for pid in "${pids[@]}"; do wait "$pid"; done
}

obx() {  # obx BINARY ARGS...
  local bin=$1
  shift
  "$bin" -q -b bench -p bench-pw "$@"
}

curl_get_cmd() { curl -sS -f "${auth[@]}" -o "$work/curl-big.bin" "http://bench.$host/big.bin"; }
curl_put_cmd() {
  curl -sS -f "${auth[@]}" "${put_headers[@]}" -T "$work/big.bin" "http://$host/bench/curl-big.bin"
}
curl_tree_get_cmd() { curl_workers get /tree "$work/curl-tree-$1"; }
curl_tree_put_cmd() { curl_workers put /curl-tree "$work/tree"; }
down_cmd() {  # down_cmd BINARY NAME ROUND SERVER_PATH
  mkdir -p "$work/$2-$3" && obx "$1" download "$work/$2-$3" "$4"
}
obx_get_cmd() { down_cmd "$obxtool" obx-big "$1" /big.bin; }
obx_put_cmd() { obx "$obxtool" upload "$work/big.bin" /obx-big.bin; }
obx_tree_get_cmd() { down_cmd "$obxtool" obx-tree "$1" /tree; }
obx_tree_put_cmd() { obx "$obxtool" upload "$work/tree" /obx-tree; }
other_get_cmd() { down_cmd "$other" other-big "$1" /big.bin; }
other_put_cmd() { obx "$other" upload "$work/big.bin" /other-big.bin; }
other_tree_get_cmd() { down_cmd "$other" other-tree "$1" /tree; }
other_tree_put_cmd() { obx "$other" upload "$work/tree" /other-tree; }

one_row() {  # one_row DELAY_MS
  local delay=$1 with_other=
  [[ -n "$other" && $delay -le 20 ]] && with_other=1
  bench_start "$build" --max-body $(((mib + 1) * 1048576)) --delay-ms "$delay"
  head -c $((mib * 1048576)) /dev/urandom > "$work/big.bin"
  make_tree "$work/tree"
  obx "$obxtool" upload "$work/big.bin" /big.bin
  obx "$obxtool" upload "$work/tree" /tree

  local other_get=- other_put=- other_tree_get=- other_tree_put=-
  interleaved obx_get curl_get ${with_other:+other_get}
  cmp "$work/big.bin" "$work/obx-big-1/big.bin"
  interleaved obx_put curl_put ${with_other:+other_put}
  interleaved obx_tree_get curl_tree_get ${with_other:+other_tree_get}
  diff -r "$work/tree" "$work/curl-tree-1"
  diff -r "$work/tree" "$work/obx-tree-1"
  interleaved obx_tree_put curl_tree_put ${with_other:+other_tree_put}
  bench_stop

  row "$delay" "file down, $mib MiB" "$obx_get" "$curl_get" "$other_get"
  row "$delay" "file up, $mib MiB" "$obx_put" "$curl_put" "$other_put"
  row "$delay" "tree down, ${files}x${file_kib} KiB" "$obx_tree_get" "$curl_tree_get" "$other_tree_get"
  row "$delay" "tree up, ${files}x${file_kib} KiB" "$obx_tree_put" "$curl_tree_put" "$other_tree_put"
}

row() {  # row DELAY WHAT OBXTOOL BASELINE OTHER
  awk -v d="$1" -v w="$2" -v o="$3" -v b="$4" -v x="$5" 'BEGIN {
    other = (x == "-") ? sprintf("%9s %8s", "-", "-") : sprintf("%9.3f %8.2f", x, x / b)
    printf "%6s  %-22s %9.3f %9.3f %8.2f  %s\n", d, w, o, b, o / b, other
  }' >> "$table"
}

table=$(mktemp /tmp/obxtool-latency.XXXXXX)
printf "%6s  %-22s %9s %9s %8s  %9s %8s\n" "delay" "what" "obxtool" "baseline" "ratio" \
  "other" "ratio" > "$table"
for delay in $delays; do one_row "$delay"; done
echo "seconds, median of $runs interleaved runs; baseline: one curl GET/PUT for a file, 16 parallel"
echo "curl workers for a tree; other: ${other:-none} (ratio to the baseline)"
echo "obxtool depth: ${OBXTOOL_PIPELINE_DEPTH:-build default}"
cat "$table"
rm -f "$table"
