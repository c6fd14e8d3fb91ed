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

# timed NAME COMMAND...: runs COMMAND RUNS times (fresh output places through $run) and
# stores the median in the variable NAME.
timed() {
  local name=$1 figures=()
  shift
  for run in $(seq "$runs"); do
    export run
    figures+=("$(seconds "$@")")
  done
  printf -v "$name" '%s' "$(median "${figures[@]}")"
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

one_row() {  # one_row DELAY_MS
  local delay=$1
  bench_start "$build" --max-body $(((mib + 1) * 1048576)) --delay-ms "$delay"
  head -c $((mib * 1048576)) /dev/urandom > "$work/big.bin"
  make_tree "$work/tree"
  obx "$obxtool" upload "$work/big.bin" /big.bin
  obx "$obxtool" upload "$work/tree" /tree

  timed curl_get curl -sS -f "${auth[@]}" -o "$work/curl-big.bin" "http://bench.$host/big.bin"
  timed obx_get sh -c "mkdir -p '$work/big-down-'\$run && exec '$obxtool' -q -b bench -p bench-pw download '$work/big-down-'\$run /big.bin"
  cmp "$work/big.bin" "$work/big-down-1/big.bin"
  timed curl_put curl -sS -f "${auth[@]}" "${put_headers[@]}" -T "$work/big.bin" "http://$host/bench/curl-big.bin"
  timed obx_put obx "$obxtool" upload "$work/big.bin" /obx-big.bin
  local figures=() run
  for run in $(seq "$runs"); do
    figures+=("$(seconds curl_workers get /tree "$work/curl-tree-$run")")
  done
  curl_tree_get=$(median "${figures[@]}")
  diff -r "$work/tree" "$work/curl-tree-1"
  timed obx_tree_get sh -c "mkdir -p '$work/tree-down-'\$run && exec '$obxtool' -q -b bench -p bench-pw download '$work/tree-down-'\$run /tree"
  diff -r "$work/tree" "$work/tree-down-1"
  figures=()
  for run in $(seq "$runs"); do
    figures+=("$(seconds curl_workers put /curl-tree "$work/tree")")
  done
  curl_tree_put=$(median "${figures[@]}")
  timed obx_tree_put obx "$obxtool" upload "$work/tree" /obx-tree

  local other_get=- other_put=- other_tree_get=- other_tree_put=-
  if [[ -n "$other" && $delay -le 20 ]]; then
    timed other_get sh -c "mkdir -p '$work/other-big-'\$run && exec '$other' -q -b bench -p bench-pw download '$work/other-big-'\$run /big.bin"
    timed other_put obx "$other" upload "$work/big.bin" /other-big.bin
    timed other_tree_get sh -c "mkdir -p '$work/other-tree-'\$run && exec '$other' -q -b bench -p bench-pw download '$work/other-tree-'\$run /tree"
    timed other_tree_put obx "$other" upload "$work/tree" /other-tree
  fi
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
printf "%6s  %-22s %9s %9s %8s  %9s %8s\n" "delay" "what (baseline)" "obxtool" "baseline" "ratio" \
  "other" "ratio" > "$table"
for delay in $delays; do one_row "$delay"; done
echo "seconds, median of $runs; baseline: one curl GET/PUT for a file, 16 parallel curl workers for a tree"
echo "obxtool depth: ${OBXTOOL_PIPELINE_DEPTH:-build default}"
cat "$table"
rm -f "$table"
